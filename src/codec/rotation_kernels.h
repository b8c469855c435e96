// Internal to the rotation: the block kernels for B >= 8, shared by the
// scalar code (rotation.cc) and the SIMD files (rotation_avx2.cc,
// rotation_avx512.cc). Each transforms every block of `len` values in place;
// `len` is a multiple of `block`, `block` a power of two >= 8. Forward: sign,
// stages, scale; inverse: stages, scale, sign. All give identical bits.
#pragma once

#include <cstddef>

namespace zorbet::rotation_internal {

using RotateBlocksFn = void (*)(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse);

void rotate_blocks_scalar(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse);

// Defined only when built for x86-64; callers check the CPU first.
void rotate_blocks_avx2(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse);
// Blocks of 8 go to the AVX2 kernel.
void rotate_blocks_avx512(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse);

}  // namespace zorbet::rotation_internal
