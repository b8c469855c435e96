/*
 * Carries out the catalog registrations: collections, text analyzers, field schemas, retrieval
 * profiles, text spaces, codecs and embedding spaces, plus reading a codec's stored parameters
 * back. Every registration passes begin_registration first, draws a new id of its kind only after
 * its own checks pass, upserts the row under that id and marks the id dirty so the next commit
 * writes it. Codecs alone write to the file at once: their parameters go down as a CodecParams
 * segment and are synced before any catalog row names them. The caller holds the engine lock
 * exclusively for every registration.
 */
#include "file/engine/registration.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/blake3/blake3.h"
#include "base/clock.h"
#include "base/sys_io.h"
#include "file/engine/file_engine.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/segment_io.h"

namespace zorbet {

namespace {

// What every registration does first: the guard, then the registry load.
Status begin_registration(FileEngine& engine) REQUIRES(engine.engine_lock) {
  // The guard runs before the segment catalog is loaded, so a refused engine costs no read of the
  // file.
  ZORBET_TRY(check_mutable(engine));
  // Loading here lets register_codec insert its segment entry into a registry that already holds
  // the file's segments.
  return ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body);
}

// Only the analyzer, field schema, retrieval profile and text space registrations call this;
// collections, codecs and embedding spaces are allowed under TextMode::Disabled.
Status check_text_mode(const FileEngine& engine, const char* operation) REQUIRES_SHARED(engine.engine_lock) {
  if (engine.io.contract.text_mode) return ok_status();
  return Error::unsupported(std::string(operation) + ": file was created with TextMode::Disabled");
}

// Marks `id` changed in `set` and the engine as having something staged.
void mark_dirty(FileEngine& engine, DirtyIds32& set, uint32_t id) REQUIRES(engine.engine_lock) {
  set.insert(id);
  // The engine-wide flag is set as well as the per-kind set.
  engine.staging.dirty = true;
}

template <class Row>
bool has_row(const FileEngine& engine, uint32_t id) REQUIRES_SHARED(engine.engine_lock) {
  // Any row in the table counts, whatever its state.
  return engine.catalog.tables.table<Row>().find(id) != nullptr;
}

// The shape shared by analyzers, field schemas and retrieval profiles: the
// text-mode check, a new id of the kind, the row stored under it.
template <class Row>
Result<uint32_t> register_text_row(FileEngine& engine, Row desc, const char* operation,
                                   Result<uint32_t> (IdAllocator::*next_id)(), DirtyIds32 StagingState::*dirty)
    REQUIRES(engine.engine_lock) {
  ZORBET_TRY(begin_registration(engine));
  ZORBET_TRY(check_text_mode(engine, operation));
  // Drawn only after both checks pass, so a refused call spends no id.
  ZORBET_ASSIGN_OR_RETURN(const uint32_t id, (engine.catalog.ids.*next_id)());
  // The drawn id overrides whatever id the caller put in `desc`.
  desc.id = id;
  engine.catalog.tables.upsert(std::move(desc));
  mark_dirty(engine, engine.staging.*dirty, id);
  return id;
}

}  // namespace

Result<uint32_t> create_collection(FileEngine& engine, std::string_view name) {
  // The clock comes first: its error wins over every other refusal.
  ZORBET_ASSIGN_OR_RETURN(const int64_t now, now_unix_secs());
  return create_collection_at(engine, name, now);
}

// Takes the creation time as a parameter, so a given timestamp can be stored without reading the
// clock.
Result<uint32_t> create_collection_at(FileEngine& engine, std::string_view name, int64_t created_at) {
  ZORBET_TRY(begin_registration(engine));
  // A linear scan: collections are few, and retired rows hold no name.
  if (engine.catalog.tables.find_live_collection(name) != nullptr)
    return Error::format("collection already exists: " + std::string(name));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t id, engine.catalog.ids.next_collection_id());
  CollectionDesc row;
  row.id = id;
  row.name = std::string(name);
  row.created_at = created_at;
  engine.catalog.tables.upsert_collection(std::move(row));
  mark_dirty(engine, engine.staging.dirty_collection_ids, id);
  return id;
}

Result<uint32_t> register_analyzer(FileEngine& engine, AnalyzerDesc desc) {
  return register_text_row(engine, std::move(desc), "register_analyzer", &IdAllocator::next_analyzer_id,
                           &StagingState::dirty_analyzer_ids);
}

Result<uint32_t> register_field_schema(FileEngine& engine, FieldSchemaDesc desc) {
  return register_text_row(engine, std::move(desc), "register_field_schema", &IdAllocator::next_field_schema_id,
                           &StagingState::dirty_field_schema_ids);
}

Result<uint32_t> register_retrieval_profile(FileEngine& engine, RetrievalProfileDesc desc) {
  return register_text_row(engine, std::move(desc), "register_retrieval_profile",
                           &IdAllocator::next_retrieval_profile_id, &StagingState::dirty_retrieval_profile_ids);
}

Result<uint32_t> register_text_space(FileEngine& engine, TextSpaceDesc desc) {
  ZORBET_TRY(begin_registration(engine));
  ZORBET_TRY(check_text_mode(engine, "register_text_space"));
  const CatalogTables& tables = engine.catalog.tables;
  // All three referenced rows must exist before an id is drawn; a missing one is Format, and no id
  // is spent.
  const AnalyzerDesc* analyzer = tables.analyzers.find(desc.analyzer_id);
  if (analyzer == nullptr)
    return Error::format("register_text_space: unknown analyzer_id " + std::to_string(desc.analyzer_id));
  if (!has_row<FieldSchemaDesc>(engine, desc.field_schema_id))
    return Error::format("register_text_space: unknown field_schema_id " + std::to_string(desc.field_schema_id));
  if (!has_row<RetrievalProfileDesc>(engine, desc.default_profile_id))
    return Error::format("register_text_space: unknown default_profile_id " + std::to_string(desc.default_profile_id));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t id, engine.catalog.ids.next_text_space_id());
  // Built after the id is drawn: a refused analyzer spends the id.
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const Analyzer> built, build_analyzer(*analyzer));
  desc.id = id;
  engine.catalog.tables.upsert_text_space(std::move(desc));
  mark_dirty(engine, engine.staging.dirty_text_space_ids, id);
  // Both caches are keyed by the new text space id; the state starts empty.
  engine.caches.analyzer_cache.insert_or_assign(id, std::move(built));
  engine.caches.text_space_states.insert_or_assign(id, TextSpaceState());
  return id;
}

Result<uint32_t> register_codec(FileEngine& engine, const CodecDefinition& params) {
  ZORBET_TRY(begin_registration(engine));
  ZORBET_CHECK(params.family() != CodecFamily::Int4PcaZero, "register_codec: parameters of the removed family");
  // Encoding validates; a refusal draws no id.
  ZORBET_ASSIGN_OR_RETURN(const Bytes encoded, params.encode());

  // The append goes to the end of the file, which another process's commit
  // also appends to: the slot keeps it out from before the end is read
  // until the bytes are down. Taken before any id is drawn, so Busy spends
  // none.
  ZORBET_ASSIGN_OR_RETURN(WriterSlotHold slot, WriterSlotHold::acquire(engine));
  ZORBET_ASSIGN_OR_RETURN(const uint64_t segment_id, engine.catalog.ids.next_segment_id());

  CodecDesc row;
  {
    // One fd-mutex hold from the size query to the write: the offset
    // recorded in the row is the one the bytes go to.
    MutexLock fd_lock(engine.fd_mutex);
    // The segment starts at the current end of the file. For example, a 8192-byte file and a
    // 100-byte payload give offset 8192 and length 100 + kSegmentHeaderLen.
    ZORBET_ASSIGN_OR_RETURN(const uint64_t offset, sys::file_size(engine.fd));
    const SegmentRef params_ref{segment_id, offset, encoded.size() + kSegmentHeaderLen, blake3(encoded)};
    // The segment id is already drawn; if the write or sync below fails, both ids are spent and no
    // row names them.
    ZORBET_ASSIGN_OR_RETURN(const uint32_t codec_id, engine.catalog.ids.next_codec_id());
    row.id = codec_id;
    row.family = params.family();
    row.params_version = 1;
    row.params_ref = params_ref;
    row.digest = codec_params_digest(row.family, row.params_version, encoded);
    ZORBET_TRY(row.check_params_ref());
    ZORBET_ASSIGN_OR_RETURN(const SegmentRef written,
                            write_segment_bytes(engine.fd, segment_id, SegmentType::CodecParams, 1, encoded));
    // The write appends at the end, so any other writer between the size query and the write would
    // show up as an offset mismatch here.
    if (written != params_ref)
      return Error::integrity("register_codec: CodecParams segment " + std::to_string(segment_id) +
                              " was written at offset " + std::to_string(written.offset) + " but recorded at " +
                              std::to_string(params_ref.offset));
  }
  {
    MutexLock fd_lock(engine.fd_mutex);
    // Synced in its own fd-mutex hold, and before the slot is released and before the catalog rows
    // are made, so the rows only ever name bytes already made durable.
    ZORBET_TRY(sync_file(engine.fd, engine.owner, engine.io.durability, engine.sync_latch));
  }
  ZORBET_TRY(slot.release());

  ZORBET_ASSIGN_OR_RETURN(
      SegmentCatalogEntry entry,
      SegmentCatalogEntry::for_plain(segment_id, SegmentType::CodecParams, 1, encoded, row.params_ref));
  engine.segment_registry.registry().insert(std::move(entry), engine.staging.dirty_segment_ids);
  const uint32_t codec_id = row.id;
  engine.catalog.tables.upsert_codec(std::move(row));
  mark_dirty(engine, engine.staging.dirty_codec_ids, codec_id);

  // A codec that fails to build stays registered, without a cache entry.
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const VectorCodec> codec, params.build());
  engine.caches.codec_cache.insert_or_assign(codec_id, std::move(codec));
  return codec_id;
}

Status check_embedding_contract(const FileEngine& engine, uint32_t dim, Dtype dtype) {
  const CreateContractV1& contract = engine.io.contract;
  // The limit is inclusive: with max_dim 4096, dimension 4096 passes and 4097 is refused.
  if (dim > contract.max_dim)
    return Error::unsupported("register_embedding_space: dimension " + std::to_string(dim) +
                              " exceeds contract.max_dim " + std::to_string(contract.max_dim));
  // A dtype whose bit is clear in the contract's mask is refused.
  if ((contract.allowed_dtypes & dtype_contract_bit(dtype)) == 0)
    return Error::unsupported(std::string("register_embedding_space: dtype ") + dtype_name(dtype) +
                              " not in contract.allowed_dtypes");
  return ok_status();
}

Result<uint32_t> register_embedding_space(FileEngine& engine, EmbeddingSpaceDesc desc) {
  ZORBET_TRY(begin_registration(engine));
  ZORBET_TRY(check_embedding_contract(engine, desc.dim, desc.dtype));
  // 8-bit dtypes must not name a primary codec and all others must name one; either mismatch is
  // Format.
  if (dtype_is_8bit(desc.dtype) && desc.primary_codec_id)
    return Error::format("register_embedding_space: f8 spaces must not register a primary codec");
  if (!dtype_is_8bit(desc.dtype) && !desc.primary_codec_id)
    return Error::format("register_embedding_space: non-f8 spaces must register a primary codec");
  if (desc.primary_codec_id) {
    const uint32_t codec_id = *desc.primary_codec_id;
    const CodecDesc* row = engine.catalog.tables.codecs.find(codec_id);
    if (row == nullptr)
      return Error::format("register_embedding_space: unknown primary_codec_id " + std::to_string(codec_id));
    if (row->family == CodecFamily::Int4PcaZero)
      return Error::unsupported(
          "register_embedding_space: Int4PcaZero codec family is no longer supported (removed in v2.2). "
          "Re-register the space with a QAM codec.");
    // A codec whose build failed when it was registered has a catalog row but no cache entry, so
    // it is refused here with Integrity.
    auto cached = engine.caches.codec_cache.find(codec_id);
    if (cached == engine.caches.codec_cache.end())
      return Error::integrity("register_embedding_space: codec " + std::to_string(codec_id) + " not in cache");
    const uint32_t codec_dim = cached->second->dim();
    // The codec's built dimension must equal the space's dimension exactly.
    if (codec_dim != desc.dim)
      return Error::format("register_embedding_space: primary codec dim " + std::to_string(codec_dim) +
                           " != spec dim " + std::to_string(desc.dim));
  }
  if (desc.secondary_codec_id)
    return Error::unsupported(
        "register_embedding_space: secondary_codec_id is unused since the vote-index removal (v2.3); pass None");
  // Drawn only after every check above passes; the reserved field is zeroed whatever the caller
  // passed.
  ZORBET_ASSIGN_OR_RETURN(const uint32_t id, engine.catalog.ids.next_embedding_space_id());
  desc.id = id;
  desc.reserved = 0;
  engine.catalog.tables.upsert_embedding_space(std::move(desc));
  mark_dirty(engine, engine.staging.dirty_embedding_space_ids, id);
  return id;
}

// Reads the parameter segment from the file on each call rather than from the codec cache,
// checking that its type is CodecParams, and decodes it with the family stored in the catalog row.
Result<std::shared_ptr<const CodecDefinition>> codec_params(const FileEngine& engine, uint32_t codec_id) {
  const CodecDesc* row = engine.catalog.tables.codecs.find(codec_id);
  if (row == nullptr) return Error::format("codec_params: unknown codec " + std::to_string(codec_id));
  ZORBET_ASSIGN_OR_RETURN(const SegmentRead read,
                          read_segment_at(engine.fd, row->params_ref, SegmentType::CodecParams));
  return decode_codec_params(row->family, read.payload);
}

}  // namespace zorbet
