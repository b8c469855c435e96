// Internal to the sketch scan: the per-instruction-set Hamming row kernels
// and listings of rows under a cut that sketch.cc dispatches to, and the
// shape of the serial scan's sample, which tests lay rows out against. Each
// kernel is defined in a file compiled for its instruction set; callers
// check the CPU first. Every row kernel writes, for each of `rows` rows of
// `stride` words, the popcount of the XOR of the row's first `words` words
// with the query, clamped to 0xFFFE.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbet::hamming_internal {

// Rows at least this wide use the AVX2 nibble-table kernel; narrower ones
// use 64-bit popcounts.
inline constexpr size_t kAvx2MinWords = 20;

inline uint16_t clamp_distance(uint64_t d) { return static_cast<uint16_t>(d > 0xFFFE ? 0xFFFE : d); }

void hamming_rows_scalar(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                         uint16_t* out);
void hamming_rows_avx2(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                       uint16_t* out);
void hamming_rows_avx512(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                         uint16_t* out);

// The rows of a run of at most 64 distances that the selection looks at:
// bit i of `at_or_below` is set when d[i] <= cut, bit i of `past` when
// d[i] > limit. Bits from n on are 0.
struct RunMasks {
  uint64_t at_or_below = 0;
  uint64_t past = 0;
};
RunMasks run_masks_scalar(const uint16_t* d, size_t n, uint16_t cut, uint16_t limit);
RunMasks run_masks_avx2(const uint16_t* d, size_t n, uint16_t cut, uint16_t limit);

// Lists the rows `first + i` of the `n` distances with d[i] <= cut into
// `out`, in order, and returns how many. `out` must have room for n + 16:
// the vector kernels store whole registers past the last row listed. Sets
// *past when some d[i] > limit, and leaves it alone otherwise.
inline constexpr size_t kListSlack = 16;
size_t list_at_or_below_scalar(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                               bool* past);
size_t list_at_or_below_avx2(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                             bool* past);
size_t list_at_or_below_avx512(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                               bool* past);

// The serial scan of a large unfiltered space first reads a sample of its
// rows, kSampleWindows runs of kSampleWindowRows rows spread evenly over
// it, to choose a cut. Window w starts at sample_window_first(w, rows).
inline constexpr size_t kSampleWindows = 16;
inline constexpr size_t kSampleWindowRows = 384;
inline constexpr size_t kSampleRows = kSampleWindows * kSampleWindowRows;
inline size_t sample_window_first(size_t w, size_t rows) { return rows * w / kSampleWindows / 64 * 64; }
// Whether the serial scan samples: no filter, enough rows for windows well
// apart, and a budget that is a small share of them.
inline bool sampled_scan_applies(size_t rows, uint64_t budget, bool filtered) {
  return !filtered && rows >= 8 * kSampleRows && budget <= rows / 8;
}

// How the calling thread's sampled scans ended, for tests: from the rows
// listed under the cut, after lowering the cut once the list outgrew its
// room, or by counting every distance (the cut left fewer rows than the
// budget, or lowering it freed no room).
struct SampledScanRoutes {
  uint64_t listed = 0;
  uint64_t lowered = 0;
  uint64_t counted = 0;
};
SampledScanRoutes& sampled_scan_routes();

// The pool's scan of an unfiltered space whose budget is a small share of
// its rows lists, in each stretch, the rows at or below a cut of the
// stretch's own, fixed from every kStretchSampleStep-th of its distances.
inline constexpr size_t kStretchSampleStep = 8;
inline bool pool_listing_applies(size_t rows, uint64_t budget, bool filtered) {
  return !filtered && budget <= rows / 8;
}

// The calling thread's listing pool scans, for tests: how many ran, and how
// many of their stretches counted every distance after all (the threshold
// lay past their cut).
struct PoolScanRoutes {
  uint64_t listed = 0;
  uint64_t recounted = 0;
};
PoolScanRoutes& pool_scan_routes();

}  // namespace zorbet::hamming_internal
