#include "codec/sketch/sketch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>

#include "base/prefetch.h"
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

}  // namespace hamming_internal

namespace {

using namespace hamming_internal;

constexpr uint16_t kFiltered = 0xFFFF;

SimdLevels hamming_levels(const CpuFeatures& cpu) {
  return {cpu.avx2 && cpu.popcnt, cpu.avx512f && cpu.avx512vpopcntdq};
}

constinit SimdChoice<HammingKernel> g_kernel(&hamming_levels);

using RowsFn = void (*)(const uint64_t*, size_t, const uint64_t*, size_t, size_t, uint16_t*);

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
  // `bound` is the least running threshold of the stretches scanning at
  // once: every one is at or above the threshold of all rows, so each
  // stretch skips the rows past it too.
  StretchSelect(uint32_t* hist, uint32_t max_distance, uint64_t budget, std::vector<Kept>& kept,
                std::atomic<uint32_t>& bound)
      : hist_(hist),
        limit_(max_distance + 1),
        t_(max_distance + 1),
        cut_(max_distance + 1),
        budget_(budget),
        kept_(kept),
        bound_(bound) {
    kept_.clear();
    cap_ = std::max<size_t>(1024, 2 * std::min<uint64_t>(budget, uint64_t{1} << 24));
  }

  // Counts rows [first, first + count), whose distances `dist` holds, and
  // keeps those that may be chosen. A refused row's distance becomes
  // kFiltered.
  void take(const SketchScan& s, size_t first, size_t count, uint16_t* dist) {
    cut_ = std::min(t_, bound_.load(std::memory_order_relaxed));
    take_rows(s, first, count, dist);
    // Publish a fall of this stretch's threshold to the others.
    uint32_t seen = bound_.load(std::memory_order_relaxed);
    while (t_ < seen && !bound_.compare_exchange_weak(seen, t_, std::memory_order_relaxed)) {
    }
  }

  // Whether a distance passed max_distance + 1.
  bool past_limit() const { return past_limit_; }

 private:
  void take_rows(const SketchScan& s, size_t first, size_t count, uint16_t* dist) {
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
    // Unfiltered, the rows at or below the threshold are listed first
    // without a branch, so that the many past it cost no misprediction.
    constexpr size_t kRun = 64;
    uint8_t at_or_below[kRun];
    for (size_t r = first; r < first + count; r += kRun) {
      const size_t n = std::min(kRun, first + count - r);
      const uint16_t* d = dist + r;
      const uint32_t cut = cut_;
      uint16_t most = 0;
      size_t listed = 0;
      for (size_t i = 0; i < n; ++i) {
        at_or_below[listed] = static_cast<uint8_t>(i);
        listed += d[i] <= cut;
        most = std::max(most, d[i]);
      }
      past_limit_ = past_limit_ || most > limit_;
      for (size_t i = 0; i < listed; ++i) count_row(r + at_or_below[i], d[at_or_below[i]]);
    }
  }

  // A row at or below `cut_` is counted, and kept when it is among the
  // first `budget` rows of its distance. Rows skipped (past `cut_`, which
  // only falls) lie past the threshold of all rows, so every row at a
  // distance still at or below `cut_` was counted.
  void count_row(size_t j, uint32_t d) {
    if (d > cut_) return;
    ++hist_[d];
    ++at_or_below_;
    if (hist_[d] <= budget_) keep(static_cast<uint32_t>(j), d);
    while (t_ > 0 && at_or_below_ - hist_[t_] >= budget_) {
      at_or_below_ -= hist_[t_];
      --t_;
    }
    cut_ = std::min(cut_, t_);
  }

  void keep(uint32_t row, uint32_t d) {
    if (kept_.size() >= cap_) {
      const uint32_t t = cut_;
      std::erase_if(kept_, [t](const Kept& k) { return k.distance > t; });
      if (kept_.size() > cap_ / 2) cap_ *= 2;
    }
    kept_.push_back({row, static_cast<uint16_t>(d)});
  }

  uint32_t* hist_;
  const uint32_t limit_;
  // This stretch's running threshold, and the least of it and the bound.
  uint32_t t_;
  uint32_t cut_;
  uint64_t at_or_below_ = 0;
  const uint64_t budget_;
  std::vector<Kept>& kept_;
  std::atomic<uint32_t>& bound_;
  size_t cap_;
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

// What a stretch leaves behind; reused by the calling thread's queries.
struct StretchResult {
  std::vector<uint32_t> hist;
  std::vector<Kept> kept;
  bool past_limit = false;
};

}  // namespace

SignSketch sign_sketch(std::span<const float> values) {
  SignSketch out(sketch_words(values.size()), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] >= 0.0f) out[i / 64] |= uint64_t{1} << (i % 64);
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
  std::vector<SketchCandidate> out;
  ZORBET_TRY(sketch_candidates_into(s, distances, out));
  return out;
}

Status sketch_candidates_into(const SketchScan& s, std::vector<uint16_t>& distances,
                              std::vector<SketchCandidate>& out) {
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
  const RowsFn rows_fn = rows_for(hamming_kernel());
  uint16_t* dist = distances.data();
  // One stretch on the calling thread, or one per job; kept across calls.
  ThreadScratch<std::vector<StretchResult>> scratch;
  std::vector<StretchResult>& stretches = *scratch;
  // Stretches of at least kSketchScanChunkRows rows, two a pool thread: a
  // stretch keeps its first `budget` rows before its threshold can fall, so
  // fewer, longer stretches count fewer rows.
  const size_t jobs =
      s.parallel ? std::min((rows + kSketchScanChunkRows - 1) / kSketchScanChunkRows, 2 * pool::concurrency()) : 1;
  const bool pooled = jobs > 1;
  if (stretches.size() < jobs) stretches.resize(jobs);
  std::atomic<uint32_t> bound{s.max_distance + 1};
  auto run_stretch = [&](size_t c) {
    StretchResult& r = stretches[c];
    r.hist.assign(hist_len, 0);
    StretchSelect select(r.hist.data(), s.max_distance, s.budget, r.kept, bound);
    const size_t first = rows * c / jobs;
    scan_stretch(s, rows_fn, first, rows * (c + 1) / jobs - first, dist, select);
    r.past_limit = select.past_limit();
  };
  if (pooled) {
    pool::parallel_for(size_t{0}, jobs, 1, [&](size_t lo, size_t hi) {
      for (size_t c = lo; c != hi; ++c) run_stretch(c);
    });
  } else {
    run_stretch(0);
  }
  std::vector<uint32_t>& hist = stretches[0].hist;
  bool past_limit = stretches[0].past_limit;
  for (size_t c = 1; c < jobs; ++c) {
    for (size_t d = 0; d < hist_len; ++d) hist[d] += stretches[c].hist[d];
    past_limit = past_limit || stretches[c].past_limit;
  }
  if (past_limit) return Error::bug("sketch_candidates: a row distance exceeds max_distance + 1");

  // Threshold: the first distance at which the running count reaches the
  // budget (exact there, see StretchSelect; and when no stretch's threshold
  // fell, every allowed row is counted). Counts stay below 2^32 since rows
  // do.
  uint64_t counted = 0;
  for (size_t d = 0; d < hist_len; ++d) counted += hist[d];
  const uint64_t take = std::min<uint64_t>(s.budget, counted);
  uint32_t threshold = s.max_distance + 1;
  uint64_t quota = s.budget > counted ? s.budget - counted : 0;
  uint64_t running = 0;
  for (size_t d = 0; d < hist_len; ++d) {
    if (running + hist[d] >= s.budget) {
      threshold = static_cast<uint32_t>(d);
      quota = s.budget - running;
      break;
    }
    running += hist[d];
  }

  out.reserve(take);
  for (size_t c = 0; c < jobs && out.size() < take; ++c) {
    const std::vector<Kept>& kept = stretches[c].kept;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (out.size() >= take) break;
      // The ids of kept rows are spread over the whole id column.
      if (i + 16 < kept.size()) prefetch_bytes(&s.row_ids[kept[i + 16].row], 1);
      const Kept& k = kept[i];
      if (k.distance < threshold) {
        out.push_back({k.row, s.row_ids[k.row], k.distance});
      } else if (k.distance == threshold && quota > 0) {
        --quota;
        out.push_back({k.row, s.row_ids[k.row], k.distance});
      }
    }
  }
  return ok_status();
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
