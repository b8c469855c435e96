// BLAKE3: compression function, chunk state, subtree stack and the run-time
// choice of bulk kernel. Nothing here may use SIMD extensions; the kernels
// live in blake3_avx2.cc and blake3_avx512.cc and are called only after a
// CPUID check.
#include "base/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/blake3/blake3_kernels.h"
#include "base/bytes.h"
#include "base/simd_choice.h"
#include "base/worker_pool.h"

namespace zorbet {
namespace {

using namespace blake3_internal;

// Largest subtree (in chunks) hashed in one go by the bulk path. Bigger
// subtrees let parent nodes be compressed many at a time as well.
constexpr size_t kMaxSubtreeChunks = 256;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Runs the seven rounds; leaves the full 16-word state in s.
void compress_state(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                    uint64_t counter, uint8_t flags, uint32_t s[16]) {
  uint32_t m[16];
  for (size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (size_t i = 0; i < 8; ++i) s[i] = cv[i];
  for (size_t i = 0; i < 4; ++i) s[8 + i] = kIv[i];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
#pragma GCC unroll 7
  for (size_t r = 0; r < kRounds; ++r) {
    const auto& w = kSchedule[r];
    g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
    g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
    g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
    g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
    g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
    g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
    g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
    g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
  }
}

// Compresses one block into cv (the chaining-value half of the output).
void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                       uint64_t counter, uint8_t flags) {
  uint32_t s[16];
  compress_state(cv, block, block_len, counter, flags, s);
  for (size_t i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void store_cv(uint8_t out[32], const uint32_t cv[8]) {
  for (size_t i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

// The last compression of a node, held back until we know whether the node
// is the root (which adds the root flag) or an inner node.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint8_t out[32]) const {
    uint32_t h[8];
    std::memcpy(h, cv, sizeof h);
    compress_in_place(h, block, block_len, counter, flags);
    store_cv(out, h);
  }
  Digest32 root_digest() const {
    uint32_t h[8];
    std::memcpy(h, cv, sizeof h);
    // The root's first output block always uses counter 0.
    compress_in_place(h, block, block_len, 0, flags | kRoot);
    Digest32 d;
    store_cv(d.data(), h);
    return d;
  }
};

Output parent_output(const uint8_t left[32], const uint8_t right[32]) {
  Output o;
  std::memcpy(o.cv, kIv, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

SimdLevels blake3_levels(const CpuFeatures& cpu) { return {cpu.avx2, cpu.avx512f && cpu.avx512vl}; }

constinit SimdChoice<Blake3Kernel> g_kernel(&blake3_levels);

HashManyFn hash_many_for(Blake3Kernel kernel) {
  switch (kernel) {
    case Blake3Kernel::kAvx512:
      return hash_many_avx512;
    case Blake3Kernel::kAvx2:
      return hash_many_avx2;
    case Blake3Kernel::kPortable:
      break;
  }
  return hash_many_portable;
}

HashManyFn active_hash_many() { return hash_many_for(blake3_kernel()); }

// Hashes a complete subtree of `chunks` (a power of two, at least 2) full
// chunks starting at chunk index `counter` and writes the chaining values of
// its two children to out (64 bytes). Stopping one level short of the
// subtree's own node keeps it usable when it turns out to be the root.
void hash_subtree_children(HashManyFn hash_many, const uint8_t* data, size_t chunks,
                           uint64_t counter, uint8_t out[64]) {
  // Two levels of chaining values, alternating as the tree is reduced.
  alignas(32) uint8_t cvs[2][kMaxSubtreeChunks * 32];
  const uint8_t* inputs[kMaxSubtreeChunks] = {};
  for (size_t i = 0; i < chunks; ++i) inputs[i] = data + i * kChunkLen;
  hash_many(inputs, chunks, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, cvs[0]);
  size_t cur = 0;
  for (size_t n = chunks; n > 2; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = cvs[cur] + i * 64;
    hash_many(inputs, n / 2, 1, 0, false, kParent, 0, 0, cvs[cur ^ 1]);
    cur ^= 1;
  }
  std::memcpy(out, cvs[cur], 64);
}

Output chunk_output(const uint32_t cv[8], const uint8_t buf[kBlockLen], uint8_t buf_len,
                    uint64_t counter, uint8_t blocks_compressed) {
  Output o;
  std::memcpy(o.cv, cv, sizeof o.cv);
  std::memcpy(o.block, buf, kBlockLen);
  o.block_len = buf_len;
  o.counter = counter;
  o.flags = kChunkEnd | (blocks_compressed == 0 ? kChunkStart : 0);
  return o;
}

}  // namespace

namespace blake3_internal {

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                        bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    const uint64_t ctr = counter + (increment_counter ? i : 0);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, ctr, f);
    }
    store_cv(out + 32 * i, cv);
  }
}

}  // namespace blake3_internal

Blake3Hasher::Blake3Hasher() { reset(); }

void Blake3Hasher::reset() {
  reset_chunk(0);
  stack_len_ = 0;
}

void Blake3Hasher::reset_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof chunk_.cv);
  chunk_.counter = counter;
  std::memset(chunk_.buf, 0, sizeof chunk_.buf);
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3Hasher::chunk_update(const uint8_t* p, size_t n) {
  while (n > 0) {
    // The buffered block is compressed only once more bytes arrive, since the
    // final block of a chunk needs the chunk-end flag.
    if (chunk_.buf_len == kBlockLen) {
      const uint8_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      compress_in_place(chunk_.cv, chunk_.buf, kBlockLen, chunk_.counter, start);
      ++chunk_.blocks_compressed;
      chunk_.buf_len = 0;
      std::memset(chunk_.buf, 0, sizeof chunk_.buf);
    }
    const size_t take = std::min(kBlockLen - chunk_.buf_len, n);
    std::memcpy(chunk_.buf + chunk_.buf_len, p, take);
    chunk_.buf_len = static_cast<uint8_t>(chunk_.buf_len + take);
    p += take;
    n -= take;
  }
}

void Blake3Hasher::merge_stack(uint64_t chunks_before) {
  const size_t want = static_cast<size_t>(std::popcount(chunks_before));
  while (stack_len_ > want) {
    uint8_t merged[32];
    parent_output(stack_[stack_len_ - 2], stack_[stack_len_ - 1]).chaining_value(merged);
    --stack_len_;
    std::memcpy(stack_[stack_len_ - 1], merged, 32);
  }
}

void Blake3Hasher::push_cv(const uint8_t cv[32], uint64_t chunks_before) {
  merge_stack(chunks_before);
  std::memcpy(stack_[stack_len_++], cv, 32);
}

void Blake3Hasher::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  HashManyFn hash_many = nullptr;
  while (n > 0) {
    if (chunk_.len() == kChunkLen) {
      // More input follows, so this chunk is not the root.
      uint8_t cv[32];
      chunk_output(chunk_.cv, chunk_.buf, kBlockLen, chunk_.counter, chunk_.blocks_compressed)
          .chaining_value(cv);
      push_cv(cv, chunk_.counter);
      reset_chunk(chunk_.counter + 1);
    }
    if (chunk_.len() == 0 && n > kChunkLen) {
      // Bulk path: the largest whole subtree that fits and is aligned to
      // its size in the tree. It may take all remaining input, so only its
      // children are pushed; their parent is formed by a later merge or by
      // finalize() (as the root if nothing else comes).
      size_t chunks = std::bit_floor(std::min(n / kChunkLen, kMaxSubtreeChunks));
      const uint64_t counter = chunk_.counter;
      while ((counter & (chunks - 1)) != 0) chunks /= 2;
      if (chunks == 1) {
        // Input continues past this chunk (n > kChunkLen): not the root.
        uint8_t cv[32];
        hash_many_portable(&p, 1, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, cv);
        push_cv(cv, counter);
      } else {
        if (hash_many == nullptr) hash_many = active_hash_many();
        uint8_t children[64];
        hash_subtree_children(hash_many, p, chunks, counter, children);
        push_cv(children, counter);
        push_cv(children + 32, counter + chunks / 2);
      }
      reset_chunk(counter + chunks);
      p += chunks * kChunkLen;
      n -= chunks * kChunkLen;
      continue;
    }
    const size_t take = std::min(kChunkLen - chunk_.len(), n);
    chunk_update(p, take);
    p += take;
    n -= take;
    // The current chunk now holds input, so everything stacked precedes
    // more data and can be merged.
    merge_stack(chunk_.counter);
  }
}

Digest32 Blake3Hasher::finalize() const {
  Output o;
  size_t remaining = stack_len_;
  if (chunk_.len() > 0 || stack_len_ == 0) {
    // The stack is fully merged here (see update()); the current chunk is
    // the rightmost node.
    o = chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.counter,
                     chunk_.blocks_compressed);
  } else {
    // Input ended with a bulk subtree whose two children are on top.
    o = parent_output(stack_[stack_len_ - 2], stack_[stack_len_ - 1]);
    remaining -= 2;
  }
  // Fold in the stacked subtrees, right to left.
  for (size_t i = remaining; i > 0; --i) {
    uint8_t right[32];
    o.chaining_value(right);
    o = parent_output(stack_[i - 1], right);
  }
  return o.root_digest();
}

Digest32 blake3(std::span<const uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Digest32 blake3_parallel(std::span<const uint8_t> data) {
  // Each piece is a whole subtree of the input's tree, aligned to its size;
  // with two pieces at least, none of them is the root.
  constexpr size_t kPieceBytes = kMaxSubtreeChunks * kChunkLen;
  constexpr size_t kMinPieces = 4;
  const size_t pieces = data.size() / kPieceBytes;
  if (pieces < kMinPieces || pool::concurrency() < 2) return blake3(data);
  std::vector<Digest32> cvs(pieces);
  const HashManyFn hash_many = active_hash_many();
  pool::parallel_for(0, pieces, 1, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      uint8_t children[64];
      hash_subtree_children(hash_many, data.data() + i * kPieceBytes, kMaxSubtreeChunks, i * kMaxSubtreeChunks,
                            children);
      parent_output(children, children + 32).chaining_value(cvs[i].data());
    }
  });
  // The pieces' chaining values as update() would have stacked them, then
  // the rest of the input.
  Blake3Hasher h;
  for (size_t i = 0; i < pieces; ++i) h.push_cv(cvs[i].data(), i * kMaxSubtreeChunks);
  h.reset_chunk(pieces * kMaxSubtreeChunks);
  h.update(data.subspan(pieces * kPieceBytes));
  return h.finalize();
}

bool blake3_kernel_available(Blake3Kernel kernel) { return g_kernel.available(kernel); }

Blake3Kernel blake3_kernel() { return g_kernel.current(); }

const char* blake3_kernel_name(Blake3Kernel kernel) { return simd_level_name(kernel, "portable"); }

const char* blake3_kernel_name() { return blake3_kernel_name(blake3_kernel()); }

bool blake3_avx2_active() { return blake3_kernel() != Blake3Kernel::kPortable; }

bool blake3_force_kernel_for_testing(Blake3Kernel kernel) { return g_kernel.force(kernel); }

void blake3_unforce_kernel_for_testing() { g_kernel.unforce(); }

void blake3_force_portable_for_testing(bool on) {
  if (on) {
    blake3_force_kernel_for_testing(Blake3Kernel::kPortable);
  } else {
    blake3_unforce_kernel_for_testing();
  }
}

}  // namespace zorbet
