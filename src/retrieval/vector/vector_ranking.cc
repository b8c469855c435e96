#include "retrieval/vector/vector_ranking.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace zorbet {

int32_t distance_order_key(float distance) {
  const int32_t bits = std::bit_cast<int32_t>(distance);
  // Negative values: flip every bit but the sign, so that larger magnitudes
  // sort lower.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

void keep_nearest(std::vector<ScoredCandidate>& scored, size_t keep) {
  auto less = [](const ScoredCandidate& a, const ScoredCandidate& b) { return nearer(a, b); };
  if (keep < scored.size()) {
    const auto cut = scored.begin() + static_cast<std::ptrdiff_t>(keep);
    std::nth_element(scored.begin(), cut, scored.end(), less);
    scored.erase(cut, scored.end());
  }
  std::sort(scored.begin(), scored.end(), less);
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
  auto less = [](const ScoredCandidate& a, const ScoredCandidate& b) { return nearer(a, b); };
  std::vector<VectorHit> hits;
  hits.reserve(std::min(count, scored.size()));
  // scored[0, ranked) is sorted and no farther than anything after it.
  size_t ranked = 0, next = 0;
  while (hits.size() < count && next < scored.size()) {
    if (next == ranked) {
      const size_t want = std::min(scored.size() - ranked, count - hits.size());
      const auto first = scored.begin() + static_cast<std::ptrdiff_t>(ranked);
      const auto cut = first + static_cast<std::ptrdiff_t>(want);
      if (cut != scored.end()) std::nth_element(first, cut, scored.end(), less);
      std::sort(first, cut, less);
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
