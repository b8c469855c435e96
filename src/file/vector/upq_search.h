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
// Both run on the calling thread or, with `parallel`, on the worker pool; the
// rows, scales, codec and prepared query are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "codec/upq/upq_codec.h"
#include "file/vector/vector_ranking.h"

namespace zorbet {

// For each candidate at position p: distance = -(int8 dot of `query` with
// row p) * scales[p], row p being rows[p * dim, p * dim + dim), the dot over
// min(dim, |query|) values. REQUIRES: every position has a row and a scale.
void upq_i8_score(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                  std::span<ScoredCandidate> candidates, bool parallel);

// Sets each candidate's distance to UpqCodec::cosine_distance of its record;
// the error of the first candidate (in list order) that fails.
Status upq_exact_rerank(const UpqCodec& codec, const UpqPreparedQuery& query, std::span<ScoredCandidate> candidates,
                        bool parallel);

}  // namespace zorbet
