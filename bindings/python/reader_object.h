// The `Reader` class, a read handle sharing its Store's state, and
// `run_search`, the search that Store.search and Reader.search share.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "converters.h"
#include "db/reader.h"
#include "db/store_state.h"
#include "search_builder.h"

namespace zorbet::py {

struct ReaderState {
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

}  // namespace zorbet::py
