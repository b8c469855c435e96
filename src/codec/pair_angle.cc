/*
 * Dispatches the pair angle kernel and holds its scalar twin, the reference whose steps and
 * doubtful list every SIMD path must reproduce exactly.
 */
#include "codec/pair_angle.h"

#include <cmath>

namespace zorbet {

using namespace pair_angle_internal;

KernelSwitch& pair_angle_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}

size_t pair_angle_steps_scalar(const float* xy, size_t pairs, const float* factors, size_t factor_stride,
                               int32_t* steps, uint32_t* doubtful) {
  size_t count = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const float x = xy[2 * i], y = xy[2 * i + 1];
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float mx = ax > ay ? ax : ay;
    const float mn = ax > ay ? ay : ax;
    // A zero pair fails mx >= kSmallest and a NaN coordinate fails the ordered comparisons, so
    // neither is covered; its t may then be NaN, but the pair is listed as doubtful anyway.
    const bool covered = ax <= kLargest && ay <= kLargest && mx >= kSmallest;
    const float t = mn / mx;
    const float s = t * t;
    float p = kAtan[7];
    for (int k = 6; k >= 0; --k) p = p * s + kAtan[k];
    float r = p * t;
    // Folds the first-octant angle out to the full circle. For (x, y) = (-1, 1): t is 1 and r is
    // about pi/4; ay is not above ax, x is negative, so r becomes 3pi/4.
    if (ay > ax) r = kHalfPi - r;
    if (x < 0.0f) r = kPi - r;
    // The test is on the sign bit, so y = -0.0 negates the angle too, as atan2 does.
    if (std::signbit(y)) r = -r;
    const float v = r * factors[i * factor_stride];
    const float n = std::nearbyint(v);
    const float d = std::fabs(v - n);
    // The negated comparison also sends a NaN distance to the doubtful list.
    if (!covered || !(d <= 0.5f - kAngleMargin)) {
      steps[i] = 0;
      doubtful[count++] = static_cast<uint32_t>(i);
    } else {
      steps[i] = static_cast<int32_t>(n);
    }
  }
  return count;
}

size_t pair_angle_steps(const float* xy, size_t pairs, const float* factors, size_t factor_stride, int32_t* steps,
                        uint32_t* doubtful) {
  // Every non-scalar kind runs the AVX2 kernel, Avx512 included.
  if (pair_angle_kernel_switch().current() != SimdKernel::kScalar) {
    return pair_angle_steps_avx2(xy, pairs, factors, factor_stride, steps, doubtful);
  }
  return pair_angle_steps_scalar(xy, pairs, factors, factor_stride, steps, doubtful);
}

}  // namespace zorbet
