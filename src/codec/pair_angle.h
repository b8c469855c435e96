// The angle cell of coordinate pairs, many at a time: for pair i, (x, y) =
// (xy[2i], xy[2i+1]), the integer nearest atan2(y, x) * f_i, where f_i is the
// pair's cells per turn (cells / 6.2831855). Both codecs code a pair's phase
// this way, and a record must not change with how the angle is computed:
// its cell is what rounding libm's single-precision atan2 gives.
//
// So the kernels compute the angle with a polynomial (max error below 1e-6
// radians, far inside the margin below) and settle only the pairs whose
// scaled angle lies farther than kAngleMargin from a cell edge (a
// half-integer), where no error of either computation can change the
// rounding. The other pairs, and every pair the polynomial does not cover
// (a zero, subnormal, huge or non-finite coordinate), are listed as doubtful
// for the caller to code exactly with libm, as it always did.
//
// The scalar twin and the AVX2 kernel run the same single-precision
// operations in the same order, so they give the same steps and the same
// doubtful list; the AVX-512 level runs the AVX2 kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/kernel_choice.h"

namespace zorbet {

KernelSwitch& pair_angle_kernel_switch();

// How far from a half-integer a scaled angle must lie to be settled.
inline constexpr float kAngleMargin = 1.0f / 512;

// The factor of pair i is factors[i * factor_stride], the stride 0 (every
// pair the same factor) or 1; factors must be finite, positive and at most
// 2048 / 6.2831855. Writes steps[i] for every pair (0 for a doubtful one)
// and the doubtful pairs' indices, ascending, to `doubtful` (room for
// `pairs`); returns how many there are.
size_t pair_angle_steps(const float* xy, size_t pairs, const float* factors, size_t factor_stride, int32_t* steps,
                        uint32_t* doubtful);
size_t pair_angle_steps_scalar(const float* xy, size_t pairs, const float* factors, size_t factor_stride,
                               int32_t* steps, uint32_t* doubtful);
size_t pair_angle_steps_avx2(const float* xy, size_t pairs, const float* factors, size_t factor_stride, int32_t* steps,
                             uint32_t* doubtful);

namespace pair_angle_internal {

// atan(t) ~ t * P(t^2) on [0, 1]; Horner from the last coefficient.
inline constexpr float kAtan[8] = {0.9999993443489075f,   -0.33329859375953674f, 0.19946566224098206f,
                                   -0.1390862911939621f,  0.09642194956541061f,  -0.05591228976845741f,
                                   0.021862929686903954f, -0.004054558929055929f};
inline constexpr float kHalfPi = 1.5707963705062866f;
inline constexpr float kPi = 3.1415927410125732f;
// The coordinates the polynomial covers: the larger magnitude within
// [2^-100, 2^100].
inline constexpr float kSmallest = 7.888609052210118e-31f;  // 2^-100
inline constexpr float kLargest = 1.2676506002282294e30f;   // 2^100

}  // namespace pair_angle_internal

}  // namespace zorbet
