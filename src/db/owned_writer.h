// The single serialized writer of one Store: the handle every put, delete
// and commit goes through, and the vectors it holds for spaces that are not
// calibrated yet.
//
// It keeps the StoreState that was current when it was taken (its engine,
// catalog and key index) for its whole life, and the lease of the Store's
// writer slot (store_writer_slot.h), so no other writer of that Store, no
// compaction and no soft forgetting runs while it exists. Closing or
// destroying it is not a rollback: what it already staged in the engine
// (frames, texts, vectors of calibrated spaces, tombstones) and its
// key-index entries stay, and the next commit of the file writes them. So
// it hands `staged` to the file too (file_key_map.h), before it releases
// the slot: that commit, by any Store, calibrates those spaces and writes
// every record whole. A writer that commits takes over whatever the file
// holds.
//
// Move-only. Used on one thread at a time (the binding binds it to the
// thread that took it); the slot itself may be released from any thread.
//
// The write path (put, put_auto, delete_key) and the commit are in
// writer.h, which states their steps, locks and failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "db/key.h"
#include "db/record.h"
#include "db/staged_vector.h"
#include "db/store_state.h"
#include "db/store_writer_slot.h"

namespace zorbet::db {

class FileKeyMap;
class Partitioned;

class OwnedWriter {
 public:
  // `slot` is the Store's lease, already held.
  OwnedWriter(const StoreState& state, StoreWriterLease slot)
      : engine_(state.engine), catalog_(state.catalog), keys_(state.keys), slot_(std::move(slot)) {}

  OwnedWriter(OwnedWriter&&) noexcept = default;
  // Closes this writer first.
  OwnedWriter& operator=(OwnedWriter&& other) noexcept;
  ~OwnedWriter() { close(); }
  OwnedWriter(const OwnedWriter&) = delete;
  OwnedWriter& operator=(const OwnedWriter&) = delete;

  const std::shared_ptr<SharedEngine>& engine() const { return engine_; }
  const std::shared_ptr<LockedCatalog>& catalog() const { return catalog_; }
  const std::shared_ptr<LockedKeyIndex>& keys() const { return keys_; }

  // Stores `record` under `key` in `collection`, replacing the key's record.
  Status put(std::string_view collection, const Key& key, const Record& record);
  // The same under a new random UUID key (a Str key); the key.
  Result<Key> put_auto(std::string_view collection, const Record& record);
  // Routes `record` to its partition of `partitioned`, creating the
  // partition at its first use in this process, and puts it there
  // (partition_routing.cc).
  Status put_into(const Partitioned& partitioned, const Key& key, const Record& record);
  // Removes the key's record; false when the collection has no such key.
  Result<bool> delete_key(std::string_view collection, const Key& key);
  // Makes everything staged in the file's engine durable; the generation of
  // the new snapshot, or the current one when nothing was staged.
  Result<uint64_t> commit();

  // In staging order: the vectors this writer put, and after a commit that
  // failed, those it took over from the file and could not stage.
  std::vector<StagedVector>& staged() { return staged_; }
  const std::vector<StagedVector>& staged() const { return staged_; }

  // Hands `staged` to the file and gives the writer slot back; closing twice
  // does nothing more. In a child made by fork(), where the file's state is
  // the parent's, `staged` is dropped.
  void close();
  bool closed() const { return !slot_.held(); }

 private:
  // close()'s hand-over of `staged` to the file.
  void hand_over();

  std::vector<StagedVector> staged_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<LockedCatalog> catalog_;
  std::shared_ptr<LockedKeyIndex> keys_;
  // The file's key map, once this writer first needed it (file_key_map.h).
  std::shared_ptr<FileKeyMap> file_keys_;
  StoreWriterLease slot_;
};

}  // namespace zorbet::db
