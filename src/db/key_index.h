// The key index of one Store: from (collection id, encoded user key) to the
// key's live frame, the ids of that frame's vectors, and whether the frame
// is committed. Rebuilt from the file when a Store is made over an existing
// file (and after compaction); kept up to date by the write path and the
// commit; read by the reads by key.
//
// Invariants: at most one entry per (collection, key), naming the frame of
// the key's last put; a deleted key has no entry. `pending` lists the keys
// put since this Store's last successful commit, in write order; it may name
// a key twice or a key deleted since, both harmless.
//
// A plain value, kept under the Store's key-index mutex (store_state.h);
// the caller holds it for as long as it uses an entry.
//
// The rebuild replaces the whole content with the engine's Active frames whose
// metadata is a well-formed key (the schema documents of the hidden collection,
// keyed 0xF5, and any other metadata are skipped) and, with `leave_out_staged`,
// that are in the file (frames another Store of the file staged and has not
// committed yet are left out: they are that Store's), each entry committed,
// with the frame's Active vectors of every embedding space the catalog holds:
// grouped by ascending space id, then ascending vector id. Of two live frames
// of one key in one collection (the write path never makes them) the larger
// frame id is the entry's frame, and the vectors of both are the entry's. It
// reads the engine in two passes whatever the number of spaces: the metadata
// walk (for_each_frame_metadata) and the vector rows (for_each_vector). Stores
// whose frame catalog is in the legacy record form are walked through
// frame_full by the metadata walk.
//
// Failure: the walk's first error (Integrity "read_metadata_ref: metadata
// checksum mismatch" among them) comes back unchanged, with the index partly
// filled; the caller discards it.
//
// Locking: the rebuild needs the engine lock shared and the index to itself
// (not yet shared, or the fresh index of a compaction).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/key_map.h"
#include "file/engine/api.h"

namespace zorbet::db {

// A number drawn from one process-wide count, so that two draws compare by
// when they were made: views of the file (a key index's rebuild) and
// changes of its keys (file_key_map.h).
uint64_t next_key_stamp();

struct KeyIndex {
  // When this index's view of the file was taken: its rebuild (under the
  // engine lock), or its making for a new file. Also tells its Store's
  // changes apart from other Stores' in the file's key map.
  uint64_t view = next_key_stamp();
  // (collection id, encoded key) put since the last successful commit.
  std::vector<std::pair<uint32_t, std::string>> pending;
  // One inner map per collection that has keys.
  std::unordered_map<uint32_t, KeyMap> by_collection;

  // The entry of exactly this collection and key, or null. The address
  // holds until the next insert into or erase from that collection's map.
  const KeyEntry* lookup(uint32_t collection, ByteSpan encoded) const;
  KeyEntry* lookup(uint32_t collection, ByteSpan encoded);

  // Seconds spent in each pass of a rebuild (for benchmarks).
  struct RebuildTimes {
    double frames = 0;   // the metadata walk with the map inserts
    double vectors = 0;  // the vector rows and the ordering of each entry's vectors
  };
  // With `leave_out_staged` (a Store's open) the frames staged and not yet
  // committed are left out: another Store of the file put them.
  Status rebuild(const FileEngine& engine, RebuildTimes* times = nullptr, bool leave_out_staged = false)
      REQUIRES_SHARED(engine.engine_lock);
};

// Marks committed each pending key whose frame a commit of the file has
// written (through any Store), and drops it and the keys deleted since from
// `pending`.
void settle_committed(const FileEngine& engine, KeyIndex& index) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet::db
