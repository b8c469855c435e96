// How full a store is and how much of it is tombstoned: the counts behind
// Store::stats (store.h), read from the engine's in-memory tables, staged
// rows included, and the size of the store file.
//
// The frames of the hidden schema collection (the live collection named
// "~zorbet.schema") are not user records and are left out; vectors are
// counted whatever their collection. A store whose frames are in the legacy
// record form is counted through the same calls; should reading a legacy
// row fail, the frames are counted without leaving the schema frames out
// rather than failing, since statistics cannot fail.
//
// Locking: the engine lock shared, from the counts to the end of the stat
// of the store path.
#pragma once

#include <cstdint>

#include "base/thread_annotations.h"
#include "file/engine/api.h"

namespace zorbet::db {

struct StoreStats {
  // Frame rows, tombstoned ones included, without the schema frames.
  uint64_t frames_total = 0;
  // Those of them that are Active.
  uint64_t frames_active = 0;
  // Vector rows, tombstoned ones included.
  uint64_t vectors_total = 0;
  // Those of them that are live.
  uint64_t vectors_active = 0;
  // The size of the file at the store path; 0 when stat fails.
  uint64_t file_bytes = 0;

  bool operator==(const StoreStats&) const = default;
};

StoreStats store_stats(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet::db
