// Internal to the BLAKE3 implementation: constants and the bulk kernels
// shared by the portable code (blake3.cc) and the SIMD code (blake3_avx2.cc,
// blake3_avx512.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorbet::blake3_internal {

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
};

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;
inline constexpr size_t kRounds = 7;

// Message word order for each round: round r+1 reads the words of round r
// through the fixed permutation, so round r uses word kSchedule[r][i].
inline constexpr std::array<std::array<uint8_t, 16>, kRounds> kSchedule = [] {
  constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, kRounds> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < kRounds; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPerm[i]];
  }
  return s;
}();

// Hashes n independent inputs of `blocks` full 64-byte blocks each, starting
// from the IV, and writes n 32-byte chaining values to out (n*32 bytes).
// Input i uses counter + i if increment_counter, else counter. Every block
// gets `flags`; the first also gets flags_start, the last flags_end.
// Chunks: blocks = 16, increment, flags_start/end = chunk start/end.
// Parents: blocks = 1, counter 0, flags = parent.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t n, size_t blocks,
                            uint64_t counter, bool increment_counter, uint8_t flags,
                            uint8_t flags_start, uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                        bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);

// Defined only when the AVX2 file is built; callers check the CPU first.
void hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                    bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out);

// Sixteen inputs per step. Needs AVX-512F, AVX-512VL and AVX2 (small batches
// are handed to the AVX2 kernel); callers check the CPU first.
void hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                      bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

}  // namespace zorbet::blake3_internal
