// The scoring cores of vector search, apart from the search state so that
// each can be run over a handful of hand-made records:
//   - FirstStageScorer: the compressed-domain distance of one record, as
//     brute force and the first rerank of the QAM path compute it;
//   - score_first_stage: that distance for every candidate;
//   - qam_rotated_rerank: the Accurate rerank of the QAM path, the codec's
//     float distance with code scratch buffers per job;
//   - decoded_distance: decode, then the exact f32 distance.
// A distance that fails makes the candidate +inf (it sorts last); none of
// these fails a search.
//
// Each runs on the calling thread, or with `parallel` over the process-wide
// worker pool (oneTBB), every job writing only its own candidates and owning
// its scratch. The codec and the prepared queries are shared read-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "codec/qam_lloyd_max.h"
#include "codec/qam_sliding.h"
#include "codec/upq/upq_codec.h"
#include "codec/vector_codec.h"
#include "format/vector_records.h"
#include "retrieval/vector/vector_ranking.h"

namespace zorbet {

// Candidates a job scores at most, and at least when the pool shares them
// out: the most pays for the task; the least splits the few hundred an
// Accurate rerank holds over every core, each job still far longer than its
// dispatch.
inline constexpr size_t kScoreGrain = 256;
inline constexpr size_t kMinScoreGrain = 16;

// The candidates a job of a pool of `threads` takes out of `n`: about two
// jobs a thread, within [kMinScoreGrain, kScoreGrain].
inline size_t score_grain(size_t n, size_t threads) {
  const size_t per_job = (n + 2 * threads - 1) / (2 * threads);
  return std::clamp(per_job, kMinScoreGrain, kScoreGrain);
}

// Whether for_each_range(n, parallel, ...) runs on the worker pool.
inline bool ranges_on_pool(size_t n, bool parallel) {
  const size_t threads = parallel ? pool::concurrency() : 1;
  return threads > 1 && n > score_grain(n, threads);
}

// Runs body(begin, end) over [0, n): on the calling thread as one range, or
// with `parallel` as chunks on the worker pool (score_grain), cut up front
// (candidates cost alike).
template <class Body>
void for_each_range(size_t n, bool parallel, const Body& body) {
  if (n == 0) return;
  if (!ranges_on_pool(n, parallel)) {
    body(size_t{0}, n);
    return;
  }
  pool::parallel_for_even(0, n, score_grain(n, pool::concurrency()), body);
}

// The first-stage distance of records of one codec for one query.
//   5 + 6 QAM codec: the sliding engine, which estimates -<q, b / |b|>. For a
//     Cosine space that estimate is the distance. For Dot and L2 the engine's
//     inner product (its distance at inverse norm 1, negated) goes into the
//     codec's own float formula with |b| from the candidate's inverse norm
//     (qam_metric_distance), so that lengths count.
//   any other codec: its prepared distance with the metric.
class FirstStageScorer {
 public:
  // The query's preparation errors are returned (a wrong length, a non-finite
  // value).
  // `rotated`, when given, is the query already rotated by the codec
  // (QamLloydMaxCodec::prepare_query_rotated), which the sliding engine then
  // takes as it is instead of rotating the query again.
  static Result<FirstStageScorer> prepare(const VectorCodec& codec, std::span<const float> query, Metric metric,
                                          std::span<const float> rotated = {});

  // The distance of one record; +inf when it cannot be computed. `inv_norm`
  // is the record's inverse base norm for the sliding engine, 0 when unknown.
  float distance(ByteSpan record, float inv_norm) const;
  // distance() of every candidate; a UPQ codec's in blocks, its records side
  // by side in SIMD lanes (codec/upq/upq_batch_distance.h), same bits.
  void distances(std::span<ScoredCandidate> candidates) const;
  bool sliding() const { return engine_ != nullptr; }
  // The UPQ codec's prepared query, or null for any other codec.
  const UpqPreparedQuery* upq_query() const { return upq_query_; }

 private:
  // distance() through the sliding engine.
  float sliding_distance(ByteSpan record, float inv_norm) const;

  const VectorCodec* codec_ = nullptr;
  Metric metric_ = Metric::Cosine;
  // Sliding engine only.
  const QamLloydMaxCodec* qam_ = nullptr;
  const QamSlidingEngine* engine_ = nullptr;
  std::shared_ptr<const QamSlidingQuery> sliding_query_;
  float query_norm_ = 0;
  // Every other codec; a UPQ codec's prepared query too.
  std::shared_ptr<const PreparedQuery> prepared_;
  const UpqCodec* upq_ = nullptr;
  const UpqPreparedQuery* upq_query_ = nullptr;
};

// Sets every candidate's distance with the scorer.
void score_first_stage(const FirstStageScorer& scorer, std::span<ScoredCandidate> candidates, bool parallel);

// Sets every candidate's distance to the codec's float distance of the
// rotated query for `metric`; one pair of code buffers per job. With `live`,
// each job then looks its candidates up in it (look_up_live).
void qam_rotated_rerank(const QamLloydMaxCodec& codec, const QamPreparedQuery& rotated, Metric metric,
                        std::span<ScoredCandidate> candidates, bool parallel, const VectorByIdMap* live = nullptr);

// f32_distance(query, decode_lossy(record), metric); the decode's error.
Result<float> decoded_distance(const VectorCodec& codec, ByteSpan record, std::span<const float> query, Metric metric);

}  // namespace zorbet
