// Compaction (compact.h): the copy and the replacement of the store file.
#include "db/compact.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sys_io.h"
#include "db/compact_work_file.h"
#include "db/file_key_map.h"
#include "db/key_index.h"
#include "db/schema_store.h"
#include "db/store.h"

namespace zorbet::db {
namespace {

Error busy_work_file() { return Error::busy("compact: another compaction is using the work file"); }

uint64_t size_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Source id to new id of one kind; the replay inserts in ascending source
// id, so lookups are binary searches.
template <class Id>
class IdMap {
 public:
  void reserve(size_t n) { rows_.reserve(n); }
  void add(Id from, Id to) { rows_.emplace_back(from, to); }
  std::optional<Id> find(Id from) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), from,
                               [](const std::pair<Id, Id>& row, Id id) { return row.first < id; });
    if (it == rows_.end() || it->first != from) return std::nullopt;
    return it->second;
  }
  // An id the replay must have mapped; a "BUG: " stop otherwise.
  Result<Id> at(Id from, const char* what) const {
    std::optional<Id> to = find(from);
    if (!to) return Error::bug(std::string("compact: no new id for ") + what + " " + std::to_string(from));
    return *to;
  }

 private:
  std::vector<std::pair<Id, Id>> rows_;
};

// What the frame copy needs of one source row.
struct LiveFrame {
  uint64_t id = 0;
  uint32_t collection = 0;
  FrameRole role = FrameRole::Standalone;
  int64_t created_at = 0;
  std::optional<uint64_t> parent;
  std::optional<uint32_t> reserved_u32_1;
  std::optional<uint32_t> reserved_u32_2;
  bool has_payload_ref = false;
};

struct LiveVector {
  uint64_t id = 0;
  uint64_t frame = 0;
};

// Source collection id to the source text space its texts are indexed in:
// the first text field of the collection's schema document, when that names
// a text space of the source.
Result<std::unordered_map<uint32_t, uint32_t>> text_spaces_of_collections(const FileEngine& src)
    REQUIRES_SHARED(src.engine_lock) {
  std::unordered_map<std::string, uint32_t> collections;
  for (const CollectionDesc& c : collection_rows(src)) collections.insert_or_assign(c.name, c.id);
  std::unordered_map<uint32_t, uint32_t> out;
  ZORBET_ASSIGN_OR_RETURN(auto docs, SchemaStore::load_all(src));
  for (const auto& [name, doc] : docs) {
    auto collection = collections.find(name);
    if (collection == collections.end()) continue;
    auto field = std::find_if(doc.fields.begin(), doc.fields.end(), [](const FieldDoc& f) { return f.kind == "text"; });
    if (field == doc.fields.end()) continue;
    const TextSpaceDesc* space = newest_text_space(src, field->space);
    if (space == nullptr) continue;
    out.insert_or_assign(collection->second, space->id);
  }
  return out;
}

// The live vectors of each space, ascending by vector id within a space.
std::unordered_map<uint32_t, std::vector<LiveVector>> live_vectors_by_space(const FileEngine& src)
    REQUIRES_SHARED(src.engine_lock) {
  std::unordered_map<uint32_t, std::vector<LiveVector>> out;
  for_each_vector(src, [&](const VectorCatalogEntry& v) {
    if (v.status == VectorStatus::Active) out[v.embedding_space_id].push_back(LiveVector{v.vector_id, v.frame_id});
    return true;
  });
  return out;
}

// A codec for the new space: the old parameters unchanged, or (with
// `recalibrate` and a non-empty sample) a codec of the same family fitted to
// the space's first live vectors with the old widths, cells, design and
// decode normalisation. The new codec id, and whether its parameters are the
// old ones (so stored records can be copied as they are).
struct NewCodec {
  uint32_t id = 0;
  bool same_params = true;
};

Result<NewCodec> replay_codec(const FileEngine& src, FileEngine& dst, const EmbeddingSpaceDesc& space,
                              std::span<const LiveVector> live, bool recalibrate) REQUIRES_SHARED(src.engine_lock)
    REQUIRES(dst.engine_lock) {
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const CodecDefinition> old, codec_params(src, *space.primary_codec_id));
  const auto* stored = dynamic_cast<const CodecParamsDefinition*>(old.get());
  if (recalibrate && stored != nullptr && !live.empty()) {
    std::vector<std::vector<float>> sample;
    sample.reserve(std::min(live.size(), kRecalibrationSample));
    for (const LiveVector& v : live) {
      if (sample.size() >= kRecalibrationSample) break;
      ZORBET_ASSIGN_OR_RETURN(ReadVectorResult read, read_vector(src, v.id, true));
      ZORBET_ASSIGN_OR_RETURN(std::vector<float> values, std::move(read).expect_f32());
      sample.push_back(std::move(values));
    }
    if (const QamLloydMaxParams* qam = stored->params().qam()) {
      ZORBET_ASSIGN_OR_RETURN(uint32_t id, calibrate_qam_codec(dst, space.dim, qam->amp_bits, qam->phase_bits, sample,
                                                               qam->renormalize_at_decode));
      return NewCodec{id, false};
    }
    if (const UpqParams* upq = stored->params().upq()) {
      ZORBET_ASSIGN_OR_RETURN(uint32_t id, calibrate_upq_codec(dst, space.dim, upq->cells, upq->design_source, sample,
                                                               upq->renormalize_at_decode));
      return NewCodec{id, false};
    }
  }
  ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_codec(dst, *old));
  return NewCodec{id, true};
}

Status copy_store(const FileEngine& src, FileEngine& dst, bool recalibrate) REQUIRES_SHARED(src.engine_lock)
    REQUIRES(dst.engine_lock) {
  ZORBET_ASSIGN_OR_RETURN(const auto text_of_collection, text_spaces_of_collections(src));

  IdMap<uint32_t> analyzers, field_schemas, profiles, text_spaces, embedding_spaces, collections;
  for (const AnalyzerDesc& row : analyzer_rows(src)) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_analyzer(dst, row));
    analyzers.add(row.id, id);
  }
  for (const FieldSchemaDesc& row : field_schema_rows(src)) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_field_schema(dst, row));
    field_schemas.add(row.id, id);
  }
  for (const RetrievalProfileDesc& row : retrieval_profile_rows(src)) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_retrieval_profile(dst, row));
    profiles.add(row.id, id);
  }
  for (const TextSpaceDesc& row : text_space_rows(src)) {
    TextSpaceDesc copy = row;
    ZORBET_ASSIGN_OR_RETURN(copy.analyzer_id, analyzers.at(row.analyzer_id, "analyzer"));
    ZORBET_ASSIGN_OR_RETURN(copy.field_schema_id, field_schemas.at(row.field_schema_id, "field schema"));
    ZORBET_ASSIGN_OR_RETURN(copy.default_profile_id, profiles.at(row.default_profile_id, "retrieval profile"));
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_text_space(dst, copy));
    text_spaces.add(row.id, id);
  }

  const std::unordered_map<uint32_t, std::vector<LiveVector>> live_vectors = live_vectors_by_space(src);
  // Embedding spaces whose stored records are copied byte for byte.
  std::unordered_map<uint32_t, bool> byte_copy;
  for (const EmbeddingSpaceDesc& row : embedding_space_rows(src)) {
    EmbeddingSpaceDesc copy = row;
    copy.secondary_codec_id.reset();
    if (row.primary_codec_id) {
      auto live = live_vectors.find(row.id);
      const std::span<const LiveVector> rows =
          live == live_vectors.end() ? std::span<const LiveVector>() : std::span<const LiveVector>(live->second);
      ZORBET_ASSIGN_OR_RETURN(NewCodec codec, replay_codec(src, dst, row, rows, recalibrate));
      copy.primary_codec_id = codec.id;
      byte_copy[row.id] = codec.same_params;
    }
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, register_embedding_space(dst, copy));
    embedding_spaces.add(row.id, id);
  }

  for (const CollectionDesc& row : collection_rows(src)) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t id, create_collection_at(dst, row.name, row.created_at));
    collections.add(row.id, id);
  }

  // Frames: the Active rows first (a legacy frame catalog's rows are read
  // one by one by the walk), then one put each.
  std::vector<LiveFrame> frames;
  ZORBET_TRY(for_each_frame(
      src,
      [&](const FrameDesc& f) {
        frames.push_back(LiveFrame{f.frame_id, f.collection_id, f.role, f.created_at, f.parent_frame_id,
                                   f.reserved_u32_1, f.reserved_u32_2, f.payload_ref.has_value()});
        return true;
      },
      true));
  IdMap<uint64_t> frame_map;
  frame_map.reserve(frames.size());
  for (const LiveFrame& f : frames) {
    // A staged frame has no payload reference yet; frame_payload serves its
    // pending bytes. A row with neither has an empty payload.
    Result<Bytes> payload = frame_payload(src, f.id);
    if (!payload.ok()) {
      if (f.has_payload_ref) return payload.error();
      payload = Bytes();
    }
    // Kept in its Result: moving the optional out trips GCC's
    // maybe-uninitialized check at -O3.
    Result<std::optional<Bytes>> metadata = read_metadata_ref(src, f.id);
    if (!metadata.ok()) return metadata.error();
    FrameSpec spec;
    spec.created_at = f.created_at;
    if (f.parent) spec.parent_frame_id = frame_map.find(*f.parent);
    spec.role = f.role;
    if (f.role == FrameRole::Child && !spec.parent_frame_id) spec.role = FrameRole::Standalone;
    spec.reserved_u32_1 = f.reserved_u32_1;
    spec.reserved_u32_2 = f.reserved_u32_2;
    spec.payload = ByteSpan(*payload);
    if (*metadata) spec.metadata = ByteSpan(**metadata);
    ZORBET_ASSIGN_OR_RETURN(spec.collection_id, collections.at(f.collection, "collection"));
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, put_frame(dst, spec));
    frame_map.add(f.id, id);
    if (payload->empty()) continue;
    auto text = text_of_collection.find(f.collection);
    if (text == text_of_collection.end()) continue;
    ZORBET_ASSIGN_OR_RETURN(uint32_t space, text_spaces.at(text->second, "text space"));
    ZORBET_TRY(index_frame_text(dst, id, space));
  }

  // Vectors, space by space; a vector of a frame not copied is dropped.
  for (const EmbeddingSpaceDesc& row : embedding_space_rows(src)) {
    auto live = live_vectors.find(row.id);
    if (live == live_vectors.end()) continue;
    ZORBET_ASSIGN_OR_RETURN(uint32_t space, embedding_spaces.at(row.id, "embedding space"));
    const bool copy_bytes = byte_copy[row.id];
    for (const LiveVector& v : live->second) {
      const std::optional<uint64_t> frame = frame_map.find(v.frame);
      if (!frame) continue;
      ZORBET_ASSIGN_OR_RETURN(ReadVectorResult read, read_vector(src, v.id, !copy_bytes));
      if (copy_bytes) {
        const Bytes* record = read.bytes();
        if (record == nullptr) return Error::bug("compact: a stored read gave no record bytes");
        ZORBET_TRY(put_vector_record(dst, ByteSpan(*record), *frame, space));
      } else {
        ZORBET_ASSIGN_OR_RETURN(std::vector<float> values, std::move(read).expect_f32());
        ZORBET_TRY(put_vector(dst, values, *frame, space));
      }
    }
  }
  return ok_status();
}

}  // namespace

namespace {

// The copy into a new file's engine, committed (compact.h).
Status copy_into(SharedEngine& source, FileEngine& copy, bool recalibrate) EXCLUDES(source.engine().engine_lock) {
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, source.read());
  const FileEngine& src = *guard;
  src.engine_lock.assert_held_shared();
  WriterLock copy_lock(copy.engine_lock);
  ZORBET_TRY(copy_store(src, copy, recalibrate));
  // The copy's engine is dropped once renamed; the reopen builds its own
  // vector search state at its first search.
  ZORBET_TRY(commit_and_refresh(copy, VectorStateAfterCommit::Deferred));
  return ok_status();
}

}  // namespace

Result<std::unique_ptr<FileEngine>> compact_into(SharedEngine& source, const std::string& work_path, bool recalibrate) {
  ZORBET_ASSIGN_OR_RETURN(std::unique_ptr<FileEngine> out, create_store_file(work_path, CreateOptions{}));
  ZORBET_TRY(copy_into(source, *out, recalibrate));
  return out;
}

Status compact_rebuild(SharedEngine& source, const std::string& work_path, bool recalibrate) {
  Result<std::unique_ptr<FileEngine>> copy = compact_into(source, work_path, recalibrate);
  if (!copy.ok()) return copy.error();
  return ok_status();
}

Result<CompactReport> Store::compact(bool recalibrate) const {
  const std::shared_ptr<const StoreState> state = shared_->load();
  SharedEngine& shared = *state->engine;
  // An engine inherited across fork() refuses here, before the writer slot
  // and the commit mutex, which a parent thread may have held at the fork.
  ZORBET_TRY(shared.check_owner());
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(writer_slot_);
  if (!lease) return Error::busy("compact: a writer or another compaction is active; release it first");

  std::shared_ptr<FileKeyMap> file_keys = FileKeyMap::of(shared, *state->keys);
  if (!file_keys) return Error::bug("compact: the file's attachment slot holds something else");

  CompactReport report;
  std::string path;
  {
    // Held to the end: no put of any Store adds a waiting vector meanwhile.
    MutexLock gate(file_keys->gate());
    FileEngine& engine = shared.engine();
    MutexLock commit_lock(engine.commit_mutex);
    // Another Store's compaction replaced it: what this one would copy is no
    // longer the file's.
    ZORBET_TRY(check_not_replaced_by_compaction(engine));
    ZORBET_ASSIGN_OR_RETURN(WriterSlotHold hold, WriterSlotHold::acquire(engine));
    // Their records' frames are staged and would be copied without them, as
    // a staged vector of a calibrated space refuses the copy.
    if (file_keys->holds_vectors()) {
      return Error::busy(
          "compact: records staged in this file wait for the calibration of their vectors' space; commit() "
          "first");
    }
    bool all_active = false;
    {
      ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
      const FileEngine& e = *guard;
      e.engine_lock.assert_held_shared();
      ZORBET_ASSIGN_OR_RETURN(EngineCurrency currency, check_engine_current(e));
      if (currency == EngineCurrency::ChangedByAnotherWriter) {
        return Error::busy(
            "compact: the store file was changed by another writer since it was opened; reopen the store");
      }
      if (currency == EngineCurrency::PathReplaced) {
        return Error::busy("compact: the store file was removed or replaced since it was opened");
      }
      const StoreStats counts = store_stats(e);
      report.frames_before = counts.frames_total;
      report.frames_after = counts.frames_active;
      report.vectors_before = counts.vectors_total;
      report.vectors_after = counts.vectors_active;
      ZORBET_ASSIGN_OR_RETURN(RowCounts every_frame, count_frames(e));
      all_active = every_frame.total == every_frame.active && counts.vectors_total == counts.vectors_active;
      path = store_path(e);
    }
    report.bytes_before = size_at(path);
    if (all_active) {
      report.bytes_after = report.bytes_before;
      return report;
    }

    const std::string work = compaction_work_path(path);
    ZORBET_TRY(WorkFileLock::clear_stale(work));
    Result<std::unique_ptr<FileEngine>> created = create_store_file(work, CreateOptions{});
    if (!created.ok()) {
      // Another compaction named its work file since the stale check.
      if (created.error().io_errno() == EEXIST) return busy_work_file();
      return created.error();
    }
    std::unique_ptr<FileEngine> copy = std::move(created).value();
    // Locked at once, so that another compaction finds it in use rather
    // than stale.
    Result<WorkFileLock> work_lock = WorkFileLock::take(work);
    if (!work_lock.ok()) return work_lock.error().kind() == ErrorKind::Busy ? work_lock.error() : busy_work_file();
    // The work path names the file the copy writes, and the locked one.
    auto work_file_is_ours = [&]() -> Status {
      {
        ReaderLock copy_lock(copy->engine_lock);
        ZORBET_ASSIGN_OR_RETURN(EngineCurrency copy_currency, check_engine_current(*copy));
        if (copy_currency != EngineCurrency::Current) return busy_work_file();
      }
      if (!work_lock->check_names_locked_file(work).ok()) return busy_work_file();
      return ok_status();
    };
    // Before the lock was taken, another compaction may have found the new
    // file unlocked, unlinked it as stale and created its own: then the lock
    // is on that one, and the copy's own commit would find its path replaced.
    ZORBET_TRY(work_file_is_ours());
    ZORBET_TRY(copy_into(shared, *copy, recalibrate));
    // Still so: no other compaction's file is renamed over the store.
    ZORBET_TRY(work_file_is_ours());
    copy.reset();
    int renamed;
    while ((renamed = sys::ops().rename(work.c_str(), path.c_str())) != 0 && errno == EINTR) {
    }
    if (renamed != 0) return Error::io(errno, "compact: rename the work file over the store");
    mark_replaced_by_compaction(engine);
  }

  ZORBET_TRY(sync_parent_dir(path, Durability::FullSync));
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<SharedEngine> reopened, open_store_file(path, shared.registry()));
  ZORBET_TRY(set_durability_mode(*reopened, Durability::Buffered));
  DbCatalog catalog;
  KeyIndex keys;
  {
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, reopened->read());
    const FileEngine& e = *guard;
    e.engine_lock.assert_held_shared();
    ZORBET_TRY(load_persisted_schemas(e, catalog));
    ZORBET_TRY(keys.rebuild(e));
  }
  shared_->replace(std::make_shared<const StoreState>(StoreState{std::move(reopened),
                                                                 std::make_shared<LockedCatalog>(std::move(catalog)),
                                                                 std::make_shared<LockedKeyIndex>(std::move(keys))}));
  report.bytes_after = size_at(path);
  report.compacted = true;
  return report;
}

}  // namespace zorbet::db
