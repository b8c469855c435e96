// The rotation both vector codecs code in: every coordinate multiplied by a
// pseudo-random sign (SplitMix64 bits), then each block of B consecutive
// coordinates through an orthonormal Walsh-Hadamard transform in natural
// (Sylvester) order. It keeps norms and inner products, and is reproduced
// exactly from (dimension, block size, seed).
//
// Pure functions over caller buffers; any number of threads may rotate their
// own buffers with one shared sign list at once. Blocks of 8 values or more
// go through a SIMD kernel chosen at run time (see rotation_kernel_switch());
// every kernel gives the bits of the scalar definition, since each element
// sees the same additions, subtractions and multiplications in the same
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "codec/kernel_choice.h"

namespace zorbet {

// One SplitMix64 step: advances `state` and returns the next 64-bit draw.
uint64_t splitmix64_next(uint64_t& state);

// n signs (+1.0f or -1.0f): sign i is bit (i mod 64) of draw i / 64 of
// SplitMix64 started at `seed`, a 0 bit giving +1. A shorter list is a prefix
// of a longer one from the same seed.
std::vector<float> random_signs(uint64_t seed, size_t n);

// Signs then transform, in place. Format errors, checked in this order before
// anything changes: "block_hadamard_forward: data len {} != signs len {}",
// "block_hadamard_forward: block_size {} must be a positive power of two",
// "block_hadamard_forward: data len {} is not a multiple of block_size {}".
Status block_hadamard_forward(std::span<float> data, std::span<const float> signs, size_t block_size);

// Transform then signs: undoes the forward rotation up to rounding. The same
// checks, messages naming block_hadamard_inverse.
Status block_hadamard_inverse(std::span<float> data, std::span<const float> signs, size_t block_size);

// The unsigned transform of every whole block of `data`, in place: butterfly
// stages of stride 1, 2, ..., B/2, each pair (a, b) becoming (a + b, a - b),
// then every value times 1 / sqrt(B) (computed as 1.0f / sqrtf(B)). The
// scalar definition; `block_size` must be a power of two (unchecked).
void hadamard_butterfly(std::span<float> data, size_t block_size);

// The kernel choice for blocks of 8 values or more.
KernelSwitch& rotation_kernel_switch();

}  // namespace zorbet
