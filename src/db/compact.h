// Compaction: the live content of a store copied into a new file through the
// engine's ordinary operations, which then replaces the store file by a
// rename; the Store switches to it with one swap of its state.
//
// Store::compact (declared in store.h), in order:
//   1. the Store's writer slot, tried once (Busy "compact: a writer or
//      another compaction is active; release it first"), held to the end;
//   2. the current StoreState; an engine inherited across fork() refuses
//      here, before any lock;
//   3. the file's gate (file_key_map.h), its commit mutex, then the
//      byte-range writer slot (byte 192), all held until the replaced engine
//      is marked, so no commit of this process or another lands between the
//      copy and the rename, and no put adds a vector waiting for its space's
//      calibration; Busy "store file was replaced by compaction; open it
//      again" when a compaction through another Store of the file replaced
//      it; under them the engine must still speak for the file (Busy
//      "compact: the store file was changed by another writer since it was
//      opened; reopen the store", Busy "compact: the store file was removed or
//      replaced since it was opened"), then the counts of CompactReport;
//      Busy "compact: records staged in this file wait for the calibration
//      of their vectors' space; commit() first" while any vector waits in
//      the file, put by any Store's writer, open or closed: its record would
//      be copied without it;
//   4. nothing to do when every frame row (schema documents included) and
//      every vector row is Active: compacted false, nothing written;
//   5. the work file (compact_work_file.h): a stale one unlinked, the copy
//      written there (compact_rebuild), locked, checked to be the file the
//      copy wrote, and renamed over the store path;
//   6. right after the rename the replaced engine is marked
//      (engine_currency.h): every handle still on it (other Stores of the
//      file in this process, their Readers and writers) reads on and has
//      its changes and commits refused with Busy "store file was replaced
//      by compaction; open it again"; what they had staged before the copy
//      is in the compacted file;
//   7. the directory synced, the store path opened again (in the source
//      engine's registry), set to Buffered, its schemas and keys loaded into
//      a new StoreState, which is swapped in.
// A failure before the rename leaves the store file and the Store as they
// were (the work file may stay, for the next compaction to remove); one
// after it leaves the compacted file at the store path and the Store on the
// replaced engine, which refuses changes as in 6.
//
// compact_rebuild, the copy: a new store file with the default contract at
// the work path; under the source's engine lock (shared) the catalog is
// replayed in id order (analyzers, field schemas, retrieval profiles, text
// spaces, each embedding space after its codec, collections with their
// stored creation times; fusion profiles are not), then the Active frames in
// ascending id, each read through frame_payload and read_metadata_ref (which
// serve bytes still pending), its parent translated or dropped, its text
// indexed in its collection's text space (the first text field of the
// collection's schema document) when not empty; then the live vectors of
// each space in ascending id whose frame was copied. Without `recalibrate`
// each codec is registered with its parameters unchanged and every vector's
// stored record is staged as it is; with it the codec is fitted anew to the
// first 50,000 live vectors of the space (its old parameters when there are
// none) and every vector is decoded and encoded again. One commit makes the
// copy generation 2; it leaves the copy's vector search state unbuilt (the
// copy is dropped after the rename, and the reopened store builds its own at
// its first vector search). A vector staged but not committed fails it with
// read_vector's error.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "file/engine/api.h"

namespace zorbet::db {

struct CompactReport {
  // Frame rows before, tombstoned ones included, schema documents left out.
  uint64_t frames_before = 0;
  // The Active ones among them.
  uint64_t frames_after = 0;
  // Vector rows before, tombstoned ones included.
  uint64_t vectors_before = 0;
  // The live ones among them.
  uint64_t vectors_after = 0;
  // Sizes of the file at the store path; 0 when stat fails.
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
  // A new file replaced the store.
  bool compacted = false;

  bool operator==(const CompactReport&) const = default;
};

// How many live vectors of a space a recalibration fits on.
inline constexpr size_t kRecalibrationSample = 50000;

// Writes the compacted copy of `source` to a new file at `work_path`,
// commits it and closes it. Takes the source's engine lock shared for the
// whole copy.
Status compact_rebuild(SharedEngine& source, const std::string& work_path, bool recalibrate)
    EXCLUDES(source.engine().engine_lock);

// The same, handing back the new file's engine (committed, not registered,
// its vector search state built at its first vector search) for the
// caller's checks before it drops it.
Result<std::unique_ptr<FileEngine>> compact_into(SharedEngine& source, const std::string& work_path, bool recalibrate)
    EXCLUDES(source.engine().engine_lock);

}  // namespace zorbet::db
