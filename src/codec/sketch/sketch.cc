#include "codec/sketch/sketch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/simd_choice.h"
#include "base/thread_scratch.h"
#include "base/worker_pool.h"
#include "codec/sketch/hamming_kernels.h"

namespace zorbet {

namespace hamming_internal {

void hamming_rows_scalar(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                         uint16_t* out) {
  for (size_t j = 0; j < rows; ++j) {
    const uint64_t* row = matrix + j * stride;
    uint64_t d = 0;
    for (size_t w = 0; w < words; ++w) d += static_cast<uint64_t>(std::popcount(row[w] ^ query[w]));
    out[j] = clamp_distance(d);
  }
}

RunMasks run_masks_scalar(const uint16_t* d, size_t n, uint16_t cut, uint16_t limit) {
  RunMasks m;
  for (size_t i = 0; i < n; ++i) {
    m.at_or_below |= uint64_t{d[i] <= cut} << i;
    m.past |= uint64_t{d[i] > limit} << i;
  }
  return m;
}

size_t list_at_or_below_scalar(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                               bool* past) {
  size_t k = 0;
  bool over = false;
  for (size_t i = 0; i < n; ++i) {
    out[k] = first + static_cast<uint32_t>(i);
    k += d[i] <= cut;
    over = over || d[i] > limit;
  }
  if (over) *past = true;
  return k;
}

SampledScanRoutes& sampled_scan_routes() {
  thread_local SampledScanRoutes routes;
  return routes;
}

PoolScanRoutes& pool_scan_routes() {
  thread_local PoolScanRoutes routes;
  return routes;
}

}  // namespace hamming_internal

namespace {

using namespace hamming_internal;

constexpr uint16_t kFiltered = 0xFFFF;

SimdLevels hamming_levels(const CpuFeatures& cpu) {
  return {cpu.avx2 && cpu.popcnt, cpu.avx512f && cpu.avx512vl && cpu.avx512bw && cpu.avx512vpopcntdq};
}

constinit SimdChoice<HammingKernel> g_kernel(&hamming_levels);

using RowsFn = void (*)(const uint64_t*, size_t, const uint64_t*, size_t, size_t, uint16_t*);

using MasksFn = RunMasks (*)(const uint16_t*, size_t, uint16_t, uint16_t);

// The AVX-512 level is offered only where AVX2 is.
MasksFn masks_for(HammingKernel k) { return k == HammingKernel::kScalar ? run_masks_scalar : run_masks_avx2; }

using ListFn = size_t (*)(const uint16_t*, size_t, uint32_t, uint16_t, uint16_t, uint32_t*, bool*);

ListFn list_for(HammingKernel k) {
  switch (k) {
    case HammingKernel::kAvx512: return list_at_or_below_avx512;
    case HammingKernel::kAvx2: return list_at_or_below_avx2;
    case HammingKernel::kScalar: break;
  }
  return list_at_or_below_scalar;
}

RowsFn rows_for(HammingKernel k) {
  switch (k) {
    case HammingKernel::kAvx512: return hamming_rows_avx512;
    case HammingKernel::kAvx2: return hamming_rows_avx2;
    case HammingKernel::kScalar: break;
  }
  return hamming_rows_scalar;
}

// Rows per kernel call: their distances are still in L1 when counted.
constexpr size_t kBlockRows = 64;

// A row that may still be chosen.
struct Kept {
  uint32_t row = 0;
  uint16_t distance = 0;
};

// The counting selection of one stretch of rows, done as the scan goes. It
// keeps a running threshold: the least distance at or below which `budget`
// rows of the stretch lie (max_distance + 1 while fewer have been seen).
// Counts only grow, so the threshold only falls, and it never falls below
// the threshold of all rows. A row past the running threshold when seen can
// therefore never be chosen, nor change the threshold of all rows: it is
// neither counted nor kept, and the scan of such a row (nearly every row) is
// one comparison. The rows kept (those at or below the threshold when seen,
// each among the first `budget` of its distance) hold every row the final
// choice takes; the histogram, summed over stretches, is exact at and below
// the final threshold, and holds at least `budget` rows whenever any
// stretch's threshold fell.
class StretchSelect {
 public:
  // `hist` has room for max_distance + 2 counters, all 0.
  StretchSelect(uint32_t* hist, uint32_t max_distance, uint64_t budget, std::vector<Kept>& kept, MasksFn masks)
      : hist_(hist), limit_(max_distance + 1), t_(max_distance + 1), budget_(budget), kept_(kept), masks_(masks) {
    kept_.clear();
    cap_ = std::max<size_t>(1024, 4 * std::min<uint64_t>(budget, uint64_t{1} << 24));
  }

  // Counts rows [first, first + count), whose distances `dist` holds, and
  // keeps those that may be chosen. A refused row's distance becomes
  // kFiltered.
  void take(const SketchScan& s, size_t first, size_t count, uint16_t* dist) {
    if (s.filter) {
      for (size_t j = first; j < first + count; ++j) {
        if (!s.filter.allows(s.filter.context, static_cast<uint32_t>(j))) {
          dist[j] = kFiltered;
          continue;
        }
        past_limit_ = past_limit_ || dist[j] > limit_;
        count_row(j, dist[j]);
      }
      return;
    }
    // Unfiltered, the rows at or below the threshold are listed by a mask,
    // so that the many past it cost no branch.
    constexpr size_t kRun = 64;
    for (size_t r = first; r < first + count; r += kRun) {
      const size_t n = std::min(kRun, first + count - r);
      const uint16_t* d = dist + r;
      const RunMasks m = masks_(d, n, static_cast<uint16_t>(t_), static_cast<uint16_t>(limit_));
      past_limit_ = past_limit_ || m.past != 0;
      for (uint64_t bits = m.at_or_below; bits != 0; bits &= bits - 1) {
        const size_t i = static_cast<size_t>(std::countr_zero(bits));
        count_row(r + i, d[i]);
      }
    }
  }

  // Whether a distance passed max_distance + 1.
  bool past_limit() const { return past_limit_; }

 private:
  // A row at or below the running threshold is counted, and kept when it
  // is among the first `budget` rows of its distance. Rows skipped (past the
  // threshold, which only falls) lie past the threshold of all rows, so
  // every row at a distance still at or below it was counted.
  void count_row(size_t j, uint32_t d) {
    if (d > t_) return;
    ++hist_[d];
    ++at_or_below_;
    if (hist_[d] <= budget_) keep(static_cast<uint32_t>(j), d);
    while (t_ > 0 && at_or_below_ - hist_[t_] >= budget_) {
      at_or_below_ -= hist_[t_];
      --t_;
    }
  }

  void keep(uint32_t row, uint32_t d) {
    if (kept_.size() >= cap_) {
      // Branchless: whether a row is still under the threshold is a coin
      // toss to the branch predictor.
      const uint32_t t = t_;
      size_t w = 0;
      for (const Kept& k : kept_) {
        kept_[w] = k;
        w += k.distance <= t;
      }
      kept_.resize(w);
      if (kept_.size() > cap_ / 2) cap_ *= 2;
    }
    kept_.push_back({row, static_cast<uint16_t>(d)});
  }

  uint32_t* hist_;
  const uint32_t limit_;
  uint32_t t_;  // the running threshold
  uint64_t at_or_below_ = 0;
  const uint64_t budget_;
  std::vector<Kept>& kept_;
  size_t cap_;
  MasksFn masks_;
  bool past_limit_ = false;
};

// Scans rows [first, first + count) in blocks: each block's distances into
// `dist`, then counted and kept.
void scan_stretch(const SketchScan& s, RowsFn rows_fn, size_t first, size_t count, uint16_t* dist,
                  StretchSelect& select) {
  for (size_t b = first; b < first + count; b += kBlockRows) {
    const size_t n = std::min(kBlockRows, first + count - b);
    rows_fn(s.matrix.data() + b * s.stride, s.stride, s.query.data(), s.query.size(), n, dist + b);
    select.take(s, b, n, dist);
  }
}

// What a stretch leaves behind; reused by the calling thread's queries. A
// line of its own: the pool's stretches fill theirs at once.
struct alignas(64) StretchResult {
  std::vector<uint32_t> hist;
  std::vector<Kept> kept;        // the serial scan's
  std::vector<uint32_t> listed;  // the sampled scan's and the pool's listing stretches'
  size_t listed_count = 0;       // the pool's listing stretch: rows listed
  uint32_t cut = 0;              // the pool's listing stretch: its cut
  size_t least = 0;              // the pool's scan: no count below it
  bool past_limit = false;
  uint64_t share = 0;  // the pool's scan: its rows to take at the threshold
  size_t at = 0;       // the pool's scan: where its picks go in the result
  size_t picks = 0;    // the pool's scan: how many
};

inline constexpr size_t kHistCopies = 4;  // interleaved, so that equal distances in a row do not wait on each other

// Distances counted into kHistCopies interleaved histograms of hist_len + 1
// counters held in `buf` (zeroed here); the last counter of each takes the
// distances past max_distance + 1. sum() folds the copies into the first.
class InterleavedCounts {
 public:
  InterleavedCounts(std::vector<uint32_t>& buf, size_t hist_len) : width_(hist_len + 1), hist_len_(hist_len) {
    buf.assign(kHistCopies * width_, 0);
    hist_ = buf.data();
  }

  // Rows [first, first + n) of `dist`, with no branch a row.
  void count(const uint16_t* dist, size_t first, size_t n) {
    size_t j = first;
    for (; j + kHistCopies <= first + n; j += kHistCopies) {
      for (size_t c = 0; c < kHistCopies; ++c) add(c, dist[j + c]);
    }
    for (; j < first + n; ++j) add(0, dist[j]);
  }
  // Row j's distance d.
  void count_one(size_t j, uint16_t d) { add(j % kHistCopies, d); }

  // The summed histogram (its counter hist_len: the rows past the limit).
  uint32_t* sum() {
    for (size_t c = 1; c < kHistCopies; ++c) {
      for (size_t d = 0; d < width_; ++d) hist_[d] += hist_[c * width_ + d];
    }
    return hist_;
  }

 private:
  void add(size_t copy, uint16_t d) { ++hist_[copy * width_ + std::min<size_t>(d, hist_len_)]; }

  uint32_t* hist_;
  size_t width_;
  size_t hist_len_;
};

Error past_limit_error() { return Error::bug("sketch_candidates: a row distance exceeds max_distance + 1"); }

// The least distance a stretch's counts hold (hist_len when none): the sum
// over the stretches starts there, instead of at lines of zeros that
// other threads wrote.
size_t least_counted(const StretchResult& r, size_t hist_len) {
  size_t d = 0;
  while (d < hist_len && r.hist[d] == 0) ++d;
  return d;
}

void count_stretch(const SketchScan& s, RowsFn rows_fn, size_t first, size_t count, uint16_t* dist, size_t hist_len,
                   StretchResult& r) {
  InterleavedCounts counts(r.hist, hist_len);
  for (size_t b = first; b < first + count; b += kBlockRows) {
    const size_t n = std::min(kBlockRows, first + count - b);
    rows_fn(s.matrix.data() + b * s.stride, s.stride, s.query.data(), s.query.size(), n, dist + b);
    if (!s.filter) {
      counts.count(dist, b, n);
      continue;
    }
    for (size_t j = b; j < b + n; ++j) {
      if (!s.filter.allows(s.filter.context, static_cast<uint32_t>(j))) {
        dist[j] = kFiltered;
        continue;
      }
      counts.count_one(j, dist[j]);
    }
  }
  r.past_limit = counts.sum()[hist_len] != 0;
  r.least = least_counted(r, hist_len);
}

// Threshold of the summed counts: the first distance at which the running
// count reaches the budget (the counts are exact there, see StretchSelect;
// and when no threshold fell, every allowed row is counted), with the rows
// to take at it; past every distance when fewer rows are allowed.
struct Threshold {
  uint32_t distance = 0;
  uint64_t quota = 0;  // rows to take at it
  uint64_t take = 0;   // rows chosen in all
};

// Counts below `from` are 0.
template <class CountAt>
Threshold find_threshold(uint64_t budget, uint32_t max_distance, size_t hist_len, const CountAt& count_at,
                         size_t from = 0) {
  // Counts stay below 2^32 since rows do.
  Threshold t;
  t.distance = max_distance + 1;
  uint64_t running = 0;
  for (size_t d = from; d < hist_len; ++d) {
    const uint64_t here = count_at(d);
    if (running + here >= budget) {
      t.distance = static_cast<uint32_t>(d);
      t.quota = budget - running;
      t.take = budget;
      return t;
    }
    running += here;
  }
  // Fewer rows than the budget: every one is taken.
  t.quota = std::numeric_limits<uint64_t>::max();
  t.take = running;
  return t;
}

// The one stretch's picks.
Status serial_picks(const SketchScan& s, const StretchResult& r, size_t hist_len, std::vector<uint32_t>& out) {
  const uint32_t* hist = r.hist.data();
  const Threshold t = find_threshold(s.budget, s.max_distance, hist_len, [&](size_t d) { return hist[d]; });
  uint64_t quota = t.quota;
  out.reserve(t.take);
  for (const Kept& k : r.kept) {
    if (out.size() >= t.take) break;
    if (k.distance < t.distance) {
      out.push_back(k.row);
    } else if (k.distance == t.distance && quota > 0) {
      --quota;
      out.push_back(k.row);
    }
  }
  return ok_status();
}

constexpr size_t kListRunRows = 4096;  // rows per kernel call: their distances stay in L1 for the listing

// A cut from the counts of a sample of `sampled` rows out of `rows`: the
// least distance at or below which the sample holds `spread` times its
// expected share of the budget, with room for its spread.
uint32_t sample_cut(const uint32_t* hist, size_t hist_len, uint64_t budget, size_t sampled, size_t rows,
                    uint32_t max_distance, double spread) {
  const double expected = static_cast<double>(budget) * static_cast<double>(sampled) / static_cast<double>(rows);
  const auto want = static_cast<uint64_t>(spread * expected + 4.0 * std::sqrt(expected) + 16.0);
  uint64_t running = 0;
  for (size_t d = 0; d < hist_len; ++d) {
    running += hist[d];
    if (running >= want) return static_cast<uint32_t>(d);
  }
  return max_distance + 1;
}

// The picks among `count` listed rows (every row at or below the threshold
// is among them, in row order): every row under the threshold and the first
// `quota` at it, into `out`, up to `want`; returns how many. Branch-free:
// whether a listed row is under the threshold is a coin toss to the
// predictor.
size_t take_listed(const uint32_t* listed, size_t count, const uint16_t* dist, uint32_t threshold, uint64_t quota,
                   uint32_t* out, size_t want) {
  size_t got = 0;
  for (size_t i = 0; i < count && got < want; ++i) {
    const uint32_t row = listed[i];
    const uint16_t d = dist[row];
    const uint64_t tie = d == threshold;
    const uint64_t take = uint64_t{d < threshold} | (tie & uint64_t{quota > 0});
    out[got] = row;
    got += take;
    quota -= tie & take;
  }
  return got;
}

// A stretch's cut lies at eight times its sample's expected share: a stretch
// may hold many times its share of the nearest rows (rows stored by topic),
// and counting a stretch again costs more than listing more of its rows.
constexpr double kStretchCutSpread = 8.0;

// A listing stretch of the pool's scan (see pool_picks): its distances, a
// cut from every kStretchSampleStep-th of them, then its rows at or below
// the cut listed in row order and counted into r.hist (hist_len + 1
// counters; only the listed rows, so exact at and below the cut). A
// distance past max_distance + 1 sets r.past_limit.
void list_stretch(const SketchScan& s, RowsFn rows_fn, ListFn list_fn, size_t first, size_t count, uint16_t* dist,
                  size_t hist_len, StretchResult& r) {
  static_assert(kListRunRows % kStretchSampleStep == 0, "each run's sample starts on the stretch's step");
  r.hist.assign(hist_len + 1, 0);
  uint32_t* hist = r.hist.data();
  size_t sampled = 0;
  for (size_t b = first; b < first + count; b += kListRunRows) {
    const size_t n = std::min(kListRunRows, first + count - b);
    rows_fn(s.matrix.data() + b * s.stride, s.stride, s.query.data(), s.query.size(), n, dist + b);
    for (size_t j = b; j < b + n; j += kStretchSampleStep) ++hist[std::min<size_t>(dist[j], hist_len)];
    sampled += (n + kStretchSampleStep - 1) / kStretchSampleStep;
  }
  r.cut = sample_cut(hist, hist_len, s.budget, sampled, s.row_ids.size(), s.max_distance, kStretchCutSpread);
  if (r.listed.size() < count + kListSlack) r.listed.resize(count + kListSlack);
  bool past = false;
  r.listed_count = list_fn(dist + first, count, static_cast<uint32_t>(first), static_cast<uint16_t>(r.cut),
                           static_cast<uint16_t>(hist_len - 1), r.listed.data(), &past);
  r.past_limit = past;
  // The listed distances lie at or below the cut, itself at most hist_len - 1.
  std::fill(hist, hist + hist_len + 1, 0u);
  for (size_t i = 0; i < r.listed_count; ++i) ++hist[dist[r.listed[i]]];
  r.least = least_counted(r, hist_len);
}

// A stretch's picks from its distances, into `out` up to `room`: its rows
// at or below the threshold listed into `buf` (a filtered row's distance is
// past every threshold), then every one under it and the first `share` at
// it taken. Returns how many.
size_t pick_by_listing(ListFn list_fn, size_t first, size_t count, const uint16_t* dist, uint32_t threshold,
                       uint64_t share, std::vector<uint32_t>& buf, uint32_t* out, size_t room) {
  if (buf.size() < count + kListSlack) buf.resize(count + kListSlack);
  bool past = false;  // the count has looked for distances past the limit
  const size_t n = list_fn(dist + first, count, static_cast<uint32_t>(first), static_cast<uint16_t>(threshold),
                           kFiltered, buf.data(), &past);
  return take_listed(buf.data(), n, dist, threshold, share, out, room);
}

// Counts every distance of a stretch already scanned into r.hist.
void count_scanned_stretch(const uint16_t* dist, size_t first, size_t count, size_t hist_len, StretchResult& r) {
  InterleavedCounts counts(r.hist, hist_len);
  counts.count(dist, first, count);
  r.past_limit = counts.sum()[hist_len] != 0;
  r.least = least_counted(r, hist_len);
}

// The item (a stretch, or a piece of one's picks) a job of the pool's scan
// takes. CPU k is offered an even share of the items, [k * items / threads,
// (k + 1) * items / threads) for k = current_cpu() % threads: it takes the
// first untaken one of its own, in order, and when none is left, the last
// untaken one of another CPU's, nearest CPUs first, so that a CPU that comes
// late still finds its first items. `taken.size()` when all are taken, which
// as many jobs as items never see.
size_t claim_item(std::span<std::atomic<uint8_t>> taken, size_t threads) {
  const size_t items = taken.size();
  const size_t cpu = pool::current_cpu() % threads;
  auto share_first = [&](size_t k) { return k * items / threads; };
  auto take = [&](size_t c) {
    return taken[c].load(std::memory_order_relaxed) == 0 && taken[c].exchange(1, std::memory_order_relaxed) == 0;
  };
  for (size_t c = share_first(cpu); c < share_first(cpu + 1); ++c) {
    if (take(c)) return c;
  }
  for (size_t r = 1; r < threads; ++r) {
    const size_t k = (cpu + r) % threads;
    for (size_t c = share_first(k + 1); c-- > share_first(k);) {
      if (take(c)) return c;
    }
  }
  return items;
}

// Picks [first, last) of a stretch's, in row order.
struct PickPiece {
  uint32_t stretch = 0;
  size_t first = 0;
  size_t last = 0;
};
// About two pieces a thread, of 64 to 256 picks: a piece lists its whole
// stretch again, so not fewer.
inline size_t piece_picks(size_t picks, size_t threads) {
  return std::clamp<size_t>((picks + 2 * threads - 1) / (2 * threads), 64, 256);
}

// A piece's listing of its stretch, and the picks before its own.
struct PieceBuffers {
  std::vector<uint32_t> listed;
  std::vector<uint32_t> picks;
};

// The pool's scan, in two steps over stretches of rows: the stretches
// count, the calling thread fixes the threshold, each stretch's share of the
// rows at it (earlier stretches first) and where its picks go, then pieces
// of every stretch's picks are written there and handed on to `then`. Work
// per row stays flat however many stretches there are. Counting every
// distance costs each row a histogram update, about as much as its
// distance; so when the budget is a small share of the rows, each stretch
// lists the rows at or below a cut of its own instead, and counts those only
// (list_stretch). The counts are exact at and below every stretch's cut, so
// a threshold found there is exact; when the threshold lies past some
// stretch's cut (that stretch's sample put its cut nearer than the
// space's), that stretch's distances, already computed, are all counted
// after all.
Status pool_picks(const SketchScan& s, RowsFn rows_fn, ListFn list_fn, size_t jobs, size_t hist_len,
                  std::vector<StretchResult>& stretches, uint16_t* dist, std::vector<uint32_t>& out,
                  const SketchRowsStep& then) {
  const size_t rows = s.row_ids.size();
  auto first_row = [&](size_t c) { return rows * c / jobs; };
  auto stretch_rows = [&](size_t c) { return first_row(c + 1) - first_row(c); };
  // Each job takes the first untaken stretch of those offered to the CPU it
  // runs on, so that the same CPUs scan the same rows query after query: a
  // space's sketch rows span megabytes, but each core's share stays in its
  // own cache instead of coming again from the shared one. Every stretch is
  // taken once, by whichever job comes; none computes anything else.
  const size_t threads = pool::concurrency();
  std::atomic<bool> unclaimed{false};
  auto each_item = [&](size_t items, const auto& body) {
    std::vector<std::atomic<uint8_t>> taken(items);
    pool::parallel_for_even(size_t{0}, items, 1, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k != hi; ++k) {
        const size_t c = claim_item(taken, threads);
        if (c == items) {
          unclaimed.store(true, std::memory_order_relaxed);
          continue;
        }
        body(c);
      }
    });
    return !unclaimed.load();
  };
  auto past_limit = [&] {
    return std::any_of(stretches.begin(), stretches.begin() + static_cast<std::ptrdiff_t>(jobs),
                       [](const StretchResult& r) { return r.past_limit; });
  };
  const Error unclaimed_error = Error::bug("sketch_candidates: a job found every stretch taken");
  // The threshold of the counts summed over the stretches.
  auto summed_threshold = [&] {
    size_t from = hist_len;
    for (size_t c = 0; c < jobs; ++c) from = std::min(from, stretches[c].least);
    return find_threshold(
        s.budget, s.max_distance, hist_len,
        [&](size_t d) {
          uint64_t sum = 0;
          for (size_t c = 0; c < jobs; ++c) sum += stretches[c].hist[d];
          return sum;
        },
        from);
  };

  const bool listing = pool_listing_applies(rows, s.budget, static_cast<bool>(s.filter));
  const bool all_taken = each_item(jobs, [&](size_t c) {
    if (listing) {
      list_stretch(s, rows_fn, list_fn, first_row(c), stretch_rows(c), dist, hist_len, stretches[c]);
    } else {
      count_stretch(s, rows_fn, first_row(c), stretch_rows(c), dist, hist_len, stretches[c]);
      stretches[c].cut = s.max_distance + 1;
    }
  });
  if (!all_taken) return unclaimed_error;
  if (past_limit()) return past_limit_error();
  // A listing stretch's counts stop at its cut, so the threshold of the
  // summed counts lies at or past the true one. Stretches whose cut lies
  // under it count every distance after all, on this thread: counts only
  // grow, so the threshold only falls, and then lies at or below every cut,
  // where every count is exact. Such a stretch holds many times its share of
  // the rows under the threshold, which are fewer than the budget, so few
  // stretches ever are.
  Threshold t = summed_threshold();
  bool recounted = false;
  for (size_t c = 0; c < jobs; ++c) {
    if (stretches[c].cut >= t.distance) continue;
    count_scanned_stretch(dist, first_row(c), stretch_rows(c), hist_len, stretches[c]);
    ++pool_scan_routes().recounted;
    recounted = true;
  }
  if (recounted) t = summed_threshold();
  if (listing) ++pool_scan_routes().listed;
  uint64_t left = t.quota;
  size_t at = 0;
  for (size_t c = 0; c < jobs; ++c) {
    StretchResult& r = stretches[c];
    uint64_t under = 0;
    for (size_t d = r.least; d < t.distance; ++d) under += r.hist[d];
    r.share = std::min<uint64_t>(left, r.hist[t.distance]);  // the threshold is below hist_len
    left -= r.share;
    r.at = at;
    r.picks = static_cast<size_t>(under + r.share);
    at += r.picks;
  }
  if (at != t.take) return Error::bug("sketch_candidates: the stretches' picks miss the budget");
  out.resize(at);
  // Pieces of at most piece_picks() of a stretch's picks, in row order: each
  // lists its stretch's rows at or below the threshold, takes the stretch's
  // picks up to its own end and keeps its own, then runs `then` on them. A
  // piece costs its stretch's listing; pieces keep the work even where one
  // stretch holds many picks (rows stored by topic).
  ThreadScratch<std::vector<PickPiece>> piece_scratch;
  std::vector<PickPiece>& pieces = *piece_scratch;
  pieces.clear();
  const size_t most = piece_picks(at, threads);
  for (size_t c = 0; c < jobs; ++c) {
    const size_t picks = stretches[c].picks;
    const size_t count = (picks + most - 1) / most;
    for (size_t k = 0; k < count; ++k) {
      pieces.push_back({static_cast<uint32_t>(c), picks * k / count, picks * (k + 1) / count});
    }
  }
  std::atomic<bool> short_pick{false};
  const bool picked = each_item(pieces.size(), [&](size_t i) {
    const PickPiece& piece = pieces[i];
    const size_t c = piece.stretch;
    const StretchResult& r = stretches[c];
    ThreadScratch<PieceBuffers> buffers;
    // The first piece of a stretch takes its picks straight into place;
    // the others take the picks before theirs too, so aside.
    uint32_t* mine = out.data() + r.at + piece.first;
    uint32_t* taken = mine;
    if (piece.first != 0) {
      if (buffers->picks.size() < piece.last) buffers->picks.resize(piece.last);
      taken = buffers->picks.data();
    }
    if (pick_by_listing(list_fn, first_row(c), stretch_rows(c), dist, t.distance, r.share, buffers->listed, taken,
                        piece.last) != piece.last) {
      short_pick.store(true, std::memory_order_relaxed);
      return;
    }
    if (taken != mine) std::copy(taken + piece.first, taken + piece.last, mine);
    if (then.run != nullptr) then.run(then.context, r.at + piece.first, piece.last - piece.first);
  });
  if (!picked) return unclaimed_error;
  if (short_pick.load()) {
    out.clear();
    return Error::bug("sketch_candidates: a stretch listed fewer rows than it counted");
  }
  return ok_status();
}

// The serial scan of a large unfiltered space (see sampled_scan_applies). A
// running threshold (StretchSelect) counts and keeps every row under it, a
// few budgets' worth of rows spread over the whole scan, each with a
// histogram update and a branch the predictor cannot learn; the scan itself
// is a stream from memory that such work between its reads slows. Here a
// sample of rows spread over the space fixes a cut first, about twice as far
// out as the budget's share of rows would need; then the kernel runs over
// long stretches of rows, and the rows at or below the cut are listed, with
// no branch a row, from distances still in cache. Every row at or below the
// cut is listed, so when they are at least the budget their counts fix the
// threshold exactly and the picks come from the list alone. When the list
// outgrows its room (the sample put the cut too far out) the cut falls to
// the threshold of the rows listed so far, which no later row can raise.
// When the cut leaves fewer rows than the budget, or falling frees no room
// (many rows at one distance), every distance is counted instead, as the
// pool's stretches do: same candidates, more work.

Status sampled_scan(const SketchScan& s, RowsFn rows_fn, ListFn list_fn, size_t hist_len, uint16_t* dist,
                    StretchResult& r, std::vector<uint32_t>& out) {
  const size_t rows = s.row_ids.size();
  const size_t width = hist_len + 1;  // the last counter takes distances past max_distance + 1
  const auto limit = static_cast<uint16_t>(hist_len - 1);
  auto distances_of = [&](size_t first, size_t n) {
    rows_fn(s.matrix.data() + first * s.stride, s.stride, s.query.data(), s.query.size(), n, dist + first);
  };
  InterleavedCounts sample(r.hist, hist_len);
  for (size_t w = 0; w < kSampleWindows; ++w) {
    const size_t first = sample_window_first(w, rows);
    distances_of(first, kSampleWindowRows);
    sample.count(dist, first, kSampleWindowRows);
  }
  uint32_t* hist = sample.sum();
  if (hist[hist_len] != 0) return past_limit_error();
  uint32_t cut = sample_cut(hist, hist_len, s.budget, kSampleRows, rows, s.max_distance, 2.0);

  // The rows at or below the cut, in row order, windows included.
  const size_t room = std::max<size_t>(4096, 4 * std::min<uint64_t>(s.budget, uint64_t{1} << 24));
  // Grown as rows are listed, up to the room: a huge budget rarely lists
  // its room's worth.
  std::vector<uint32_t>& listed_buf = r.listed;
  uint32_t* listed = listed_buf.data();
  size_t count = 0;
  bool listing = true;
  bool past = false;
  // The threshold of the rows listed so far, from their counts.
  auto threshold_of_listed = [&] {
    std::fill(hist, hist + width, 0u);
    for (size_t i = 0; i < count; ++i) ++hist[dist[listed[i]]];
    return find_threshold(s.budget, s.max_distance, hist_len, [&](size_t d) { return hist[d]; });
  };
  // Lowers the cut to that threshold; false when that leaves no room for
  // `n` more.
  auto lower_cut = [&](size_t n) {
    cut = std::min(cut, threshold_of_listed().distance);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      listed[kept] = listed[i];
      kept += dist[listed[i]] <= cut;
    }
    count = kept;
    ++sampled_scan_routes().lowered;
    return count + n <= room + kListRunRows;
  };
  auto list_rows = [&](size_t first, size_t n) {
    if (!listing) return;
    if (count + n > room + kListRunRows && !lower_cut(n)) {
      listing = false;
      return;
    }
    if (count + n + kListSlack > listed_buf.size()) {
      listed_buf.resize(
          std::min(room + kListRunRows + kListSlack, std::max(2 * listed_buf.size(), count + n + kListSlack)));
      listed = listed_buf.data();
    }
    count += list_fn(dist + first, n, static_cast<uint32_t>(first), static_cast<uint16_t>(cut), limit, listed + count,
                     &past);
  };
  size_t at = 0;
  for (size_t w = 0; w <= kSampleWindows; ++w) {
    const size_t end = w < kSampleWindows ? sample_window_first(w, rows) : rows;
    while (at < end) {
      const size_t n = std::min(kListRunRows, end - at);
      distances_of(at, n);
      list_rows(at, n);
      at += n;
    }
    if (w < kSampleWindows) {
      list_rows(at, kSampleWindowRows);
      at += kSampleWindowRows;
    }
  }
  if (past) return past_limit_error();

  if (listing && count >= s.budget) {
    // Every row at or below the cut is listed: their counts are exact there.
    const Threshold t = threshold_of_listed();
    out.resize(t.take);
    if (take_listed(listed, count, dist, t.distance, t.quota, out.data(), t.take) != t.take) {
      out.clear();
      return Error::bug("sketch_candidates: the listed rows miss the budget");
    }
    ++sampled_scan_routes().listed;
    return ok_status();
  }

  // Every distance counted.
  ++sampled_scan_routes().counted;
  InterleavedCounts every(r.hist, hist_len);
  every.count(dist, 0, rows);
  hist = every.sum();
  if (hist[hist_len] != 0) return past_limit_error();
  const Threshold t = find_threshold(s.budget, s.max_distance, hist_len, [&](size_t d) { return hist[d]; });
  out.resize(t.take);
  if (pick_by_listing(list_fn, 0, rows, dist, t.distance, t.quota, r.listed, out.data(), t.take) != t.take) {
    out.clear();
    return Error::bug("sketch_candidates: a stretch listed fewer rows than it counted");
  }
  return ok_status();
}

}  // namespace

SignSketch sign_sketch(std::span<const float> values) {
  SignSketch out(sketch_words(values.size()), 0);
  // No branch a value: a sign is a coin toss to the predictor.
  for (size_t w = 0; w < out.size(); ++w) {
    const size_t first = w * 64;
    const size_t n = std::min<size_t>(64, values.size() - first);
    uint64_t word = 0;
    for (size_t b = 0; b < n; ++b) word |= uint64_t{values[first + b] >= 0.0f} << b;
    out[w] = word;
  }
  return out;
}

uint32_t hamming_distance(const uint64_t* a, const uint64_t* b, size_t words) {
  // The row kernels store distances in 16 bits; pieces of 1023 words (65472
  // bits) always fit.
  constexpr size_t kPiece = 1023;
  const RowsFn fn = rows_for(hamming_kernel());
  uint32_t d = 0;
  for (size_t w = 0; w < words; w += kPiece) {
    uint16_t part = 0;
    fn(a + w, 0, b + w, std::min(kPiece, words - w), 1, &part);
    d += part;
  }
  return d;
}

Result<std::vector<SketchCandidate>> sketch_candidates(const SketchScan& s, std::vector<uint16_t>& distances) {
  std::vector<uint32_t> rows;
  ZORBET_TRY(sketch_rows_into(s, distances, rows));
  std::vector<SketchCandidate> out;
  out.reserve(rows.size());
  for (uint32_t row : rows) out.push_back({row, s.row_ids[row], distances[row]});
  return out;
}

namespace {

// The scan; `stepped` tells whether the pool listed the candidates (and ran
// `then` on them).
Status rows_into(const SketchScan& s, std::vector<uint16_t>& distances, std::vector<uint32_t>& out,
                 const SketchRowsStep& then, bool& stepped) {
  stepped = false;
  out.clear();
  const size_t rows = s.row_ids.size();
  if (rows == 0) return ok_status();
  if (rows > s.max_rows) {
    return Error::unsupported("sketch_candidates: " + std::to_string(rows) + " rows exceed the " +
                              std::to_string(s.max_rows) + " a space may hold");
  }
  if (s.max_distance > kSketchMaxDistance) {
    return Error::format("sketch_candidates: max_distance " + std::to_string(s.max_distance) + " exceeds " +
                         std::to_string(kSketchMaxDistance));
  }
  if (s.query.size() > s.stride) return Error::bug("sketch_candidates: query wider than the matrix rows");
  if (s.stride > 0 && s.matrix.size() / s.stride < rows) {
    return Error::bug("sketch_candidates: matrix holds fewer rows than entries");
  }

  // Every row's distance is written by the scan.
  distances.resize(rows);
  const size_t hist_len = size_t{s.max_distance} + 2;
  const HammingKernel kernel = hamming_kernel();
  const RowsFn rows_fn = rows_for(kernel);
  uint16_t* dist = distances.data();
  // One stretch on the calling thread, or four a pool thread (of at least
  // kSketchScanChunkRows rows each), so that a thread that starts late or
  // runs slow leaves little to wait for; kept across calls.
  ThreadScratch<std::vector<StretchResult>> scratch;
  std::vector<StretchResult>& stretches = *scratch;
  const size_t threads = s.parallel ? pool::concurrency() : 1;
  const size_t jobs = threads > 1 ? std::min((rows + kSketchScanChunkRows - 1) / kSketchScanChunkRows, 4 * threads) : 1;
  if (stretches.size() < jobs) stretches.resize(jobs);

  if (jobs == 1 && sampled_scan_applies(rows, s.budget, static_cast<bool>(s.filter))) {
    return sampled_scan(s, rows_fn, list_for(kernel), hist_len, dist, stretches[0], out);
  }
  if (jobs == 1) {
    StretchResult& r = stretches[0];
    r.hist.assign(hist_len, 0);
    StretchSelect select(r.hist.data(), s.max_distance, s.budget, r.kept, masks_for(kernel));
    scan_stretch(s, rows_fn, 0, rows, dist, select);
    if (select.past_limit()) return past_limit_error();
    return serial_picks(s, r, hist_len, out);
  }
  stepped = true;
  return pool_picks(s, rows_fn, list_for(kernel), jobs, hist_len, stretches, dist, out, then);
}

}  // namespace

Status sketch_rows_into(const SketchScan& s, std::vector<uint16_t>& distances, std::vector<uint32_t>& out) {
  bool stepped = false;
  return rows_into(s, distances, out, SketchRowsStep{}, stepped);
}

Result<bool> sketch_rows_into(const SketchScan& s, std::vector<uint16_t>& distances, std::vector<uint32_t>& out,
                              SketchRowsStep then) {
  bool stepped = false;
  ZORBET_TRY(rows_into(s, distances, out, then, stepped));
  return stepped;
}

bool hamming_kernel_available(HammingKernel kernel) { return g_kernel.available(kernel); }

HammingKernel hamming_kernel() { return g_kernel.current(); }

const char* hamming_kernel_name(HammingKernel kernel) { return simd_level_name(kernel, "scalar"); }

bool hamming_force_kernel_for_testing(HammingKernel kernel) { return g_kernel.force(kernel); }

void hamming_unforce_kernel_for_testing() { g_kernel.unforce(); }

void hamming_rows(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                  uint16_t* out) {
  rows_for(hamming_kernel())(matrix, stride, query, words, rows, out);
}

}  // namespace zorbet
