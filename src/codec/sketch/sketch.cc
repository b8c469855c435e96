#include "codec/sketch/sketch.h"

#include <algorithm>
#include <bit>
#include <string>

#include "base/simd_choice.h"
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

// Distances of rows [first, first + count) into `dist`, counted into `hist`
// unless filtered. Returns false when a distance passes `limit` (the
// histogram's last counter).
bool scan_rows(const SketchScan& s, RowsFn rows_fn, size_t first, size_t count, uint16_t* dist, uint32_t* hist) {
  rows_fn(s.matrix.data() + first * s.stride, s.stride, s.query.data(), s.query.size(), count, dist + first);
  const uint32_t limit = s.max_distance + 1;
  bool ok = true;
  for (size_t j = first; j < first + count; ++j) {
    if (s.filter && !s.filter.allows(s.filter.context, static_cast<uint32_t>(j))) {
      dist[j] = kFiltered;
      continue;
    }
    const uint16_t d = dist[j];
    if (d > limit) {
      ok = false;
      continue;
    }
    ++hist[d];
  }
  return ok;
}

struct ScanTotals {
  std::vector<uint32_t> hist;
  bool ok = true;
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
  const size_t rows = s.row_ids.size();
  if (rows == 0) return out;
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

  distances.assign(rows, 0);
  const size_t hist_len = size_t{s.max_distance} + 2;
  const RowsFn rows_fn = rows_for(hamming_kernel());
  ScanTotals totals;
  if (!s.parallel || rows <= kSketchScanChunkRows) {
    totals.hist.assign(hist_len, 0);
    totals.ok = scan_rows(s, rows_fn, 0, rows, distances.data(), totals.hist.data());
  } else {
    const size_t chunks = (rows + kSketchScanChunkRows - 1) / kSketchScanChunkRows;
    uint16_t* dist = distances.data();
    totals = pool::parallel_reduce(
        size_t{0}, chunks, 1, ScanTotals{},
        [&](size_t lo, size_t hi, ScanTotals acc) {
          if (acc.hist.empty()) acc.hist.assign(hist_len, 0);
          for (size_t c = lo; c != hi; ++c) {
            const size_t first = c * kSketchScanChunkRows;
            const size_t count = std::min(kSketchScanChunkRows, rows - first);
            acc.ok = scan_rows(s, rows_fn, first, count, dist, acc.hist.data()) && acc.ok;
          }
          return acc;
        },
        [](ScanTotals a, ScanTotals b) {
          if (a.hist.empty()) return b;
          if (b.hist.empty()) return a;
          for (size_t d = 0; d < a.hist.size(); ++d) a.hist[d] += b.hist[d];
          a.ok = a.ok && b.ok;
          return a;
        });
  }
  if (!totals.ok) return Error::bug("sketch_candidates: a row distance exceeds max_distance + 1");

  // Threshold: the first distance at which the running count reaches the
  // budget. Counts stay below 2^32 since rows do.
  uint64_t counted = 0;
  for (uint32_t c : totals.hist) counted += c;
  const uint64_t take = std::min<uint64_t>(s.budget, counted);
  uint32_t threshold = s.max_distance + 1;
  uint64_t quota = s.budget > counted ? s.budget - counted : 0;
  uint64_t running = 0;
  for (size_t d = 0; d < hist_len; ++d) {
    if (running + totals.hist[d] >= s.budget) {
      threshold = static_cast<uint32_t>(d);
      quota = s.budget - running;
      break;
    }
    running += totals.hist[d];
  }

  out.reserve(std::min<uint64_t>(s.budget, rows) + 64);
  for (size_t j = 0; j < rows && out.size() < take; ++j) {
    const uint16_t d = distances[j];
    if (d == kFiltered) continue;
    if (d < threshold) {
      out.push_back({static_cast<uint32_t>(j), s.row_ids[j], d});
    } else if (d == threshold && quota > 0) {
      --quota;
      out.push_back({static_cast<uint32_t>(j), s.row_ids[j], d});
    }
  }
  return out;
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
