// The ring table answers either the exact ring of every ratio near the one
// asked (within the slack) or "undecided"; rarely the latter.
#include "codec/upq/upq_ring_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

// The ring is the number of thresholds strictly below r, taken through lower_bound, so equal
// thresholds count as above. With {0.5, 0.5, 1.0, ...}, r = 0.5 gives 0 and r = 0.7 gives 2. An
// empty list always gives 0.
size_t exact_ring(const std::vector<float>& t, float r) {
  return static_cast<size_t>(std::lower_bound(t.begin(), t.end(), r) - t.begin());
}

TEST(UpqRingLookup, DecidedRingsHoldAcrossTheSlack) {
  struct Case {
    const char* name;
    std::vector<float> thresholds;
  };
  std::vector<float> dense;
  for (int i = 1; i <= 47; ++i) dense.push_back(0.08f * static_cast<float>(i));
  const std::vector<Case> cases = {
      {"dense", dense},
      {"repeated and infinite", {0.5f, 0.5f, 1.0f, 2.0f, 2.0f, INFINITY, INFINITY}},
      {"one", {1.0f}},
      {"none", {}},
      {"all infinite", {INFINITY, INFINITY}},
      {"huge", {0.25f, 1e30f}},
  };
  test::SeededFloats rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpqRingLookup lookup(c.thresholds);
    size_t undecided = 0, n = 0;
    std::vector<float> probes;
    for (int i = 0; i < 100000; ++i) probes.push_back(std::fabs(rng.gaussish()) * 2.0f);
    for (float t : c.thresholds) {
      if (!std::isfinite(t)) continue;
      // Probes within ±6e-6 relative of each finite threshold sit where ring boundaries, and so
      // undecided answers, lie.
      for (int u = -3; u <= 3; ++u) probes.push_back(t * (1.0f + static_cast<float>(u) * 2e-6f));
    }
    // Zero, a tiny ratio, and ratios far past every finite threshold.
    for (float r : {0.0f, 1e-30f, 1e6f, 3e38f}) probes.push_back(r);
    for (float r : probes) {
      ++n;
      const uint16_t ring = lookup.ring(r);
      if (ring == UpqRingLookup::kUndecided) {
        ++undecided;
        continue;
      }
      // A decided ring must also be the exact ring at half the slack below and above r.
      for (float near :
           {r, r * (1.0f - 0.5f * UpqRingLookup::kRingSlack), r * (1.0f + 0.5f * UpqRingLookup::kRingSlack)}) {
        ASSERT_EQ(ring, exact_ring(c.thresholds, near)) << "r " << r << " near " << near;
      }
    }
    // Undecided answers must stay under one probe in twenty.
    EXPECT_LT(undecided * 20, n);
  }
}

}  // namespace
}  // namespace zorbet
