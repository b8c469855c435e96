/*
 * select gathers hits from an arena pass and sorts them with one comparator. When the limit is
 * below the touched count, it keeps a bounded heap filtered by `keep`. Otherwise it takes every
 * nonzero score. top_k pairs a bit-pattern comparison with a positive-only filter, and top_k_f32
 * pairs float comparison with a nonzero filter. sort_hits reorders an arbitrary hit list with
 * float comparison.
 */
#include "retrieval/top_k.h"

#include <algorithm>
#include <bit>

namespace zorbet {

namespace {

// For non-negative floats the bit patterns order like the values.
struct BitsBetter {
  bool operator()(const TextHit& a, const TextHit& b) const {
    const uint32_t sa = std::bit_cast<uint32_t>(a.score);
    const uint32_t sb = std::bit_cast<uint32_t>(b.score);
    // Comparing the raw bits is one integer compare per pair, and it orders even values that float
    // comparison leaves unordered.
    if (sa != sb) return sa > sb;
    return a.ordinal < b.ordinal;
  }
};

// Unordered scores count as equal, so the ordinal decides.
struct FloatBetter {
  bool operator()(const TextHit& a, const TextHit& b) const {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.ordinal < b.ordinal;
  }
};

template <class Better>
void sort_by(std::vector<TextHit>& hits, Better better) {
  // Up to 20 hits use insertion sort and larger lists use std::sort; with a strict comparator both
  // give the same order.
  if (hits.size() <= 20) {
    for (size_t i = 1; i < hits.size(); ++i) {
      TextHit h = hits[i];
      size_t j = i;
      for (; j > 0 && better(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
      hits[j] = h;
    }
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
}

template <class Better, class Keep>
std::vector<TextHit> select(std::span<const uint32_t> touched, std::span<const float> scores,
                            std::optional<uint64_t> limit, Keep keep_in_heap) {
  std::vector<TextHit> hits;
  // A zero limit or an empty touched list returns nothing. With no limit, an empty list also comes
  // back empty through the else path.
  if (limit && (*limit == 0 || touched.empty())) return hits;
  Better better;
  if (limit && *limit < touched.size()) {
    const size_t k = static_cast<size_t>(*limit);
    hits.reserve(k);
    // std heap with `better` as the less-than keeps the worst hit at the root.
    for (uint32_t d : touched) {
      const float s = scores[d];
      if (!keep_in_heap(s)) continue;
      const TextHit h{d, s};
      if (hits.size() < k) {
        hits.push_back(h);
        std::push_heap(hits.begin(), hits.end(), better);
      } else if (better(h, hits.front())) {
        std::pop_heap(hits.begin(), hits.end(), better);
        hits.back() = h;
        std::push_heap(hits.begin(), hits.end(), better);
      }
    }
  } else {
    hits.reserve(touched.size());
    for (uint32_t d : touched) {
      // This path ignores `keep` and drops only exact zeros, so here top_k also keeps negative
      // scores.
      if (scores[d] != 0.0f) hits.push_back({d, scores[d]});
    }
  }
  sort_by(hits, better);
  return hits;
}

}  // namespace

std::vector<TextHit> top_k(std::span<const uint32_t> touched, std::span<const float> scores,
                           std::optional<uint64_t> limit) {
  return select<BitsBetter>(touched, scores, limit, [](float s) { return s > 0.0f; });
}

std::vector<TextHit> top_k_f32(std::span<const uint32_t> touched, std::span<const float> scores,
                               std::optional<uint64_t> limit) {
  return select<FloatBetter>(touched, scores, limit, [](float s) { return s != 0.0f; });
}

void sort_hits(std::vector<TextHit>& hits) { sort_by(hits, FloatBetter{}); }

}  // namespace zorbet
