// Vector search: up to k committed vectors of one embedding space nearest to
// a query, each with its frame, collection and distance.
//
// Three paths:
//   - brute force: every live vector of the space scored with the codec's
//     compressed-domain distance for the space's metric; under Accurate the
//     best 3k are decoded and re-scored exactly;
//   - the QAM sketch path (sketch_then_rerank): a sign-sketch prefilter keeps
//     a budget of candidates, the codec's distance ranks them, Accurate
//     re-scores the best 3k with the float distance (or, under
//     ZORBET_QAM_FULL_RERANK_DECODE, with the exact distance of the decoded
//     vector);
//   - the UPQ sketch path (upq_search.h): the prefilter, an int8 scan, and
//     under Accurate the exact cosine of the records.
// The sketch paths are angular: only Cosine spaces take them. Dot and L2
// spaces, and spaces the state has no sketches for, go to brute force, where
// every distance follows the metric.
//
// Every path ranks by (distance in the IEEE-754 total order, vector id) and
// filters collections before it counts candidates. Searches read the last
// commit through the engine's vector search state: vectors staged since are
// not seen, and do not block a search.
//
// Threading: the caller holds the engine lock shared for the whole search;
// the paths take the search state's slot lock shared and, for the decoding
// reranks, the segment registry's. Brute force always scores on the worker
// pool; the sketch paths use it only when they get a slot of the query
// fan-out gate, and otherwise run on the calling thread without waiting.
// Any number of searches may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "file/engine/file_engine.h"
#include "retrieval/vector/query_fanout_gate.h"
#include "retrieval/vector/vector_query.h"

namespace zorbet {

// What a test or a benchmark may see or force beyond the query.
struct VectorSearchTrace {
  // The sketch candidates after the scan (allowed collections only), in row
  // order; empty on brute force.
  std::vector<uint64_t> sketch_candidates;
  // The ids the first ranking kept, nearest first.
  std::vector<uint64_t> first_stage;
  // "brute_force", "qam_sketch" or "upq_sketch".
  const char* path = "";
  // Whether the search scored on the worker pool.
  bool pooled = false;
  // Brute force: the records its bounds ruled out before scoring.
  size_t ruled_out = 0;
};

struct VectorSearchOptions {
  // The gate the sketch paths ask for a slot; null: the process-wide one.
  QueryFanoutGate* gate = nullptr;
  // Takes brute force whatever the space.
  bool force_brute_force = false;
  // Overrides ZORBET_QAM_FULL_RERANK_DECODE when set.
  std::optional<bool> full_decode_rerank;
  // Filled when not null.
  VectorSearchTrace* trace = nullptr;
};

// The entry. Checks, in order: the segment registry loads (its error);
// Format "vector_search: unknown embedding_space_id {}"; Format
// "vector_search: query has {} dims but embedding space {} expects {}";
// Format "vector_search: query value {} is not finite" (its index);
// Unsupported "vector_search: f8 distance kernels land in a follow-up"; the
// search state loads (its error). Then the path's own.
// REQUIRES: the engine lock, shared or exclusive.
Result<std::vector<VectorHit>> vector_search(const FileEngine& engine, const VectorQuery& query,
                                             const VectorSearchOptions& options = {})
    REQUIRES_SHARED(engine.engine_lock);

// The exact path. Integrity "brute_force_vector: embedding_space {} has no
// primary_codec_id", "brute_force_vector: codec {} missing from cache"; the
// query's preparation errors; under Accurate Integrity "vector_search: file
// mmap is not initialized", "vector_search rerank: segment {} not in
// registry", the mapping's, the parser's and the decode's errors. At least
// one hit is wanted (k = 0 counts as 1).
Result<std::vector<VectorHit>> brute_force_vector(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                  const VectorQuery& query, const VectorSearchOptions& options = {})
    REQUIRES_SHARED(engine.engine_lock);

// The QAM sketch path. Integrity "vector_search: space {} has no
// primary_codec_id", "sketch_then_rerank: primary codec {} missing from
// cache", "vector_search: space {} primary codec is not QAM", "vector_search:
// no sketch index for space {}"; the query's preparation errors; under the
// full-decode rerank Integrity "sketch_then_rerank: file mmap is not
// initialized", "sketch_then_rerank rerank: segment {} not in registry" and
// the read and decode errors of the first hit that fails.
Result<std::vector<VectorHit>> sketch_then_rerank(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                  const VectorQuery& query, const VectorSearchOptions& options = {})
    REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
