#include "retrieval/vector/upq_search.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/prefetch.h"
#include "base/thread_scratch.h"
#include "base/worker_pool.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_batch_distance.h"
#include "codec/upq/upq_int8.h"
#include "file/vector/vector_search_state.h"
#include "retrieval/vector/vector_scoring.h"
#include "retrieval/vector/vector_search_steps.h"

namespace zorbet {

void upq_i8_score(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                  std::span<ScoredCandidate> candidates, bool parallel) {
  const size_t n = std::min(dim, query.size());
  // The rows lie spread over the whole int8 table: each is asked for this
  // many candidates before it is read.
  constexpr size_t kAhead = 16;
  for_each_range(candidates.size(), parallel, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) {
        prefetch_bytes(rows + candidates[i + kAhead].position * dim, n);
        prefetch_bytes(scales + candidates[i + kAhead].position, 1);
      }
      const size_t p = candidates[i].position;
      const int32_t dot = upq_int8_dot(query.data(), rows + p * dim, n);
      candidates[i].distance = -static_cast<float>(dot) * scales[p];
    }
  });
}

Status upq_exact_rerank(const UpqCodec& codec, const UpqPreparedQuery& query, std::span<ScoredCandidate> candidates,
                        bool parallel, const VectorByIdMap* live) {
  // The failing candidate nearest the front wins, whatever job found it.
  std::mutex mu;
  size_t first_failed = candidates.size();
  std::optional<Error> first_error;
  std::atomic<size_t> stop_after{candidates.size()};
  for_each_range(candidates.size(), parallel, [&](size_t begin, size_t end) {
    // Records side by side in SIMD lanes, the same bits as one at a time;
    // +inf there is a record that failed (or a distance that is +inf), which
    // the one-record path settles with its error.
    constexpr size_t kBlock = 64;
    ByteSpan records[kBlock];
    float batch[kBlock];
    // The records lie spread over the file: the first block's are asked for
    // together, and each next block's while one is scored. Into L2: a block
    // is hundreds of lines, far more misses than L1 keeps outstanding.
    auto ask = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) prefetch_bytes_to_l2(candidates[i].record.data(), candidates[i].record.size());
    };
    ask(begin, std::min(begin + kBlock, end));
    for (size_t b = begin; b < end; b += kBlock) {
      const size_t n = std::min(kBlock, end - b);
      for (size_t i = 0; i < n; ++i) records[i] = candidates[b + i].record;
      ask(b + n, std::min(b + n + kBlock, end));
      upq_prepared_distances(codec, query, Metric::Cosine, std::span<const ByteSpan>(records, n), batch);
      for (size_t i = 0; i < n; ++i) candidates[b + i].distance = batch[i];
    }
    for (size_t i = begin; i < end && i < stop_after.load(std::memory_order_relaxed); ++i) {
      if (candidates[i].distance != std::numeric_limits<float>::infinity()) continue;
      Result<float> d = codec.cosine_distance(candidates[i].record, query);
      if (d.ok()) {
        candidates[i].distance = *d;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (i < first_failed) {
        first_failed = i;
        first_error = std::move(d).error();
        stop_after.store(i, std::memory_order_relaxed);
      }
      return;
    }
    if (live != nullptr) look_up_live(*live, candidates.subspan(begin, end - begin));
  });
  if (first_error) return *first_error;
  return ok_status();
}

Result<std::vector<VectorHit>> upq_sketch_then_rerank(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                      const VectorQuery& query, const VectorSearchOptions& options) {
  const std::string id = std::to_string(space.id);
  ZORBET_ASSIGN_OR_RETURN(
      const std::shared_ptr<const VectorCodec> codec,
      space_primary_codec(engine, space, "vector_search: space " + id + " has no primary_codec_id",
                          "upq_sketch_then_rerank: primary codec " +
                              std::to_string(space.primary_codec_id.value_or(0)) + " missing from cache"));
  const UpqCodec* upq = codec_as<UpqCodec>(*codec);
  if (upq == nullptr) return Error::integrity("upq_sketch_then_rerank: space " + id + " primary codec is not UPQ");
  const VectorByIdMap& live = engine.caches.vector_by_id;
  const uint64_t budget = sketch_budget(query.k, query.candidate_budget, live.size());

  FanoutSlot slot(options.gate != nullptr ? *options.gate : QueryFanoutGate::global());
  const bool parallel = slot.granted();
  ZORBET_ASSIGN_OR_RETURN(const UpqPreparedQuery prepared, upq->prepare_query_rotated(query.query));
  const SignSketch query_sketch = sign_sketch(prepared.rotated());
  const AllowedCollections allowed(query.collections);
  if (options.trace != nullptr) {
    *options.trace = VectorSearchTrace{};
    options.trace->path = "upq_sketch";
    options.trace->pooled = parallel;
  }

  ReaderLock lock(engine.vector_search.mutex());
  const SpaceVectors* vectors = engine.vector_search.state().space(space.id);
  if (vectors == nullptr || vectors->words_per_vector == 0) {
    return Error::integrity("vector_search: no sketch index for space " + id);
  }
  const size_t width = vectors->upq_row_width;
  if (!vectors->has_upq_rows() || vectors->upq_rows.size() != vectors->size() * width) {
    return Error::integrity("vector_search: no UPQ i8 cache for space " + id);
  }
  if (vectors->upq_scales.size() != vectors->size()) {
    return Error::integrity("vector_search: no UPQ dequant cache for space " + id);
  }
  std::vector<int8_t> query_i8(upq->dim());
  quantize_query_i8(prepared.rotated(), query_i8);

  // Each run of candidates is scored on the int8 rows as soon as the scan
  // gathers it, on the thread that gathered it; the scan gives them in row
  // order, the order the rows are read in.
  struct I8Score {
    std::span<const int8_t> query;
    const int8_t* rows;
    size_t width;
    const float* scales;
  };
  const I8Score i8{query_i8, vectors->upq_rows.data(), width, vectors->upq_scales.data()};
  const CandidateStep score{[](const void* context, std::span<ScoredCandidate> run) {
                              const auto* s = static_cast<const I8Score*>(context);
                              upq_i8_score(s->query, s->rows, s->width, s->scales, run, /*parallel=*/false);
                            },
                            &i8};
  ThreadScratch<SketchSearchLists> lists;
  std::vector<ScoredCandidate>& candidates = lists->candidates;
  ThreadScratch<std::vector<int32_t>> key_scratch;
  std::vector<int32_t>& keys = *key_scratch;
  ZORBET_TRY(scan_sketches(*vectors, query_sketch, budget, allowed, parallel, candidates, score, &keys));
  if (options.trace != nullptr) {
    for (const ScoredCandidate& c : candidates) options.trace->sketch_candidates.push_back(c.vector_id);
  }

  if (query.rerank == Rerank::Fast) {
    std::vector<VectorHit> hits = resolve_nearest(live, candidates, query.k, keys);
    if (options.trace != nullptr) {
      for (size_t i = 0; i < hits.size(); ++i) options.trace->first_stage.push_back(candidates[i].vector_id);
    }
    return hits;
  }
  // The exact rerank ranks the kept afresh; only the trace wants them in
  // their first order.
  std::vector<ScoredCandidate>& kept = lists->kept;
  keep_nearest_into(candidates, first_stage_keep(query.k, Rerank::Accurate), keys,
                    options.trace != nullptr ? KeptOrder::kNearestFirst : KeptOrder::kAny, kept);
  if (options.trace != nullptr) {
    for (const ScoredCandidate& c : kept) options.trace->first_stage.push_back(c.vector_id);
  }
  // On the pool, the rerank's jobs look the candidates up too; on one
  // thread, only the hits are looked up.
  ZORBET_TRY(upq_exact_rerank(*upq, prepared, kept, parallel, ranges_on_pool(kept.size(), parallel) ? &live : nullptr));
  return resolve_nearest(live, kept, query.k);
}

}  // namespace zorbet
