#include "retrieval/vector/vector_scoring.h"

#include <algorithm>
#include <limits>

#include "base/prefetch.h"
#include "base/thread_scratch.h"
#include "base/worker_pool.h"
#include "codec/upq/upq_batch_distance.h"
#include "retrieval/vector/vector_distance.h"

namespace zorbet {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Candidates' records lie spread over the file: each is asked for this many
// candidates before it is scored.
constexpr size_t kPrefetchAhead = 16;

void prefetch_record(ByteSpan record) { prefetch_bytes_to_l2(record.data(), record.size()); }

// Whether the candidates' records lie end to end, as one run (brute force
// reads whole segments): such a run streams in by the hardware's own
// prefetch, and asking for each of its lines only costs. Any other list
// (the sketch candidates, whose neighbours often lie side by side in the
// file but in runs the scoring outruns) has every record asked for.
bool one_run_of_records(std::span<const ScoredCandidate> candidates) {
  if (candidates.empty()) return true;
  const ByteSpan first = candidates.front().record;
  const ByteSpan last = candidates.back().record;
  for (const ScoredCandidate& c : candidates) {
    if (c.record.size() != first.size()) return false;
  }
  return last.data() == first.data() + (candidates.size() - 1) * first.size();
}

}  // namespace

Result<FirstStageScorer> FirstStageScorer::prepare(const VectorCodec& codec, std::span<const float> query,
                                                   Metric metric, std::span<const float> rotated) {
  FirstStageScorer s;
  s.codec_ = &codec;
  s.metric_ = metric;
  const QamLloydMaxCodec* qam = codec_as<QamLloydMaxCodec>(codec);
  if (qam != nullptr && qam->amp_bits() == 5 && qam->phase_bits() == 6) {
    ZORBET_ASSIGN_OR_RETURN(const QamSlidingEngine* engine, qam->sliding_engine());
    ZORBET_ASSIGN_OR_RETURN(QamSlidingQuery q,
                            rotated.empty() ? engine->prepare_query(query) : engine->prepare_rotated_query(rotated));
    s.qam_ = qam;
    s.engine_ = engine;
    s.sliding_query_ = std::make_shared<const QamSlidingQuery>(std::move(q));
    s.query_norm_ = l2_norm(query);
    return s;
  }
  ZORBET_ASSIGN_OR_RETURN(s.prepared_, codec.prepare_query(query));
  s.upq_ = codec_as<UpqCodec>(codec);
  s.upq_query_ = prepared_as<UpqPreparedQuery>(*s.prepared_);
  if (s.upq_query_ == nullptr) s.upq_ = nullptr;
  return s;
}

float FirstStageScorer::distance(ByteSpan record, float inv_norm) const {
  if (engine_ == nullptr) {
    Result<float> d = codec_->asymmetric_distance_prepared(*prepared_, record, metric_);
    return d.ok() ? *d : kInf;
  }
  return sliding_distance(record, inv_norm);
}

float FirstStageScorer::sliding_distance(ByteSpan record, float inv_norm) const {
  // The engine prepared the query itself, so only the record needs a check.
  if (record.size() != engine_->record_len()) return kInf;
  if (!(inv_norm > 0.0f)) {
    const float n = engine_->base_norm(record);
    inv_norm = n > 1e-12f ? 1.0f / n : 0.0f;
  }
  if (metric_ == Metric::Cosine) return engine_->distance_unchecked(*sliding_query_, record, inv_norm);
  const float negated_dot = engine_->distance_unchecked(*sliding_query_, record, 1.0f);
  const float base_norm = inv_norm > 0.0f ? 1.0f / inv_norm : 0.0f;
  return qam_metric_distance(-negated_dot, base_norm, query_norm_, metric_, qam_->renormalize_at_decode());
}

void FirstStageScorer::distances(std::span<ScoredCandidate> candidates) const {
  const bool ask = !one_run_of_records(candidates);
  if (upq_ == nullptr) {
    // The first few are asked for together, before the first is scored.
    for (size_t i = 0; ask && i < std::min(kPrefetchAhead, candidates.size()); ++i) {
      prefetch_record(candidates[i].record);
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (ask && i + kPrefetchAhead < candidates.size()) prefetch_record(candidates[i + kPrefetchAhead].record);
      candidates[i].distance = distance(candidates[i].record, candidates[i].inv_norm);
    }
    return;
  }
  constexpr size_t kBlock = 64;
  ByteSpan records[kBlock];
  float out[kBlock];
  for (size_t b = 0; b < candidates.size(); b += kBlock) {
    const size_t n = std::min(kBlock, candidates.size() - b);
    for (size_t i = 0; i < n; ++i) records[i] = candidates[b + i].record;
    for (size_t i = b + n; ask && i < std::min(b + n + kBlock, candidates.size()); ++i) {
      prefetch_record(candidates[i].record);
    }
    upq_prepared_distances(*upq_, *upq_query_, metric_, std::span<const ByteSpan>(records, n), out);
    for (size_t i = 0; i < n; ++i) candidates[b + i].distance = out[i];
  }
}

void score_first_stage(const FirstStageScorer& scorer, std::span<ScoredCandidate> candidates, bool parallel) {
  for_each_range(candidates.size(), parallel,
                 [&](size_t begin, size_t end) { scorer.distances(candidates.subspan(begin, end - begin)); });
}

void qam_rotated_rerank(const QamLloydMaxCodec& codec, const QamPreparedQuery& rotated, Metric metric,
                        std::span<ScoredCandidate> candidates, bool parallel, const VectorByIdMap* live) {
  for_each_range(candidates.size(), parallel, [&](size_t begin, size_t end) {
    // The job's thread keeps its code buffers across queries.
    struct Codes {
      std::vector<uint32_t> amp, phase;
    };
    ThreadScratch<Codes> codes;
    std::vector<uint32_t>& amp = codes->amp;
    std::vector<uint32_t>& phase = codes->phase;
    amp.resize(codec.num_pairs());
    phase.resize(codec.num_pairs());
    // The records were last read by whichever threads gathered them: all of
    // the job's are asked for before the first is decoded.
    for (size_t i = begin; i < end; ++i) prefetch_bytes_to_l2(candidates[i].record.data(), candidates[i].record.size());
    for (size_t i = begin; i < end; ++i) {
      Result<float> d = codec.asymmetric_distance_with_rotated_scratch(rotated.rotated, rotated.norm,
                                                                       candidates[i].record, metric, amp, phase);
      candidates[i].distance = d.ok() ? *d : kInf;
    }
    if (live != nullptr) look_up_live(*live, candidates.subspan(begin, end - begin));
  });
}

Result<float> decoded_distance(const VectorCodec& codec, ByteSpan record, std::span<const float> query, Metric metric) {
  ZORBET_ASSIGN_OR_RETURN(const std::vector<float> decoded, codec.decode_lossy(record));
  return f32_distance(query, decoded, metric);
}

}  // namespace zorbet
