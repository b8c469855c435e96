#include "retrieval/vector/vector_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/pool_process.h"
#include "base/thread_scratch.h"
#include "base/worker_pool.h"
#include "codec/qam_lloyd_max.h"
#include "codec/query_direction.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_codec.h"
#include "file/engine/vector_search_slot.h"
#include "file/vector/vector_search_state.h"
#include "retrieval/vector/upq_bound_prune.h"
#include "retrieval/vector/upq_search.h"
#include "retrieval/vector/vector_distance.h"
#include "retrieval/vector/vector_ranking.h"
#include "retrieval/vector/vector_scoring.h"
#include "retrieval/vector/vector_search_steps.h"
#include "retrieval/vector/vector_search_timing.h"

namespace zorbet {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

bool full_decode_rerank_on(const VectorSearchOptions& options) {
  if (options.full_decode_rerank) return *options.full_decode_rerank;
  return std::getenv("ZORBET_QAM_FULL_RERANK_DECODE") != nullptr;
}

void trace_first_stage(VectorSearchTrace* trace, const std::vector<ScoredCandidate>& kept, size_t count) {
  if (trace == nullptr) return;
  trace->first_stage.clear();
  for (size_t i = 0; i < std::min(count, kept.size()); ++i) trace->first_stage.push_back(kept[i].vector_id);
}

// Re-scores resolved hits with the exact distance of their decoded records,
// read back through the registry; the first failure fails the search. Sorts
// by (distance, id) and keeps `count`.
Status rescore_decoded(const FileEngine& engine, const VectorCodec& codec, const std::string& who,
                       std::span<const float> query, Metric metric, std::vector<VectorHit>& hits, size_t count) {
  CommittedRecords records(engine, codec.record_len(), who);
  for (VectorHit& hit : hits) {
    ZORBET_ASSIGN_OR_RETURN(const ByteSpan record, records.record(hit.vector_id));
    ZORBET_ASSIGN_OR_RETURN(hit.distance, decoded_distance(codec, record, query, metric));
  }
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) { return nearer(a, b); });
  if (hits.size() > count) hits.resize(count);
  return ok_status();
}

}  // namespace

Result<std::vector<VectorHit>> vector_search(const FileEngine& engine, const VectorQuery& query,
                                             const VectorSearchOptions& options) {
  ZORBET_TRY(ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body));
  const EmbeddingSpaceDesc* space = engine.catalog.tables.embedding_spaces.find(query.embedding_space_id);
  if (space == nullptr)
    return Error::format("vector_search: unknown embedding_space_id " + num(query.embedding_space_id));
  if (query.query.size() != space->dim) {
    return Error::format("vector_search: query has " + num(query.query.size()) + " dims but embedding space " +
                         num(space->id) + " expects " + num(space->dim));
  }
  for (size_t i = 0; i < query.query.size(); ++i) {
    if (!std::isfinite(query.query[i])) return Error::format("vector_search: query value " + num(i) + " is not finite");
  }
  if (dtype_is_8bit(space->dtype)) return Error::unsupported("vector_search: f8 distance kernels land in a follow-up");
  // A finite query whose norm overflows single precision ranks as its
  // direction, and so does a Cosine query whose norm nearly vanishes; every
  // other query goes on exactly as given.
  if (std::optional<std::vector<float>> direction = overflow_free_query(query.query, space->metric == Metric::Cosine)) {
    VectorQuery scaled = query;
    scaled.query = std::move(*direction);
    return vector_search(engine, scaled, options);
  }
  ZORBET_TRY(ensure_vector_index_loaded(engine));

  bool sketched = false;
  {
    ReaderLock lock(engine.vector_search.mutex());
    const SpaceVectors* vectors = engine.vector_search.state().space(space->id);
    sketched = vectors != nullptr && vectors->words_per_vector != 0;
  }
  // The sign prefilter is angular: it would lose the long vectors a Dot or
  // L2 ranking wants, so those spaces score every vector.
  if (options.force_brute_force || !sketched || space->metric != Metric::Cosine) {
    return brute_force_vector(engine, *space, query, options);
  }
  if (space->primary_codec_id) {
    auto it = engine.caches.codec_cache.find(*space->primary_codec_id);
    if (it != engine.caches.codec_cache.end() && it->second && codec_as<UpqCodec>(*it->second) != nullptr) {
      return upq_sketch_then_rerank(engine, *space, query, options);
    }
  }
  return sketch_then_rerank(engine, *space, query, options);
}

Result<std::vector<VectorHit>> brute_force_vector(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                  const VectorQuery& query, const VectorSearchOptions& options) {
  ZORBET_TRY(ensure_vector_index_loaded(engine));
  ZORBET_ASSIGN_OR_RETURN(
      const std::shared_ptr<const VectorCodec> codec,
      space_primary_codec(
          engine, space, "brute_force_vector: embedding_space " + num(space.id) + " has no primary_codec_id",
          "brute_force_vector: codec " + num(space.primary_codec_id.value_or(0)) + " missing from cache"));
  const Metric metric = space.metric;
  ZORBET_ASSIGN_OR_RETURN(const FirstStageScorer scorer, FirstStageScorer::prepare(*codec, query.query, metric));
  if (options.trace != nullptr) {
    *options.trace = VectorSearchTrace{};
    options.trace->path = "brute_force";
    options.trace->pooled = worker_pool_usable();
  }
  const VectorByIdMap& live = engine.caches.vector_by_id;

  ReaderLock lock(engine.vector_search.mutex());
  const VectorSearchState& state = engine.vector_search.state();
  const SpaceVectors* vectors = state.space(space.id);

  SearchClock clock;
  // Every vector of the space: the thread keeps the list's storage.
  ThreadScratch<std::vector<ScoredCandidate>> scratch;
  std::vector<ScoredCandidate>& scored = *scratch;
  scored.clear();
  if (vectors != nullptr) {
    auto add = [&](uint32_t position) {
      ScoredCandidate c;
      c.position = position;
      c.vector_id = vectors->vector_ids[position];
      c.record = vectors->record(position);
      c.inv_norm = vectors->has_inv_norms() ? vectors->inv_norms[position] : 0.0f;
      scored.push_back(c);
    };
    if (query.collections) {
      const CollectionIdSet filter(query.collections->begin(), query.collections->end());
      CandidateCursor cursor(vectors);
      while (std::optional<VectorCandidate> c = first_allowed_candidate(cursor, live, &filter)) add(c->position);
    } else {
      scored.reserve(vectors->size());
      for (uint32_t p = 0; p < vectors->size(); ++p) add(p);
    }
  }
  bf_timing_collect(clock.lap(), scored.size());

  const size_t wanted = std::max<size_t>(query.k, 1);
  // Brute force always scores on the pool, but for a forked child's.
  const bool parallel = worker_pool_usable();
  // A UPQ record's exact distance costs a cell look-up a pair; its int8 row
  // rules most records out for far less, and the rest are scored as ever.
  if (vectors != nullptr && scorer.upq_query() != nullptr) {
    const size_t dropped = upq_prune_by_bound(*scorer.upq_query(), metric, *vectors, live,
                                              first_stage_keep(wanted, query.rerank), scored, parallel);
    if (options.trace != nullptr) options.trace->ruled_out = dropped;
  }
  score_first_stage(scorer, scored, parallel);
  bf_timing_score(clock.lap());

  std::vector<VectorHit> hits;
  if (query.rerank == Rerank::Fast) {
    hits = resolve_nearest(live, scored, wanted);
    bf_timing_topk(clock.lap());
    trace_first_stage(options.trace, scored, hits.size());
    return hits;
  }
  keep_nearest(scored, first_stage_keep(wanted, Rerank::Accurate));
  bf_timing_topk(clock.lap());
  trace_first_stage(options.trace, scored, scored.size());
  hits = resolve_hits(live, scored, scored.size());
  ZORBET_TRY(rescore_decoded(engine, *codec, "vector_search", query.query, metric, hits, wanted));
  return hits;
}

Result<std::vector<VectorHit>> sketch_then_rerank(const FileEngine& engine, const EmbeddingSpaceDesc& space,
                                                  const VectorQuery& query, const VectorSearchOptions& options) {
  ZORBET_TRY(ensure_vector_index_loaded(engine));
  ZORBET_ASSIGN_OR_RETURN(
      const std::shared_ptr<const VectorCodec> codec,
      space_primary_codec(
          engine, space, "vector_search: space " + num(space.id) + " has no primary_codec_id",
          "sketch_then_rerank: primary codec " + num(space.primary_codec_id.value_or(0)) + " missing from cache"));
  const Metric metric = space.metric;
  const VectorByIdMap& live = engine.caches.vector_by_id;
  const uint64_t budget = sketch_budget(query.k, query.candidate_budget, live.size());
  const QamLloydMaxCodec* qam = codec_as<QamLloydMaxCodec>(*codec);
  if (qam == nullptr) return Error::integrity("vector_search: space " + num(space.id) + " primary codec is not QAM");

  FanoutSlot slot(options.gate != nullptr ? *options.gate : QueryFanoutGate::global());
  const bool parallel = slot.granted();
  ZORBET_ASSIGN_OR_RETURN(const QamPreparedQuery rotated, qam->prepare_query_rotated(query.query));
  const SignSketch query_sketch = sign_sketch(rotated.rotated);
  ZORBET_ASSIGN_OR_RETURN(const FirstStageScorer scorer,
                          FirstStageScorer::prepare(*codec, query.query, metric, rotated.rotated));
  const AllowedCollections allowed(query.collections);
  if (options.trace != nullptr) {
    *options.trace = VectorSearchTrace{};
    options.trace->path = "qam_sketch";
    options.trace->pooled = parallel;
  }

  ReaderLock lock(engine.vector_search.mutex());
  const SpaceVectors* vectors = engine.vector_search.state().space(space.id);
  if (vectors == nullptr || vectors->words_per_vector == 0) {
    return Error::integrity("vector_search: no sketch index for space " + num(space.id));
  }
  const bool timing = rerank_timing_enabled();
  SearchClock clock;
  ThreadScratch<SketchSearchLists> lists;
  std::vector<ScoredCandidate>& candidates = lists->candidates;
  // Each run of candidates is scored as soon as the scan gathers it, on the
  // thread that gathered it: a distance is the record's alone, whichever
  // thread and run compute it.
  const CandidateStep score{[](const void* context, std::span<ScoredCandidate> run) {
                              static_cast<const FirstStageScorer*>(context)->distances(run);
                            },
                            &scorer};
  ThreadScratch<std::vector<int32_t>> key_scratch;
  std::vector<int32_t>& keys = *key_scratch;
  ZORBET_TRY(scan_sketches(*vectors, query_sketch, budget, allowed, parallel, candidates, score, &keys));
  if (options.trace != nullptr) {
    for (const ScoredCandidate& c : candidates) options.trace->sketch_candidates.push_back(c.vector_id);
  }
  // The scan's time holds the scoring's. Nothing is sorted between: the
  // ranking below depends on the candidates' set alone, not their order.
  const auto build_time = clock.lap();
  const auto sort_time = clock.lap();
  const auto score_time = clock.lap();
  const size_t scored = candidates.size();
  if (query.rerank == Rerank::Fast) {
    // The first ranking is the answer: rank only as far as the hits need.
    std::vector<VectorHit> hits = resolve_nearest(live, candidates, query.k, keys);
    if (timing) rerank_timing_event(scored, build_time, sort_time, score_time, clock.lap(), clock.elapsed());
    trace_first_stage(options.trace, candidates, hits.size());
    return hits;
  }
  // The rerank scores the kept afresh and ranks them by that alone; the
  // trace and the decoding rerank (whose first failure in rank order is the
  // one reported) want them in order.
  const bool decode = full_decode_rerank_on(options);
  std::vector<ScoredCandidate>& kept = lists->kept;
  keep_nearest_into(candidates, first_stage_keep(query.k, Rerank::Accurate), keys,
                    options.trace != nullptr || decode ? KeptOrder::kNearestFirst : KeptOrder::kAny, kept);
  const auto topk_time = clock.lap();
  if (timing) rerank_timing_event(scored, build_time, sort_time, score_time, topk_time, clock.elapsed());
  trace_first_stage(options.trace, kept, kept.size());
  if (decode) {
    std::vector<VectorHit> hits = resolve_hits(live, kept, kept.size());
    ZORBET_TRY(rescore_decoded(engine, *codec, "sketch_then_rerank", query.query, metric, hits, query.k));
    return hits;
  }
  // On the pool, the rerank's jobs look the candidates up too; on one
  // thread, only the hits are looked up.
  qam_rotated_rerank(*qam, rotated, metric, kept, parallel, ranges_on_pool(kept.size(), parallel) ? &live : nullptr);
  return resolve_nearest(live, kept, query.k);
}

}  // namespace zorbet
