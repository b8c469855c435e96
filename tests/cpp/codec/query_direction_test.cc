// Only queries whose squared sum overflows are rescaled, by a power of two
// that keeps their direction; every other query is left alone.
#include "codec/query_direction.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

namespace zorbet {
namespace {

TEST(QueryDirection, OnlyOverflowingNormsAreScaledByAPowerOfTwo) {
  struct Case {
    const char* name;
    std::vector<float> query;
    bool scaled;
  };
  const std::vector<Case> cases = {
      {"ordinary", {0.5f, -2.0f, 3.0f}, false},
      {"zero", {0.0f, -0.0f}, false},
      {"empty", {}, false},
      {"large but summable", std::vector<float>(64, 1e18f), false},
      {"all 1e30", std::vector<float>(64, 1e30f), true},
      {"all FLT_MAX", std::vector<float>(64, FLT_MAX), true},
      {"one FLT_MAX among small values", {1e-3f, -FLT_MAX, 2.0f, 1e-45f}, true},
      {"two values whose squares only overflow together", {1.5e19f, -1.5e19f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifting small queries changes none of these.
    ASSERT_EQ(overflow_free_query(c.query, true).has_value(), c.scaled);
    const auto out = overflow_free_query(c.query);
    ASSERT_EQ(out.has_value(), c.scaled);
    if (!out) continue;
    ASSERT_EQ(out->size(), c.query.size());
    size_t top = 0;
    for (size_t i = 0; i < c.query.size(); ++i) top = std::fabs(c.query[i]) > std::fabs(c.query[top]) ? i : top;
    const float ratio = (*out)[top] / c.query[top];
    EXPECT_EQ(std::ilogb(ratio), -std::ilogb(c.query[top]));
    float largest = 0.0f, sum = 0.0f;
    for (size_t i = 0; i < out->size(); ++i) {
      largest = std::fmax(largest, std::fabs((*out)[i]));
      sum = sum + (*out)[i] * (*out)[i];
      // The same power of two for every value that stays normal.
      if (std::fabs((*out)[i]) >= FLT_MIN) {
        EXPECT_EQ((*out)[i] / c.query[i], ratio) << i;
      }
      EXPECT_EQ(std::signbit((*out)[i]), std::signbit(c.query[i]));
    }
    EXPECT_GE(largest, 1.0f);
    EXPECT_LT(largest, 2.0f);
    EXPECT_TRUE(std::isfinite(sum));
  }
}

// Asked to, a query whose squared norm is below 2^-40 is lifted the same way;
// a zero query never is.
TEST(QueryDirection, SmallNormsAreLiftedWhenAsked) {
  struct Case {
    const char* name;
    std::vector<float> query;
    bool lifted;
  };
  const std::vector<Case> cases = {
      {"zero", {0.0f, -0.0f, 0.0f}, false},
      {"norm 1e-6 and more", {1e-6f, 0.0f}, false},
      {"norm 2^-21", {std::ldexp(1.0f, -21), 0.0f}, true},
      {"all 1e-30", std::vector<float>(64, 1e-30f), true},
      {"subnormals", {1e-45f, -3e-44f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(overflow_free_query(c.query).has_value());
    const auto out = overflow_free_query(c.query, true);
    ASSERT_EQ(out.has_value(), c.lifted);
    if (!out) continue;
    float largest = 0.0f;
    for (size_t i = 0; i < out->size(); ++i) {
      largest = std::fmax(largest, std::fabs((*out)[i]));
      EXPECT_EQ(std::signbit((*out)[i]), std::signbit(c.query[i]));
    }
    EXPECT_GE(largest, 1.0f);
    EXPECT_LT(largest, 2.0f);
  }
}

}  // namespace
}  // namespace zorbet
