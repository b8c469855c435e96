// The `Record` class: a record built by method calls and lowered into the
// database layer's record for each put. Its methods change it in place and
// return it; a lowering reads it under a shared hold and lends its strings
// and vectors to the engine record for the one call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "converters.h"
#include "db/key.h"
#include "db/record.h"

namespace zorbet::py {

struct RecordState {
  std::optional<int64_t> created_at;
  std::optional<db::Key> parent;
  // Each in call order.
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

PyTypeObject* record_class();

// Every text entry, then every vector entry, each group in call order; the
// entries are views of `record`'s state, valid while the hold lasts and the
// state is unchanged. The parent key is copied.
db::Record record_to_engine(const Borrowed<RecordState>& record);

}  // namespace zorbet::py
