// The `Store` class: one database-layer Store (its shared state and its
// writer slot), made by the static methods `open` and `create`
// (store_open.h) and used by every other method: the declarations
// (`collection`, `define_space_text`, `define_space_vector`), the listings
// (`space`, `spaces`, `collections`), the hand-outs (`reader`, `writer`),
// `search` and `stats`.
//
// Every method keeps the interpreter lock, except that `search` releases it
// around the engine work and `writer` while it waits for the writer slot.
#pragma once

#include <Python.h>

#include <optional>

#include "db/store.h"
#include "native_class.h"
#include "process_bound.h"

namespace zorbet::py {

struct StoreState : ProcessBound {
  // Set once the object is made; empty only in between.
  std::optional<db::Store> store;
};

PyTypeObject* store_class();

}  // namespace zorbet::py
