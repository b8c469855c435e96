// VectorSearchState: what vector searches read about the committed vectors of
// one file mapping, per embedding space:
//   - the candidates: the live vectors of the space in file order (earlier
//     segments first, then by ordinal). A candidate's position in that list
//     is its row everywhere below; each carries its u64 vector id, the
//     address of its record inside the mapping and its collection id;
//   - the sketch matrix: words_per_vector sign-sketch words per candidate,
//     row i belonging to candidate i;
//   - for a 5+6 QAM space, the inverse base norm of every candidate;
//   - for a UPQ space, the int8 row of every candidate (dim values, in the
//     codec's rotated coordinates) and its dequantisation scale, with the
//     norm of the decoded record and a bound on the row's error
//     (upq_int8_row_bound), with which a Dot or L2 brute force rules out
//     records without losing one.
// Every array is dense over the space's candidates; nothing is sized by the
// largest vector id. A lookup from vector id to (space, position) is kept as
// one array sorted by id.
//
// Built only from the committed live vectors (the engine's vector lookup
// map), so vectors staged since the last commit never enter it. The build is
// complete each time; there is no incremental update.
//
// Ownership: the state owns its arrays and holds a shared reference to the
// mapping its record addresses point into, so the addresses stay valid for
// as long as the state lives, whatever the engine maps since. Codecs are
// shared, immutable, and kept by reference too.
//
// Locking: the engine keeps the state in its vector search slot
// (VectorSearchSlot, below) behind the slot's read-write lock:
// searches read it under the slot's shared lock (inside the engine's read
// lock), ensure_vector_index_loaded builds it under the exclusive one, and
// the commit's refresh replaces or clears it under the engine's write lock.
// A built state is immutable; many threads may read it at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "codec/vector_codec.h"
#include "file/catalog/catalog_tables.h"
#include "file/catalog/segment_registry.h"
#include "file/store/file_mapping.h"
#include "file/store/segment_io.h"
#include "file/vector/codec_cache.h"
#include "format/vector_records.h"

namespace zorbet {

// Vector id -> its committed row, live vectors only (the engine's vector
// lookup map).
using LiveVectorMap = std::unordered_map<uint64_t, VectorCatalogEntry>;
// The collections a search is limited to.
using CollectionIdSet = std::unordered_set<uint32_t>;

// Candidates of one space are addressed by u32 positions; a space of 2^32
// vectors or more is refused.
inline constexpr uint64_t kMaxSpaceCandidates = 0xFFFFFFFFull;

// One candidate as handed out by first_allowed_candidate.
struct VectorCandidate {
  uint32_t position = 0;
  uint64_t vector_id = 0;
  const uint8_t* record = nullptr;  // record_len bytes inside the mapping
  uint32_t collection_id = 0;

  bool operator==(const VectorCandidate&) const = default;
};

// The state of one embedding space. Arrays indexed by candidate position.
struct SpaceVectors {
  uint32_t embedding_space_id = 0;
  uint32_t codec_id = 0;
  std::shared_ptr<const VectorCodec> codec;
  uint32_t dim = 0;
  size_t record_len = 0;

  // The candidates, in file order.
  std::vector<uint64_t> vector_ids;
  std::vector<const uint8_t*> records;
  std::vector<uint32_t> collection_ids;
  // The distinct values of collection_ids, ascending: a search whose
  // collections hold all of them needs no filter.
  std::vector<uint32_t> collections_present;

  // The sketch matrix: words_per_vector words per candidate.
  size_t words_per_vector = 0;
  std::vector<uint64_t> sketches;

  // 5+6 QAM spaces only: 1 / base norm, or 0 at or below 1e-12 (and NaN).
  std::vector<float> inv_norms;

  // UPQ spaces only: upq_row_width int8 values per candidate and one scale.
  size_t upq_row_width = 0;
  std::vector<int8_t> upq_rows;
  std::vector<float> upq_scales;
  // And upq_int8_row_bound of each row: its record's norm and its error.
  std::vector<float> upq_norms;
  std::vector<float> upq_row_errors;

  size_t size() const { return vector_ids.size(); }
  bool has_inv_norms() const { return !inv_norms.empty(); }
  bool has_upq_rows() const { return upq_row_width != 0; }

  VectorCandidate candidate(uint32_t position) const {
    return {position, vector_ids[position], records[position], collection_ids[position]};
  }
  ByteSpan record(uint32_t position) const { return ByteSpan(records[position], record_len); }
  std::span<const uint64_t> sketch(uint32_t position) const {
    return std::span<const uint64_t>(sketches).subspan(position * words_per_vector, words_per_vector);
  }
  std::span<const int8_t> upq_row(uint32_t position) const {
    return std::span<const int8_t>(upq_rows).subspan(position * upq_row_width, upq_row_width);
  }
  // Bytes of the arrays above.
  size_t bytes_held() const;
};

// Where a vector lies in the state.
struct VectorLocation {
  uint32_t embedding_space_id = 0;
  uint32_t position = 0;

  bool operator==(const VectorLocation&) const = default;
};

class VectorSearchState {
 public:
  // The empty state, not loaded: what every engine starts with.
  VectorSearchState() = default;

  bool loaded() const { return loaded_; }

  // Spaces with at least one live vector, by id.
  const std::map<uint32_t, SpaceVectors>& spaces() const { return spaces_; }
  // The space's state, or null when it has no live vector.
  const SpaceVectors* space(uint32_t embedding_space_id) const;
  // The space and position of a live vector, or none.
  std::optional<VectorLocation> locate(uint64_t vector_id) const;
  size_t live_vectors() const { return by_id_.size(); }
  // The mapping the record addresses point into (null when none was).
  const std::shared_ptr<const FileMapping>& mapping() const { return mapping_; }

  // Bytes the state's own arrays hold (the mapping not counted).
  size_t bytes_held() const;

 private:
  friend struct VectorStateBuilder;
  friend void clear_vector_base_cache(VectorSearchState& state);
  friend void install_vector_state(VectorSearchState& state, VectorSearchState built);

  struct IdEntry {
    uint64_t vector_id;
    uint32_t embedding_space_id;
    uint32_t position;
  };

  std::map<uint32_t, SpaceVectors> spaces_;
  std::vector<IdEntry> by_id_;  // ascending by vector id
  std::shared_ptr<const FileMapping> mapping_;
  bool loaded_ = false;
};

// What the build reads; borrowed for the call.
struct VectorStateInputs {
  const LiveVectorMap& live;
  const CatalogTables::EmbeddingSpaces& embedding_spaces;
  const SegmentRegistry& registry;
  std::shared_ptr<const FileMapping> mapping;
  const CodecCache& codecs;
  // The engine's segments hashed so far; the build hashes the VectorData
  // segments it reads that are not in it yet, and adds them.
  VerifiedSegmentSet& verified;
};

struct VectorStateBuildOptions {
  // Spread the per-candidate work over the worker pool.
  bool parallel = true;
  // Tests lower it to reach the refusal.
  uint64_t max_space_candidates = kMaxSpaceCandidates;
};

// Builds the state (loaded) of the live vectors. Errors:
//   Integrity "build_vector_base_ptrs: segment {} not in registry";
//   Integrity "build_vector_base_ptrs: embedding_space {} missing";
//   Integrity "build_vector_base_ptrs: embedding_space {} has no primary_codec_id";
//   Integrity "build_vector_base_ptrs: codec {} missing from cache";
//   the mapping's or the VectorData parser's error for a segment;
//   Integrity "build_vector_base_ptrs: VectorData segment {} at offset {} is
//   damaged: payload checksum mismatch" for a segment whose stored bytes
//   (hashed the first time the engine reads it) do not match;
//   Format "VectorDataSegment ordinal {} out of range (item_count = {})";
//   Unsupported "build_vector_base_ptrs: embedding_space {} has {} vectors; at most 4294967295 fit";
//   Other "build_vector_base_ptrs: out of memory ..." when an array cannot be
//   allocated;
//   the codec's error for a record it cannot sketch or (UPQ) unpack.
// Rows are grouped by (segment, space), so a segment named by rows of two
// spaces is read with each space's own codec. Without a mapping the state
// is empty. The serial and the parallel build give the same state and, on
// failure, the same error (that of the first failing group, then position).
Result<VectorSearchState> build_vector_base_ptrs(const VectorStateInputs& inputs,
                                                 const VectorStateBuildOptions& options = {});

// Empties the state and clears `loaded`; the mapping reference goes.
void clear_vector_base_cache(VectorSearchState& state);

// Replaces the state with a built one.
void install_vector_state(VectorSearchState& state, VectorSearchState built);

// A cursor over one space's candidates, from position 0.
struct CandidateCursor {
  const SpaceVectors* space = nullptr;
  uint32_t next = 0;

  explicit CandidateCursor(const SpaceVectors* s) : space(s) {}
  bool done() const { return space == nullptr || next >= space->size(); }
};

// The next candidate of the cursor whose vector is in `live` and, when a
// filter is given, whose row's collection is in it (an empty filter allows
// nothing); none at the end. The cursor ends just past the candidate
// returned.
std::optional<VectorCandidate> first_allowed_candidate(CandidateCursor& cursor, const LiveVectorMap& live,
                                                       const CollectionIdSet* filter);

// VectorSearchSlot: the engine's vector search state behind a read-write lock
// of its own, so that searches can share it while the engine lock is held
// only for reading, and whatever rebuilds it does not block other readers of
// the engine state. The engine owns the slot (FileEngine::vector_search); an
// open and a create leave it in its initial, empty state. Lock order: after
// the engine lock, before the segment registry lock.
class VectorSearchSlot {
 public:
  SharedMutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  // For holders of mutex(): shared to read, exclusive to change.
  VectorSearchState& state() REQUIRES_SHARED(mu_) { return state_; }
  const VectorSearchState& state() const REQUIRES_SHARED(mu_) { return state_; }

  // How many builds ensure_vector_index_loaded installed.
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }
  void count_build() { builds_.fetch_add(1, std::memory_order_relaxed); }

  // Tests: runs between a search's finding the state not loaded and its
  // taking the lock to build, so that two searches can be held there
  // together. Set while no search runs.
  void set_unloaded_hook_for_testing(std::function<void()> hook) { unloaded_hook_ = std::move(hook); }
  void run_unloaded_hook() const {
    if (unloaded_hook_) unloaded_hook_();
  }

 private:
  mutable SharedMutex mu_;
  VectorSearchState state_ GUARDED_BY(mu_);
  std::atomic<uint64_t> builds_{0};
  std::function<void()> unloaded_hook_;
};

}  // namespace zorbet
