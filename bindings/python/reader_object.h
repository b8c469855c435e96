// The `Reader` class, a read handle sharing its Store's state, and the reads
// that Store and Reader share: `run_search`, `run_search_view` and `get`.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "converters.h"
#include "db/reader.h"
#include "db/store_state.h"
#include "process_bound.h"
#include "search_builder.h"
#include "view_object.h"

namespace zorbet::py {

struct ReaderState : ProcessBound {
  std::optional<db::Reader> reader;
};

PyTypeObject* reader_class();

// A new Reader sharing `shared`; null with the exception set.
PyObject* new_py_reader(std::shared_ptr<db::StoreShared> shared);

// Lowers `search` under its shared hold, runs the search on the state
// current in `shared` without the interpreter lock, and returns the tuple
// (keys, scores): the keys as the str, int or bytes they were written as,
// the scores in one float32 array that owns its buffer. The hold on `search`
// lasts to the end, so a call that changes it meanwhile is refused.
Result<PyObject*> run_search(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const Borrowed<SearchState>& search);

// As run_search, across the partitions of `view` with one global fusion:
// the tuple (keys, scores, collections), each hit's collection name in the
// third list.
Result<PyObject*> run_search_view(const std::shared_ptr<db::StoreShared>& shared, const Borrowed<ViewState>& view,
                                  const Borrowed<SearchState>& search);

// The record of `key` as a Stored object, or None when the key is absent.
Result<PyObject*> get_stored(const std::shared_ptr<db::StoreShared>& shared, std::string_view collection,
                             const db::Key& key);

}  // namespace zorbet::py
