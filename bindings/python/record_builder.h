// The `Record` class: a record built by method calls and lowered into the
// database layer's record for each put. Its methods change it in place and
// return it; a lowering reads it under a shared hold and lends its strings
// and vectors to the engine record for the one call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "converters.h"
#include "db/key.h"
#include "db/record.h"
#include "entry_log.h"

namespace zorbet::py {

struct RecordState {
  // The tags of `entries`.
  static constexpr uint8_t kText = 0;
  static constexpr uint8_t kVector = 1;

  std::optional<int64_t> created_at;
  std::optional<db::Key> parent;
  // Texts and vectors in call order.
  EntryLog entries;
  // The entries tagged `kText`.
  size_t text_count = 0;
};

PyTypeObject* record_class();

// Every text entry, then every vector entry, each group in call order; the
// entries are views of `record`'s state, valid while the hold lasts and the
// state is unchanged. The parent key is copied.
db::Record record_to_engine(const Borrowed<RecordState>& record);

}  // namespace zorbet::py
