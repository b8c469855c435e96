// Checking a scorer's hits against scores a test computed in doubles:
// the hits are the reference's best k non-zero scores, each within 1e-5
// relative, in the reference's order except among scores within 1e-5 of
// each other.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/top_k.h"

namespace zorbet::test {

inline void expect_matches_reference(const std::vector<TextHit>& hits, const std::map<uint64_t, double>& ref, size_t k,
                                     const std::string& what) {
  std::vector<std::pair<uint64_t, double>> want;
  for (const auto& [d, s] : ref) {
    if (s != 0) want.push_back({d, s});
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  ASSERT_EQ(hits.size(), std::min(k, want.size())) << what;
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-5 * std::max(std::abs(a), std::abs(b)); };
  for (size_t i = 0; i < hits.size(); ++i) {
    ASSERT_TRUE(ref.count(hits[i].ordinal)) << what << " hit " << hits[i].ordinal;
    EXPECT_TRUE(near(hits[i].score, ref.at(hits[i].ordinal))) << what << " score of " << hits[i].ordinal;
    EXPECT_TRUE(hits[i].ordinal == want[i].first || near(want[i].second, ref.at(hits[i].ordinal)))
        << what << " rank " << i;
  }
}

}  // namespace zorbet::test
