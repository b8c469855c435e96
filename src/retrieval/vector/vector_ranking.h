// Ranking of scored candidates, shared by every vector search path: the
// order (distance by the IEEE-754 total order, then vector id ascending),
// the selection of the nearest few, the first-stage width and the
// sign-sketch budget, and the resolution of the winners into hits.
//
// Nothing here allocates by k: every list is bounded by the candidates that
// exist, so a k near the largest machine word costs what a k of the
// candidate count costs.
//
// Pure functions over caller-owned lists; the resolution reads the engine's
// live-vector map, which the caller keeps stable (engine lock held shared).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "file/engine/cache_state.h"
#include "retrieval/vector/vector_query.h"

namespace zorbet {

// One candidate of a search with its distance: its stored record, its place
// in its space's list in the search state, and for 5 + 6 QAM spaces the
// inverse norm of its record the state precomputed (0: none, compute it).
// Once `looked_up`, `entry` is its id's entry in the live-vector map (null:
// the id is no longer live), which the hits are then made from.
struct ScoredCandidate {
  float distance = 0;
  float inv_norm = 0;
  uint32_t position = 0;
  bool looked_up = false;
  uint64_t vector_id = 0;
  ByteSpan record;
  const VectorCatalogEntry* entry = nullptr;
};

// The IEEE-754 total order as a signed key: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN.
inline int32_t distance_order_key(float distance) {
  const int32_t bits = std::bit_cast<int32_t>(distance);
  // Negative values: flip every bit but the sign, so that larger magnitudes
  // sort lower.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Nearer first: distance by the total order, equal distances by vector id.
inline bool nearer(const ScoredCandidate& a, const ScoredCandidate& b) {
  const int32_t ka = distance_order_key(a.distance), kb = distance_order_key(b.distance);
  return ka != kb ? ka < kb : a.vector_id < b.vector_id;
}
inline bool nearer(const VectorHit& a, const VectorHit& b) {
  const int32_t ka = distance_order_key(a.distance), kb = distance_order_key(b.distance);
  return ka != kb ? ka < kb : a.vector_id < b.vector_id;
}

// The key std::nth_element would leave at position `rank` (< keys.size())
// of `keys`, with `keys` left as it is; `hist` and `work` are scratch.
int32_t key_at_rank(std::span<const int32_t> keys, size_t rank, std::vector<uint32_t>& hist,
                    std::vector<int32_t>& work);

// Whether keep_nearest sorts what it keeps: a rerank that scores the kept
// afresh and ranks them by the new distances has no use for their order.
enum class KeptOrder : uint8_t { kNearestFirst, kAny };

// Keeps the min(keep, size) nearest, sorted nearest first (or, with
// KeptOrder::kAny, in no particular order): a partial selection and a sort
// of the kept part only.
// `keys`, when not empty, are the candidates' distance_order_keys (keys[i]
// for scored[i]), which the choice then reads instead of the candidates.
void keep_nearest(std::vector<ScoredCandidate>& scored, size_t keep, std::span<const int32_t> keys = {},
                  KeptOrder order = KeptOrder::kNearestFirst);

// As keep_nearest, into `kept` (its storage reused), leaving `scored` as it
// is.
void keep_nearest_into(std::span<const ScoredCandidate> scored, size_t keep, std::span<const int32_t> keys,
                       KeptOrder order, std::vector<ScoredCandidate>& kept);

// The lists of a sketch search, kept by each thread across its queries: the
// scan's candidates and the first ranking's kept. The kept have a list of
// their own so that the candidates' keeps its length from one query to the
// next (growing it back would write every new slot before the scan does).
struct SketchSearchLists {
  std::vector<ScoredCandidate> candidates;
  std::vector<ScoredCandidate> kept;
};

// a * b, or the largest size_t when that overflows.
size_t saturating_mul(size_t a, size_t b);

// How many candidates the first ranking keeps: 3k under Accurate (saturating),
// else k.
size_t first_stage_keep(size_t k, Rerank rerank);

// The sign-sketch budget: `candidate_budget` when present, else max(4k,
// 2048) with 4k saturating; then min(max(live_vectors, 1), that). A present
// budget of 0 gives 0.
uint64_t sketch_budget(size_t k, std::optional<uint64_t> candidate_budget, uint64_t live_vectors);

// Looks every candidate's id up in the live-vector map (see
// ScoredCandidate::entry): a rerank on the pool does it beside its scoring,
// on many threads, instead of leaving each look-up, a few dependent reads
// that rarely hit the cache, to the thread that makes the hits.
void look_up_live(const VectorByIdMap& live, std::span<ScoredCandidate> candidates);

// Ranks `scored` only as far as needed: the nearest first, by `nearer`,
// dropping ids the live-vector map no longer holds, until `count` hits are
// made or the candidates run out. `scored` is left with its ranked part
// first. `keys`, when given, are the candidates' distance_order_keys
// (keys[i] for scored[i]), which the first round reads instead.
std::vector<VectorHit> resolve_nearest(const VectorByIdMap& live, std::vector<ScoredCandidate>& scored, size_t count,
                                       std::span<const int32_t> keys = {});

// Walks `ranked` in order, drops every candidate whose id the live-vector
// map no longer holds, and turns the others into hits until `count` hits are
// made: a dropped id never takes the place of a hit.
std::vector<VectorHit> resolve_hits(const VectorByIdMap& live, std::span<const ScoredCandidate> ranked, size_t count);

}  // namespace zorbet
