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

// An order key as an unsigned number in the same order.
uint32_t unsigned_key(int32_t key) { return static_cast<uint32_t>(key) ^ 0x80000000u; }

struct RankingBuffers {
  std::vector<int32_t> keys, work;
  std::vector<uint32_t> hist;
  std::vector<uint64_t> ids, pairs, pairs_out;
  std::vector<ScoredCandidate> moved;
};

// Sorts [first, last) by `nearer`. A comparison sort of fresh distances
// mispredicts about every other branch; this sorts (key, place) pairs by
// the key a byte at a time, stably, so that equal keys keep their places,
// then puts each run of equal keys in id order. Long lists (a brute force
// asked for more than it holds) sort in place, without scratch as long as
// themselves.
void sort_nearest(CandidateIt first, CandidateIt last, RankingBuffers& b) {
  constexpr size_t kMostByKeyBytes = 8192;
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return;
  if (n > kMostByKeyBytes) {
    std::sort(first, last, less_candidate);
    return;
  }
  std::vector<uint64_t>& pairs = b.pairs;
  std::vector<uint64_t>& out = b.pairs_out;
  pairs.resize(n);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) pairs[i] = uint64_t{unsigned_key(distance_order_key(first[i].distance))} << 32 | i;
  for (int shift = 32; shift < 64; shift += 8) {
    uint32_t count[256] = {};
    for (const uint64_t p : pairs) ++count[(p >> shift) & 0xFF];
    if (count[(pairs[0] >> shift) & 0xFF] == n) continue;  // one digit: nothing moves
    uint32_t at = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = at;
      at += here;
    }
    for (const uint64_t p : pairs) out[count[(p >> shift) & 0xFF]++] = p;
    pairs.swap(out);
  }
  std::vector<ScoredCandidate>& moved = b.moved;
  moved.resize(n);
  for (size_t i = 0; i < n; ++i) moved[i] = first[static_cast<std::ptrdiff_t>(pairs[i] & 0xFFFFFFFFu)];
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && pairs[j] >> 32 == pairs[i] >> 32) ++j;
    if (j - i > 1)
      std::sort(moved.begin() + static_cast<std::ptrdiff_t>(i), moved.begin() + static_cast<std::ptrdiff_t>(j),
                less_candidate);
    i = j;
  }
  std::copy(moved.begin(), moved.end(), first);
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

namespace {

// The places of the `want` nearest of `scored` (0 < want < size), read from
// `keys` (keys[i] for scored[i]; computed into b.keys when not this list's),
// into b.pairs[0, want): those under the key at rank want - 1 in ascending
// order, then those at it of least id. One pass lists the former with no
// branch a candidate and sets the ties aside (few: a candidate's id is read
// only there). Found on the keys alone (4 bytes a candidate, not the whole
// candidate).
std::span<const uint64_t> nearest_places(std::span<const ScoredCandidate> scored, size_t want,
                                         std::span<const int32_t> keys, RankingBuffers& b) {
  const size_t n = scored.size();
  if (keys.size() != n) {
    b.keys.resize(n);
    for (size_t i = 0; i < n; ++i) b.keys[i] = distance_order_key(scored[i].distance);
    keys = b.keys;
  }
  const int32_t threshold = key_at_rank(keys, want - 1, b.hist, b.work);
  std::vector<uint64_t>& places = b.pairs;
  std::vector<uint64_t>& tie_places = b.pairs_out;
  std::vector<uint64_t>& tie_ids = b.ids;
  places.resize(n);
  tie_places.clear();
  tie_ids.clear();
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    places[w] = i;
    w += keys[i] < threshold;
    if (keys[i] == threshold) {
      tie_places.push_back(i);
      tie_ids.push_back(scored[i].vector_id);
    }
  }
  // Of the ties (at least want - w of them), those of least id, up to
  // `want`: the id of the last one taken marks them.
  const auto last_tie = tie_ids.begin() + static_cast<std::ptrdiff_t>(want - w - 1);
  std::nth_element(tie_ids.begin(), last_tie, tie_ids.end());
  const uint64_t last_id = *last_tie;
  for (size_t j = 0; j < tie_places.size() && w < want; ++j) {
    if (scored[tie_places[j]].vector_id <= last_id) places[w++] = tie_places[j];
  }
  return std::span<const uint64_t>(places.data(), want);
}

// Puts the `want` nearest of [first, last) at the front, sorted; the rest
// follow in no order. `keys`, when given, are theirs (keys[i] for first[i]).
// The chosen are swapped to the front in ascending order of place, so that
// none is moved before its turn.
void front_nearest(CandidateIt first, CandidateIt last, size_t want, std::span<const int32_t> keys = {}) {
  ThreadScratch<RankingBuffers> buffers;
  const size_t n = static_cast<size_t>(last - first);
  if (want >= n) {
    sort_nearest(first, last, *buffers);
    return;
  }
  if (want == 0) return;
  const std::span<const uint64_t> chosen =
      nearest_places(std::span<const ScoredCandidate>(&*first, n), want, keys, *buffers);
  std::vector<uint64_t>& order = buffers->pairs;  // chosen's storage
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(chosen.size()));
  for (size_t j = 0; j < want; ++j)
    std::swap(first[static_cast<std::ptrdiff_t>(j)], first[static_cast<std::ptrdiff_t>(order[j])]);
  sort_nearest(first, first + static_cast<std::ptrdiff_t>(want), *buffers);
}

// The `keep` nearest of `scored` (0 < keep < size) copied into `kept`, in
// no order.
void copy_nearest(std::span<const ScoredCandidate> scored, size_t keep, std::span<const int32_t> keys,
                  RankingBuffers& b, std::vector<ScoredCandidate>& kept) {
  const std::span<const uint64_t> places = nearest_places(scored, keep, keys, b);
  kept.resize(keep);
  for (size_t j = 0; j < keep; ++j) kept[j] = scored[places[j]];
}

}  // namespace

void keep_nearest(std::vector<ScoredCandidate>& scored, size_t keep, std::span<const int32_t> given_keys,
                  KeptOrder order) {
  const size_t n = scored.size();
  if (keep == 0 || keep >= n) {
    if (order == KeptOrder::kNearestFirst) front_nearest(scored.begin(), scored.end(), keep);
    scored.resize(std::min(keep, n));
    return;
  }
  // The rest is dropped: the kept are listed and copied to the front,
  // instead of partitioned.
  ThreadScratch<RankingBuffers> buffers;
  RankingBuffers& b = *buffers;
  copy_nearest(scored, keep, given_keys, b, b.moved);
  std::copy(b.moved.begin(), b.moved.end(), scored.begin());
  scored.resize(keep);
  if (order == KeptOrder::kNearestFirst) sort_nearest(scored.begin(), scored.end(), b);
}

void keep_nearest_into(std::span<const ScoredCandidate> scored, size_t keep, std::span<const int32_t> keys,
                       KeptOrder order, std::vector<ScoredCandidate>& kept) {
  const size_t n = scored.size();
  ThreadScratch<RankingBuffers> buffers;
  if (keep == 0 || keep >= n) {
    kept.assign(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(std::min(keep, n)));
  } else {
    copy_nearest(scored, keep, keys, *buffers, kept);
  }
  if (order == KeptOrder::kNearestFirst) sort_nearest(kept.begin(), kept.end(), *buffers);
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

namespace {

// Reads the first entry of each candidate's bucket of the map, for all of
// them before any is looked up: a look-up is three loads each waiting on
// the last, and the map spans megabytes, but different candidates' loads do
// not wait on each other. The look-ups that follow find their lines in
// cache.
void touch_buckets(const VectorByIdMap& live, std::span<const ScoredCandidate> candidates) {
  uint64_t seen = 0;
  for (const ScoredCandidate& c : candidates) {
    if (c.looked_up) continue;
    const size_t b = live.bucket(c.vector_id);
    const auto it = live.begin(b);
    if (it != live.end(b)) seen ^= it->first;
  }
  // Kept, so that the reads are made.
  __asm__ volatile("" : : "r"(seen) : "memory");
}

}  // namespace

void look_up_live(const VectorByIdMap& live, std::span<ScoredCandidate> candidates) {
  touch_buckets(live, candidates);
  for (ScoredCandidate& c : candidates) {
    auto it = live.find(c.vector_id);
    c.entry = it == live.end() ? nullptr : &it->second;
    c.looked_up = true;
  }
}

namespace {

// The candidate's live entry: looked up already, or now.
const VectorCatalogEntry* live_entry(const VectorByIdMap& live, const ScoredCandidate& c) {
  if (c.looked_up) return c.entry;
  auto it = live.find(c.vector_id);
  return it == live.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<VectorHit> resolve_nearest(const VectorByIdMap& live, std::vector<ScoredCandidate>& scored, size_t count,
                                       std::span<const int32_t> keys) {
  std::vector<VectorHit> hits;
  hits.reserve(std::min(count, scored.size()));
  // scored[0, ranked) is sorted and no farther than anything after it;
  // the buckets of scored[next, ranked_touched) are read already.
  size_t ranked = 0, next = 0, ranked_touched = 0;
  // The first round from the keys, when given: reading them, not the
  // candidates, that other threads may have written.
  if (keys.size() == scored.size() && count > 0 && count < scored.size()) {
    front_nearest(scored.begin(), scored.end(), count, keys);
    ranked = count;
  }
  while (hits.size() < count && next < scored.size()) {
    if (next == ranked) {
      const size_t want = std::min(scored.size() - ranked, count - hits.size());
      front_nearest(scored.begin() + static_cast<std::ptrdiff_t>(ranked), scored.end(), want);
      ranked += want;
    }
    if (next == ranked_touched) {
      touch_buckets(live, std::span<const ScoredCandidate>(scored).subspan(next, ranked - next));
      ranked_touched = ranked;
    }
    const ScoredCandidate& c = scored[next++];
    const VectorCatalogEntry* e = live_entry(live, c);
    if (e == nullptr) continue;
    hits.push_back(VectorHit{e->vector_id, e->frame_id, e->collection_id, c.distance});
  }
  return hits;
}

std::vector<VectorHit> resolve_hits(const VectorByIdMap& live, std::span<const ScoredCandidate> ranked, size_t count) {
  std::vector<VectorHit> hits;
  hits.reserve(std::min(count, ranked.size()));
  for (const ScoredCandidate& c : ranked) {
    if (hits.size() >= count) break;
    const VectorCatalogEntry* e = live_entry(live, c);
    if (e == nullptr) continue;
    hits.push_back(VectorHit{e->vector_id, e->frame_id, e->collection_id, c.distance});
  }
  return hits;
}

}  // namespace zorbet
