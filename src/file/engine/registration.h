// Registration: adding the named, id-carrying objects of a store to the
// engine's catalog (collections, analyzers, field schemas, retrieval
// profiles, text spaces, codecs and embedding spaces), and reading a
// registered codec's parameters back.
//
// Each registration checks its input against the file's create contract and
// the rows already registered, draws a new id, inserts the row into its
// id-sorted table, marks the id dirty for the next commit and keeps the
// caches in step (codec cache, analyzer cache, text-space states). Nothing is
// deduplicated: an equal object registered twice gets two ids (collections
// excepted: a live name is unique). A drawn id is spent at once; a later
// failure does not give it back. Only register_codec writes to the file at
// once (the codec's CodecParams segment); every other row reaches the file
// at the next commit.
//
// Every registration first passes the mutator guard (mutator_guard.h: a
// read-only engine, another process and a latched sync failure are refused)
// and loads the segment registry if it is not loaded yet; create_collection
// reads the clock before either.
//
// Locking. Every operation but codec_params needs the engine's write lock;
// codec_params needs its read lock. register_codec takes a writer slot hold
// (writer_slot_hold.h) around its append, so that another process's commit
// cannot append at the same offset, and keeps the fd mutex from the size
// query that fixes the segment's offset to the end of the write; the sync
// takes the fd mutex again. codec_params reads with positioned reads, no fd
// mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "file/engine/file_engine.h"
#include "file/vector/codec_cache.h"
#include "format/catalog_records.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet {

// A new live collection named `name`, created now. The clock's Other error
// comes first, then the guard; a live collection of the same (byte-equal)
// name is Format "collection already exists: {}".
Result<uint32_t> create_collection(FileEngine& engine, std::string_view name) REQUIRES(engine.engine_lock);
// The same with a given creation time instead of the clock (compaction
// copies each collection with its stored time).
Result<uint32_t> create_collection_at(FileEngine& engine, std::string_view name, int64_t created_at)
    REQUIRES(engine.engine_lock);

// The row as given, under a new id. A file created with text mode 0 refuses
// each with Unsupported "{}: file was created with TextMode::Disabled", {}
// being the operation's name.
Result<uint32_t> register_analyzer(FileEngine& engine, AnalyzerDesc desc) REQUIRES(engine.engine_lock);
Result<uint32_t> register_field_schema(FileEngine& engine, FieldSchemaDesc desc) REQUIRES(engine.engine_lock);
Result<uint32_t> register_retrieval_profile(FileEngine& engine, RetrievalProfileDesc desc) REQUIRES(engine.engine_lock);

// The row as given, under a new id, with its analyzer built into the
// analyzer cache and an empty text index. After the text-mode refusal, in
// order: Format "register_text_space: unknown analyzer_id {}", "... unknown
// field_schema_id {}", "... unknown default_profile_id {}"; then the id is
// drawn and the analyzer built, whose refusal (a reserved tokenizer) leaves
// the id spent.
Result<uint32_t> register_text_space(FileEngine& engine, TextSpaceDesc desc) REQUIRES(engine.engine_lock);

// A new codec: its parameters written as a CodecParams segment (item count
// 1) at the end of the file and synced in the engine's durability mode, its
// segment registered, its CodecDesc row stored and the built codec cached.
// Refusals in order: the parameters' own encode error (before any id is
// drawn), Busy when another writer holds the slot past the backoff, the
// segment and then the codec id running out, Io of the size query, the write
// or the sync (a failed sync latches: every later mutator is refused), and
// Integrity when the bytes landed elsewhere than the reference recorded
// (another writer that ignores the slot). A failure up to there leaves the
// catalog and registry as they were; bytes already appended stay behind,
// unreferenced. A failed build of the codec comes last and leaves the row
// and segment registered without a cache entry.
Result<uint32_t> register_codec(FileEngine& engine, const CodecDefinition& params) REQUIRES(engine.engine_lock);

// A new embedding space from `desc` (its id replaced, its trailing reserved
// word set to 0). No text-mode or name check. Refusals in order:
//   Unsupported "register_embedding_space: dimension {} exceeds
//   contract.max_dim {}" Unsupported "register_embedding_space: dtype {} not in
//   contract.allowed_dtypes" (the dtype's name) Format
//   "register_embedding_space: f8 spaces must not register a primary codec"
//   Format "register_embedding_space: non-f8 spaces must register a primary
//   codec" Format "register_embedding_space: unknown primary_codec_id {}"
//   Unsupported "register_embedding_space: Int4PcaZero codec family is no
//   longer supported (removed in v2.2).
//     Re-register the space with a QAM codec."
//   Integrity "register_embedding_space: codec {} not in cache"
//   Format "register_embedding_space: primary codec dim {} != spec dim {}"
//   (codec dim, spec dim) Unsupported "register_embedding_space:
//   secondary_codec_id is unused since the vote-index removal (v2.3);
//     pass None"
Result<uint32_t> register_embedding_space(FileEngine& engine, EmbeddingSpaceDesc desc) REQUIRES(engine.engine_lock);

// The first two refusals above, the create contract's, alone: a caller about
// to fit a codec for a space checks them before the work and the codec's
// append.
Status check_embedding_contract(const FileEngine& engine, uint32_t dim, Dtype dtype)
    REQUIRES_SHARED(engine.engine_lock);

// The parameters of a registered codec, read back from its segment through
// the descriptor (checksum verified) and decoded for the row's family.
// Format "codec_params: unknown codec {}" for an id without a row; the read's
// and the decoder's errors unchanged. The row's digest is not consulted.
Result<std::shared_ptr<const CodecDefinition>> codec_params(const FileEngine& engine, uint32_t codec_id)
    REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
