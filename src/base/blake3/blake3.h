// BLAKE3 hashing (unkeyed mode, 32-byte digests).
//
// Portable code everywhere; on x86-64 CPUs with AVX-512 (or else AVX2) the
// bulk of a large update is hashed sixteen (or eight) chunks at a time by a
// SIMD kernel chosen at run time. All paths give identical digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorbet {

using Digest32 = std::array<uint8_t, 32>;

// Incremental hasher. Any way of splitting the input across update() calls
// gives the same digest as blake3() over the concatenation. The state lives
// inline (about 2 KiB); nothing is allocated.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const uint8_t> data);
  // Digest of everything passed to update() since construction or reset().
  // Does not change the state, so hashing may continue afterwards.
  Digest32 finalize() const;
  void reset();

 private:
  friend Digest32 blake3_parallel(std::span<const uint8_t> data);

  static constexpr size_t kChunkLen = 1024;
  static constexpr size_t kBlockLen = 64;
  // A tree over 2^54 chunks covers 2^64 bytes; merging is lazy (below), so
  // the stack may hold two entries more than the set bits of the count.
  static constexpr size_t kMaxStack = 56;

  // The chunk currently being filled.
  struct ChunkState {
    uint32_t cv[8];            // chaining value after the compressed blocks
    uint64_t counter;          // index of this chunk in the input
    uint8_t buf[kBlockLen];    // last, not yet compressed block (may be full)
    uint8_t buf_len;           // bytes used in buf
    uint8_t blocks_compressed; // blocks of this chunk already folded into cv
    size_t len() const { return kBlockLen * blocks_compressed + buf_len; }
  };

  void reset_chunk(uint64_t counter);
  void chunk_update(const uint8_t* p, size_t n);
  // Merges stacked subtrees until one entry per set bit of chunks_before
  // remains. Only called once input beyond those chunks is known to exist,
  // so no merge can produce the root (which needs the root flag).
  void merge_stack(uint64_t chunks_before);
  // Pushes the chaining value of a complete subtree that starts at chunk
  // index chunks_before, after merging what precedes it.
  void push_cv(const uint8_t cv[32], uint64_t chunks_before);

  ChunkState chunk_;
  // Chaining values of complete subtrees, leftmost first. The last one or
  // two entries may still await merging; everything before them follows
  // the set bits of the number of finished chunks.
  uint8_t stack_[kMaxStack][32];
  size_t stack_len_;
};

// One-shot digest.
Digest32 blake3(std::span<const uint8_t> data);

// The same digest, with a large input (1 MiB and more) hashed in pieces of
// 256 KiB on the worker pool and the pieces' subtrees joined on the calling
// thread; a smaller one is hashed as blake3() does.
Digest32 blake3_parallel(std::span<const uint8_t> data);

// Bulk hashing kernels, slowest first.
enum class Blake3Kernel : uint8_t { kPortable, kAvx2, kAvx512 };

// The kernel bulk hashing currently uses.
Blake3Kernel blake3_kernel();
// Its name: "portable", "avx2" or "avx512".
const char* blake3_kernel_name();
const char* blake3_kernel_name(Blake3Kernel kernel);
// Whether this CPU (and build) can run the kernel.
bool blake3_kernel_available(Blake3Kernel kernel);
// Whether bulk hashing currently uses a SIMD kernel (AVX2 or AVX-512).
bool blake3_avx2_active();

// Forces a kernel for bulk hashing; returns false and changes nothing if the
// CPU lacks it. Affects every thread.
bool blake3_force_kernel_for_testing(Blake3Kernel kernel);
// Restores the run-time choice (the fastest available kernel).
void blake3_unforce_kernel_for_testing();
// Forces the portable kernel (on) or restores the run-time choice (off).
void blake3_force_portable_for_testing(bool on);

}  // namespace zorbet
