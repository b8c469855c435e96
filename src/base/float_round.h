// Rounding of floats as std::round does it (halves away from zero), with no
// call into libm: query preparation rounds hundreds of values a query, and
// without SSE4.1 the compiler makes each std::round a call.
#pragma once

#include <cmath>
#include <cstdint>

namespace zorbet {

// std::round(v), bit for bit: NaN and infinities come back as they are,
// and -0.0 and negative values that round to zero give -0.0.
inline float round_half_away(float v) {
  const float a = std::fabs(v);
  // From 2^23 on every float is whole; NaN fails the test too.
  if (!(a < 8388608.0f)) return v;
  float t = static_cast<float>(static_cast<int32_t>(a));  // toward zero
  // a - t is exact: both lie within a factor of two of each other, or t is 0.
  t += a - t >= 0.5f ? 1.0f : 0.0f;
  return std::copysign(t, v);
}

}  // namespace zorbet
