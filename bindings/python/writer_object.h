// The `Writer` class: the single serialized writer of a store as Python
// holds it. It keeps the database layer's owned writer (and with it the
// Store's writer slot) and the thread that acquired it, which the writer is
// bound to: every method checks the calling thread first, before it holds
// the object or converts an argument. `commit` runs without the interpreter
// lock; every other method keeps it. Closing or collecting the object
// releases the owned writer; collected on another thread it reports the
// misuse through the unraisable-exception hook and releases it all the same,
// since the slot may be freed from any thread and a slot left taken would
// stop every later `Store.writer` for good.
#pragma once

#include <Python.h>

#include <optional>
#include <thread>

#include "db/owned_writer.h"
#include "native_class.h"
#include "process_bound.h"

namespace zorbet::py {

struct WriterState : ProcessBound {
  // Empty once closed.
  std::optional<db::OwnedWriter> writer;
  std::thread::id owner;
};

PyTypeObject* writer_class();

// A new Writer owning `writer`, bound to the calling thread. Null with the
// exception set; `writer` is then dropped, which frees the slot.
PyObject* new_py_writer(db::OwnedWriter&& writer);

}  // namespace zorbet::py
