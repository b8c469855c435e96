/*
 * Draws the sign list and applies the signed block Walsh-Hadamard transform in place. After
 * validation, rotate() passes blocks of 8 or more, with the precomputed 1/sqrt(B), to the kernel
 * the switch currently selects, and handles blocks of 1, 2 and 4 itself. Forward applies signs
 * before the stages and inverse after the scaling; the scaled Hadamard matrix is symmetric and
 * orthogonal, so this order undoes the forward pass.
 */
#include "codec/rotation.h"

#include <cmath>
#include <string>

#include "codec/rotation_kernels.h"

namespace zorbet {

namespace rotation_internal {

namespace {

// The stages of stride 1 ... block/2 over one block.
void butterfly_stages(float* x, size_t block) {
  // Stride h runs 1, 2, ..., block/2, each stage pairing elements h apart inside runs of 2h; a
  // block of 8 takes three stages.
  for (size_t h = 1; h < block; h <<= 1) {
    for (size_t run = 0; run < block; run += 2 * h) {
      for (size_t j = run; j < run + h; ++j) {
        const float a = x[j];
        const float b = x[j + h];
        x[j] = a + b;
        x[j + h] = a - b;
      }
    }
  }
}

}  // namespace

void rotate_blocks_scalar(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse) {
  for (size_t start = 0; start < len; start += block) {
    float* x = data + start;
    const float* sg = signs + start;
    if (!inverse) {
      for (size_t i = 0; i < block; ++i) x[i] = x[i] * sg[i];
    }
    butterfly_stages(x, block);
    for (size_t i = 0; i < block; ++i) x[i] = x[i] * scale;
    if (inverse) {
      for (size_t i = 0; i < block; ++i) x[i] = x[i] * sg[i];
    }
  }
}

#if !(defined(__x86_64__) && defined(__GNUC__))
// On builds other than x86-64 with a GCC-style compiler both SIMD names run the scalar kernel, so
// any switch setting yields the scalar result.
void rotate_blocks_avx2(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse) {
  rotate_blocks_scalar(data, signs, len, block, scale, inverse);
}
void rotate_blocks_avx512(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse) {
  rotate_blocks_scalar(data, signs, len, block, scale, inverse);
}
#endif

}  // namespace rotation_internal

namespace {

bool is_power_of_two(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

Status check_args(const char* op, size_t data_len, size_t signs_len, size_t block_size) {
  if (data_len != signs_len)
    return Error::format(std::string(op) + ": data len " + std::to_string(data_len) + " != signs len " +
                         std::to_string(signs_len));
  // Zero fails here before the modulo below, which would otherwise divide by zero.
  if (!is_power_of_two(block_size))
    return Error::format(std::string(op) + ": block_size " + std::to_string(block_size) +
                         " must be a positive power of two");
  if (data_len % block_size != 0)
    return Error::format(std::string(op) + ": data len " + std::to_string(data_len) +
                         " is not a multiple of block_size " + std::to_string(block_size));
  return ok_status();
}

// For B = 16 this is 0.25, so the 16-point transform keeps norms.
float block_scale(size_t block_size) { return 1.0f / std::sqrt(static_cast<float>(block_size)); }

rotation_internal::RotateBlocksFn kernel_for(SimdKernel kind) {
  switch (kind) {
    case SimdKernel::kAvx512: return rotation_internal::rotate_blocks_avx512;
    case SimdKernel::kAvx2: return rotation_internal::rotate_blocks_avx2;
    // kScalar and any other value fall through to the scalar kernel.
    case SimdKernel::kScalar: break;
  }
  return rotation_internal::rotate_blocks_scalar;
}

void rotate(std::span<float> data, std::span<const float> signs, size_t block_size, bool inverse) {
  // The SIMD kernels work on 8-value groups, so blocks of 1, 2 and 4 take the scalar path below.
  if (block_size >= 8) {
    kernel_for(rotation_kernel_switch().current())(data.data(), signs.data(), data.size(), block_size,
                                                   block_scale(block_size), inverse);
    return;
  }
  if (!inverse) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = data[i] * signs[i];
  }
  // check_args made the length a multiple of the block, so every value is transformed and scaled
  // here.
  hadamard_butterfly(data, block_size);
  if (inverse) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = data[i] * signs[i];
  }
}

}  // namespace

uint64_t splitmix64_next(uint64_t& state) {
  // The state moves by a fixed increment per call, so the n-th draw depends only on the seed and
  // n.
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<float> random_signs(uint64_t seed, size_t n) {
  std::vector<float> signs(n);
  uint64_t state = seed;
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) {
    // One draw per 64 signs: sign 70 is bit 6 of the second draw.
    if (i % 64 == 0) word = splitmix64_next(state);
    signs[i] = ((word >> (i % 64)) & 1) != 0 ? -1.0f : 1.0f;
  }
  return signs;
}

void hadamard_butterfly(std::span<float> data, size_t block_size) {
  const float scale = block_scale(block_size);
  // Values past the last whole block stay untouched: with 10 values and block 4, only the first 8
  // change.
  const size_t whole = data.size() - data.size() % block_size;
  for (size_t start = 0; start < whole; start += block_size) {
    float* x = data.data() + start;
    for (size_t h = 1; h < block_size; h <<= 1) {
      for (size_t run = 0; run < block_size; run += 2 * h) {
        for (size_t j = run; j < run + h; ++j) {
          const float a = x[j];
          const float b = x[j + h];
          x[j] = a + b;
          x[j + h] = a - b;
        }
      }
    }
    for (size_t i = 0; i < block_size; ++i) x[i] = x[i] * scale;
  }
}

Status block_hadamard_forward(std::span<float> data, std::span<const float> signs, size_t block_size) {
  ZORBET_TRY(check_args("block_hadamard_forward", data.size(), signs.size(), block_size));
  rotate(data, signs, block_size, false);
  return ok_status();
}

Status block_hadamard_inverse(std::span<float> data, std::span<const float> signs, size_t block_size) {
  ZORBET_TRY(check_args("block_hadamard_inverse", data.size(), signs.size(), block_size));
  rotate(data, signs, block_size, true);
  return ok_status();
}

KernelSwitch& rotation_kernel_switch() {
  // One switch for the whole process, built on first call; C++ makes that initialization
  // thread-safe.
  static KernelSwitch sw;
  return sw;
}

}  // namespace zorbet
