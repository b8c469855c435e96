// The UPQ scoring of vector search: an int8 scan of the candidates' rows
// (the int8 forms the search state keeps of every UPQ record), then, under
// Accurate, the exact cosine of the UPQ records.
//
// The int8 scan ranks by -<q8, row> * row scale: the negated inner product of
// the query with the unit-normalised record, on a per-query scale that only
// orders. The exact rerank ranks by the codec's cosine distance; unlike the
// QAM reranks its first failure fails the search, since a UPQ record that
// does not decode is damage, not a near miss.
//
// `upq_sketch_then_rerank` is the path of vector_search (vector_search.h) for
// Cosine spaces whose primary codec is a UpqCodec: the sign-sketch prefilter
// with the collection filter inside it, the int8 scan of the candidates'
// rows, and under Accurate the exact rerank of the best 3k. Doubling the
// query changes neither hits nor distances.
//
// The cores run on the calling thread or, with `parallel`, on the worker pool; the
// rows, scales, codec and prepared query are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "codec/upq/upq_codec.h"
#include "file/engine/file_engine.h"
#include "retrieval/vector/vector_query.h"
#include "retrieval/vector/vector_ranking.h"
#include "retrieval/vector/vector_search.h"

namespace zorbet {

// For each candidate at position p: distance = -(int8 dot of `query` with
// row p) * scales[p], row p being rows[p * dim, p * dim + dim), the dot over
// min(dim, |query|) values. REQUIRES: every position has a row and a scale.
void upq_i8_score(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                  std::span<ScoredCandidate> candidates, bool parallel);

// Sets each candidate's distance to UpqCodec::cosine_distance of its record;
// the error of the first candidate (in list order) that fails. With `live`,
// each job then looks its candidates up in it (look_up_live).
Status upq_exact_rerank(const UpqCodec& codec, const UpqPreparedQuery& query, std::span<ScoredCandidate> candidates,
                        bool parallel, const VectorByIdMap* live = nullptr);

// The path. Integrity "vector_search: space {} has no primary_codec_id",
// "upq_sketch_then_rerank: primary codec {} missing from cache",
// "upq_sketch_then_rerank: space {} primary codec is not UPQ",
// "vector_search: no sketch index for space {}", "vector_search: no UPQ i8
// cache for space {}", "vector_search: no UPQ dequant cache for space {}";
// the query's preparation errors; under Accurate the first record error.
// REQUIRES: the engine lock (either mode) and a loaded search state.
Result<std::vector<VectorHit>> upq_sketch_then_rerank(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                      const VectorQuery& query, const VectorSearchOptions& options = {})
    REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
