#include "retrieval/vector/vector_ranking.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>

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
    std::vector<int32_t> keys, work;
    std::vector<uint32_t> hist;
    std::vector<uint64_t> ids;
  };
  ThreadScratch<Buffers> buffers;
  std::vector<int32_t>& keys = buffers->keys;
  keys.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = distance_order_key(first[i].distance);
  const int32_t threshold = key_at_rank(keys, want - 1, buffers->hist, buffers->work);
  std::vector<uint64_t>& ids = buffers->ids;
  ids.clear();
  size_t closer = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t k = keys[i];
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

// Fresh distances make a comparison selection mispredict about every other
// branch; counting the keys into buckets over their range takes no branch a
// key, and only the bucket holding the rank is searched further (by buckets
// again while it is large).
int32_t key_at_rank(std::span<const int32_t> keys, size_t rank, std::vector<uint32_t>& hist,
                    std::vector<int32_t>& work) {
  constexpr size_t kSmall = 256;  // below this, the comparison selection is as quick
  constexpr int kBucketBits = 10;
  // The keys as unsigned numbers in the same order.
  auto unsigned_key = [](int32_t k) { return static_cast<uint32_t>(k) ^ 0x80000000u; };
  std::span<const int32_t> from = keys;
  for (;;) {
    const size_t n = from.size();
    if (n <= kSmall) {
      if (from.data() != work.data()) work.assign(from.begin(), from.end());
      const auto at = work.begin() + static_cast<std::ptrdiff_t>(rank);
      std::nth_element(work.begin(), at, work.begin() + static_cast<std::ptrdiff_t>(n));
      return *at;
    }
    uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
    for (const int32_t k : from) {
      lo = std::min(lo, unsigned_key(k));
      hi = std::max(hi, unsigned_key(k));
    }
    if (lo == hi) return from[0];
    const int width = std::bit_width(hi - lo);
    const int shift = width > kBucketBits ? width - kBucketBits : 0;
    const uint32_t last = (hi - lo) >> shift;
    hist.assign(size_t{last} + 1, 0);
    for (const int32_t k : from) ++hist[(unsigned_key(k) - lo) >> shift];
    size_t below = 0;
    uint32_t b = 0;
    while (below + hist[b] <= rank) below += hist[b++];
    // The bucket's keys, written in place when `from` is `work` already:
    // the write never passes the read. The least and the greatest key lie
    // in different buckets, so each round leaves fewer keys.
    const size_t in_bucket = hist[b];
    if (from.data() != work.data()) work.resize(std::max(work.size(), in_bucket));
    size_t w = 0;
    for (size_t i = 0; i < n && w < in_bucket; ++i) {
      const int32_t k = from[i];
      work[w] = k;
      w += ((unsigned_key(k) - lo) >> shift) == b;
    }
    from = std::span<const int32_t>(work.data(), in_bucket);
    rank -= below;
  }
}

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
