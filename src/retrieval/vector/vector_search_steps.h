// Steps that the three vector search paths share: the space's primary codec,
// the collection filter, the sign-sketch scan of a space with that filter
// inside it, and the reads of committed records through the segment
// registry that the decoding reranks do.
//
// Used under the engine's read lock. The scan reads the search state, whose
// slot lock its caller holds shared; CommittedRecords holds the registry's
// read lock for its own life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "codec/vector_codec.h"
#include "file/engine/file_engine.h"
#include "file/vector/vector_search_state.h"
#include "format/vector_data_segment.h"
#include "retrieval/vector/vector_ranking.h"

namespace zorbet {

// The codec the space names as primary: Integrity `no_codec_message` when
// the row names none, Integrity `missing_message` when the cache lacks it
// (each path words them its own way).
Result<std::shared_ptr<const VectorCodec>> space_primary_codec(const FileEngine& engine,
                                                               const EmbeddingSpaceDesc& space,
                                                               const std::string& no_codec_message,
                                                               const std::string& missing_message)
    REQUIRES_SHARED(engine.engine_lock);

// The collections a query admits: everything when absent, nothing when the
// set is empty.
class AllowedCollections {
 public:
  explicit AllowedCollections(const std::optional<std::set<uint32_t>>& collections);
  bool all() const { return all_; }
  bool none() const { return !all_ && ids_.empty(); }
  bool allows(uint32_t collection_id) const;
  // Whether every one of `collection_ids` is admitted.
  bool admits_all(std::span<const uint32_t> collection_ids) const;

 private:
  bool all_ = true;
  std::vector<uint32_t> ids_;  // ascending
};

// Work done on each run of candidates as soon as it is gathered: on a pool
// thread when the scan is parallel, several runs at once. The runs are
// disjoint and together cover every candidate.
struct CandidateStep {
  void (*run)(const void* context, std::span<ScoredCandidate> candidates) = nullptr;
  const void* context = nullptr;
};

// The sketch candidates of a space: the rows whose collection is allowed,
// the nearest `budget` of them by Hamming distance to `query_sketch`, as
// scored candidates (distance 0 unless `then` scores them) carrying
// position, id, record and (when the space has them) inverse norm, in row
// order. Budget counts allowed rows only. `out`'s capacity is reused. With
// `keys`, each candidate's distance_order_key of the distance `then` gave it
// is written beside it, on the same thread (keys[i] for out[i]): a choice
// among the candidates then reads their keys, not the candidates.
Status scan_sketches(const SpaceVectors& space, std::span<const uint64_t> query_sketch, uint64_t budget,
                     const AllowedCollections& allowed, bool parallel, std::vector<ScoredCandidate>& out,
                     CandidateStep then = {}, std::vector<int32_t>* keys = nullptr);

// Records of committed vectors read back through the segment registry and
// the engine's mapping. Made and used under the engine lock (either mode);
// holds the registry's read lock while alive; parses each segment once.
class CommittedRecords {
 public:
  // `who` names the path in messages: "{who}: file mmap is not initialized",
  // "{who} rerank: segment {} not in registry".
  CommittedRecords(const FileEngine& engine, size_t record_len, std::string who);

  // The stored record of a live vector. A vector the live map does not hold
  // is a bug ("hit must be in active set"); then the messages above, the
  // mapping's and the parser's errors, Integrity "{who} rerank: VectorData
  // segment {} at offset {} is damaged: payload checksum mismatch" for a
  // segment the engine has not hashed yet whose bytes do not match, and the
  // ordinal refusal.
  Result<ByteSpan> record(uint64_t vector_id);

 private:
  const FileEngine& engine_;
  size_t record_len_;
  std::string who_;
  std::shared_lock<SharedMutex> lock_;
  std::map<uint64_t, VectorDataSegment> segments_;
};

}  // namespace zorbet
