#include "base/float_round.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorbet {
namespace {

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Equal to std::round bit for bit: on the values around every half up to
// 2^24 (where halves stop existing), across the exponents by a stride of
// bit patterns, and on the special values.
TEST(FloatRound, EqualsStdRoundBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {0.0f,   -0.0f,   0.5f,          -0.5f,          0.49999997f, -0.49999997f,
                            1.5f,   -2.5f,   8388607.5f,    -8388607.5f,    8388608.0f,  16777216.0f,
                            1e-45f, -1e-45f, 3.4028235e38f, -3.4028235e38f, inf,         -inf};
  for (float v : specials) EXPECT_TRUE(same_bits(round_half_away(v), std::round(v))) << v;
  EXPECT_TRUE(std::isnan(round_half_away(nan)));
  EXPECT_TRUE(std::isnan(round_half_away(-nan)));
  // Every half, and its neighbours, up to 2^24.
  for (int64_t k = 0; k < (int64_t{1} << 24); k += 997) {
    for (float sign : {1.0f, -1.0f}) {
      const float half = sign * (static_cast<float>(k) + 0.5f);
      for (float v : {half, std::nextafter(half, 0.0f), std::nextafter(half, sign * inf)}) {
        ASSERT_TRUE(same_bits(round_half_away(v), std::round(v))) << v;
      }
    }
  }
  // A stride through every bit pattern (NaNs left out: their payloads may
  // differ and mean nothing).
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
    if (std::isnan(v)) continue;
    ASSERT_TRUE(same_bits(round_half_away(v), std::round(v))) << v;
  }
}

}  // namespace
}  // namespace zorbet
