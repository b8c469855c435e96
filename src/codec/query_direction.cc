/*
 * Returns a power-of-two rescaled copy of a query only when its single-precision squared sum is
 * not finite or, if asked, too small.
 */
#include "codec/query_direction.h"

#include <cmath>

namespace zorbet {

namespace {

// 2^-40: a norm below about 1e-6.
constexpr float kSmallestSum = 9.094947e-13f;

}  // namespace

std::optional<std::vector<float>> overflow_free_query(std::span<const float> query, bool lift_small) {
  float sum = 0.0f;
  float largest = 0.0f;
  for (const float v : query) {
    sum = sum + v * v;
    largest = std::fmax(largest, std::fabs(v));
  }
  if (!std::isfinite(largest) || largest == 0.0f) return std::nullopt;
  const bool small = lift_small && sum < kSmallestSum;
  if (std::isfinite(sum) && !small) return std::nullopt;
  // For largest 1e30, ilogb is 99 and the shift -99 puts it in [1, 2).
  const int shift = -std::ilogb(largest);
  std::vector<float> out(query.size());
  for (size_t i = 0; i < query.size(); ++i) out[i] = std::ldexp(query[i], shift);
  return out;
}

}  // namespace zorbet
