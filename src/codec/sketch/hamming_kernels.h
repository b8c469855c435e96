// Internal to the sketch scan: the per-instruction-set Hamming row kernels
// that sketch.cc dispatches to. Each is defined in a file compiled for its
// instruction set; callers check the CPU first. Every kernel writes, for
// each of `rows` rows of `stride` words, the popcount of the XOR of the
// row's first `words` words with the query, clamped to 0xFFFE.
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

}  // namespace zorbet::hamming_internal
