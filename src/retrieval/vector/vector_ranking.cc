#include "retrieval/vector/vector_ranking.h"

#include <algorithm>
#include <limits>

#include "base/thread_scratch.h"

namespace zorbet {

namespace {

using CandidateIt = std::vector<ScoredCandidate>::iterator;

bool less_candidate(const ScoredCandidate& a, const ScoredCandidate& b) { return nearer(a, b); }

// Puts the `want` nearest of [first, last) at the front, sorted; the rest
// follow in no order. The choice is made on the distances' order keys
// alone (4 bytes a candidate, not the whole candidate): the key of the
// want-th nearest, then among candidates at that key the nearest by id.
// Ids are unique, so the set, and with the sort the order, is the one
// order by `nearer`.
void front_nearest(CandidateIt first, CandidateIt last, size_t want) {
  const size_t n = static_cast<size_t>(last - first);
  if (want >= n) {
    std::sort(first, last, less_candidate);
    return;
  }
  if (want == 0) return;
  struct Buffers {
    std::vector<int32_t> keys;
    std::vector<uint64_t> ids;
  };
  ThreadScratch<Buffers> buffers;
  std::vector<int32_t>& keys = buffers->keys;
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = distance_order_key(first[i].distance);
  const auto at = keys.begin() + static_cast<std::ptrdiff_t>(want - 1);
  std::nth_element(keys.begin(), at, keys.end());
  const int32_t threshold = *at;
  std::vector<uint64_t>& ids = buffers->ids;
  ids.clear();
  size_t closer = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t k = distance_order_key(first[i].distance);
    closer += k < threshold;
    if (k == threshold) ids.push_back(first[i].vector_id);
  }
  const size_t from_ties = want - closer;  // at least 1, at most ids.size()
  const auto last_id = ids.begin() + static_cast<std::ptrdiff_t>(from_ties - 1);
  std::nth_element(ids.begin(), last_id, ids.end());
  const uint64_t id_cut = *last_id;
  const CandidateIt mid = std::partition(first, last, [&](const ScoredCandidate& c) {
    const int32_t k = distance_order_key(c.distance);
    return k < threshold || (k == threshold && c.vector_id <= id_cut);
  });
  if (static_cast<size_t>(mid - first) != want) {
    // Only repeated ids could get here; the plain selection then decides.
    const CandidateIt cut = first + static_cast<std::ptrdiff_t>(want);
    std::nth_element(first, cut, last, less_candidate);
    std::sort(first, cut, less_candidate);
    return;
  }
  std::sort(first, mid, less_candidate);
}

}  // namespace

void keep_nearest(std::vector<ScoredCandidate>& scored, size_t keep) {
  front_nearest(scored.begin(), scored.end(), keep);
  if (keep < scored.size()) scored.erase(scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end());
}

size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

size_t first_stage_keep(size_t k, Rerank rerank) { return rerank == Rerank::Accurate ? saturating_mul(3, k) : k; }

uint64_t sketch_budget(size_t k, std::optional<uint64_t> candidate_budget, uint64_t live_vectors) {
  const uint64_t wanted =
      candidate_budget ? *candidate_budget : std::max<uint64_t>(saturating_mul(4, k), uint64_t{2048});
  return std::min(std::max<uint64_t>(live_vectors, 1), wanted);
}

std::vector<VectorHit> resolve_nearest(const VectorByIdMap& live, std::vector<ScoredCandidate>& scored, size_t count) {
  std::vector<VectorHit> hits;
  hits.reserve(std::min(count, scored.size()));
  // scored[0, ranked) is sorted and no farther than anything after it.
  size_t ranked = 0, next = 0;
  while (hits.size() < count && next < scored.size()) {
    if (next == ranked) {
      const size_t want = std::min(scored.size() - ranked, count - hits.size());
      front_nearest(scored.begin() + static_cast<std::ptrdiff_t>(ranked), scored.end(), want);
      ranked += want;
    }
    const ScoredCandidate& c = scored[next++];
    auto it = live.find(c.vector_id);
    if (it == live.end()) continue;
    hits.push_back(VectorHit{it->second.vector_id, it->second.frame_id, it->second.collection_id, c.distance});
  }
  return hits;
}

std::vector<VectorHit> resolve_hits(const VectorByIdMap& live, std::span<const ScoredCandidate> ranked, size_t count) {
  std::vector<VectorHit> hits;
  hits.reserve(std::min(count, ranked.size()));
  for (const ScoredCandidate& c : ranked) {
    if (hits.size() >= count) break;
    auto it = live.find(c.vector_id);
    if (it == live.end()) continue;
    hits.push_back(VectorHit{it->second.vector_id, it->second.frame_id, it->second.collection_id, c.distance});
  }
  return hits;
}

}  // namespace zorbet
