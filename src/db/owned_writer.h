// The single serialized writer of one Store: the handle every put, delete
// and commit goes through.
//
// It keeps the StoreState that was current when it was taken (its engine,
// catalog and key index) for its whole life, and the lease of the Store's
// writer slot (store_writer_slot.h), so no other writer of that Store, no
// compaction and no soft forgetting runs while it exists. Closing or
// destroying it is not a rollback: what it staged (frames, texts, vectors,
// tombstones) and its key-index entries stay, and the next commit of the
// file, by any Store, writes them. The vectors of spaces that are not
// calibrated yet wait with the file from the put on (file_key_map.h), so
// that commit, or one made while this writer is still open, writes every
// record whole.
//
// Move-only. Used on one thread at a time (the binding binds it to the
// thread that took it); the slot itself may be released from any thread.
//
// The write path (put, put_auto, delete_key) and the commit are in
// writer.h, which states their steps, locks and failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
#include "file/engine/api.h"

namespace zorbet::db {

class FileKeyMap;
class Partitioned;
struct CheckedRecord;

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

  // The same three, except that a record with vectors of a space not
  // calibrated yet does not wait for the file's gate while another Store's
  // commit (or a compaction) holds it: false, or none, with nothing staged,
  // and the caller makes the blocking call where waiting costs it nothing
  // (the binding, without the interpreter lock). A partition declared on
  // the way stays declared.
  Result<bool> try_put(std::string_view collection, const Key& key, const Record& record);
  Result<std::optional<Key>> try_put_auto(std::string_view collection, const Record& record);
  Result<bool> try_put_into(const Partitioned& partitioned, const Key& key, const Record& record);
  // Removes the key's record; false when the collection has no such key.
  Result<bool> delete_key(std::string_view collection, const Key& key);
  // Makes everything staged in the file's engine durable; the generation of
  // the new snapshot, or the current one when nothing was staged.
  Result<uint64_t> commit();

  // The vectors waiting in the file for the calibration of their space, put
  // by any Store's writer, in staging order, those whose key no longer has
  // their frame left out (none before this writer's first put, delete or
  // commit).
  std::vector<StagedVector> waiting() const;

  // While one is alive, the writer's puts keep their warning of vectors
  // stored shorter than they were put (shortened_vector_warning.h) for its
  // end, which gives one for them all: a batch of puts is one call.
  class PutBatch {
   public:
    explicit PutBatch(OwnedWriter& writer) : writer_(writer) { ++writer_.put_batches_; }
    ~PutBatch();
    PutBatch(const PutBatch&) = delete;
    PutBatch& operator=(const PutBatch&) = delete;

   private:
    OwnedWriter& writer_;
  };

  // Gives the writer slot back; closing twice does nothing more.
  void close() { slot_.release(); }
  bool closed() const { return !slot_.held(); }

 private:
  enum class GateWait : uint8_t { Block, Yield };
  // put, or try_put with Yield: false when it yielded; then the warning of
  // vectors stored shorter than put, unless a PutBatch keeps it.
  Result<bool> put_record(std::string_view collection, const Key& key, const Record& record, GateWait wait);
  // put_record before its warning.
  Result<bool> put_unwarned(std::string_view collection, const Key& key, const Record& record, GateWait wait);
  Result<bool> put_into_record(const Partitioned& partitioned, const Key& key, const Record& record, GateWait wait);

  // put's staging, after its checks (the gate held when `checked` has
  // vectors of spaces not calibrated yet).
  Status stage_put(std::string_view collection, const Bytes& encoded, const Record& record, CheckedRecord& checked);

  // The origin of this writer's waiting vectors, with the entries of their
  // spaces; a new one when a put meets a space it lacks.
  std::shared_ptr<const StagedOrigin> origin_;
  // The file map's calibrations() when a put last adopted them.
  std::optional<uint64_t> adopted_at_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<LockedCatalog> catalog_;
  std::shared_ptr<LockedKeyIndex> keys_;
  // The file's key map, once this writer first needed it (file_key_map.h).
  std::shared_ptr<FileKeyMap> file_keys_;
  StoreWriterLease slot_;
  // What the puts' encoding shortened, kept for the end of the call; the
  // PutBatch objects alive.
  ShortenedVectorTally shortened_;
  int put_batches_ = 0;
};

}  // namespace zorbet::db
