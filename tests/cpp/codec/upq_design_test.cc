#include "codec/upq/upq_design.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"
#include "codec/upq/upq_geometry.h"
#include "support/upq_samples.h"

namespace zorbet {
namespace {

const std::vector<float>& rayleigh() {
  static const std::vector<float> sample = upq_rayleigh_sample();
  return sample;
}

std::string hex(const Digest32& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// BLAKE3 of the radii (f32 bit patterns) then the phase counts (u32), all
// little-endian.
std::string design_digest(const UpqDesign& d) {
  Blake3Hasher h;
  for (const float r : d.ring_radii) {
    const uint32_t bits = std::bit_cast<uint32_t>(r);
    const uint8_t b[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                          static_cast<uint8_t>(bits >> 24)};
    h.update(b);
  }
  for (const uint32_t p : d.ring_phases) {
    const uint8_t b[4] = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                          static_cast<uint8_t>(p >> 24)};
    h.update(b);
  }
  return hex(h.finalize());
}

// What the codec parameters accept: 2..65535 rings; radii finite, positive
// and strictly ascending; counts powers of two in [4, cells] summing to at
// most cells; bases the running sums.
void expect_storable(const UpqDesign& d, uint32_t cells) {
  const size_t rings = d.ring_radii.size();
  ASSERT_GE(rings, 2u);
  ASSERT_EQ(d.ring_phases.size(), rings);
  ASSERT_EQ(d.ring_bases.size(), rings);
  ASSERT_EQ(d.ring_thresholds.size(), rings - 1);
  EXPECT_EQ(d.cells, cells);
  uint64_t sum = 0;
  float previous = 0.0f;
  for (size_t k = 0; k < rings; ++k) {
    EXPECT_TRUE(std::isfinite(d.ring_radii[k]) && d.ring_radii[k] > previous) << "ring " << k;
    previous = d.ring_radii[k];
    EXPECT_TRUE(std::has_single_bit(d.ring_phases[k]) && d.ring_phases[k] >= 4) << "ring " << k;
    EXPECT_EQ(d.ring_bases[k], sum);
    sum += d.ring_phases[k];
  }
  EXPECT_LE(sum, cells);
}

TEST(UpqDesignFit, EmptySampleIsRefused) {
  const auto d = UpqDesign::fit({}, 2048);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error::format("UpqDesign::fit: need a non-empty sample and ≥2 rings"));
}

// Pinned so that a change of the algorithm, the compiler's arithmetic or
// libm's cbrt shows up; an independent fit also gives 32 rings here.
TEST(UpqDesignFit, RayleighDesignFor2048CellsIsPinned) {
  const auto d = UpqDesign::fit(rayleigh(), 2048);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->ring_radii.size(), 32u);
  expect_storable(*d, 2048);
  EXPECT_EQ(design_digest(*d), "0b8229a7976ccfc2226dd87247994cb14980df92232c7aebd2fa7f2023f0c0ef");
  const auto again = UpqDesign::fit(rayleigh(), 2048);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(design_digest(*again), design_digest(*d));
  EXPECT_EQ(again->distortion, d->distortion);
}

TEST(UpqDesignFit, RayleighBudgets) {
  for (const uint32_t cells : {8u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u}) {
    SCOPED_TRACE(cells);
    const auto d = UpqDesign::fit(rayleigh(), cells);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    expect_storable(*d, cells);
  }
}

// Every ring holds at least 4 cells, so a budget holds at most a quarter of
// its size in rings: the usual counts while they fit, else smaller ones.
TEST(UpqDesignFit, RingCountsFollowTheBudget) {
  struct Case {
    uint32_t cells;
    std::vector<uint32_t> rings;
  };
  const Case cases[] = {
      {8, {2}},
      {16, {2, 4}},
      {32, {2, 4, 8}},
      {64, {4, 8, 16}},
      {128, {24, 32}},
      {192, {24, 32, 40, 48}},
      {2048, {24, 32, 40, 48}},
  };
  for (const Case& c : cases) EXPECT_EQ(upq_candidate_rings(c.cells), c.rings) << c.cells;
}

TEST(UpqDesignFit, BudgetBelowTwoRingsIsRefusedFirst) {
  for (const uint32_t cells : {0u, 4u, 7u}) {
    const auto d = UpqDesign::fit({}, cells);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), Error::format("UpqDesign::fit: cells " + std::to_string(cells) +
                                       " below the smallest budget 8 (two rings of 4 cells)"));
  }
}

// The engine's designs for the fixture's samples, which the Python tests fit
// independently.
TEST(UpqDesignFit, MatchesTheSharedFixture) {
  const char* root = std::getenv("ZORBET_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto cases = test::read_design_cases(std::string(root) + "/tests/data/upq_designs.txt");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const auto d = UpqDesign::fit(test::design_case_sample(c, rayleigh()), c.cells);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->ring_phases, c.phases);
    EXPECT_EQ(d->ring_radii, c.radii);
  }
}

// Small samples used to let the equal split of the first pass win, a count
// the codec cannot store; in about half of these the first pass has the
// lowest error.
TEST(UpqDesignFit, SmallEmpiricalSamplesGiveStorableDesigns) {
  for (const uint32_t cells : {256u, 512u}) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      const size_t n = 50 + (seed * 37) % 351;
      SCOPED_TRACE(testing::Message() << "cells " << cells << " seed " << seed << " n " << n);
      const auto d = UpqDesign::fit(test::rayleigh_like_radii(n, seed), cells);
      ASSERT_TRUE(d.ok()) << d.error().to_string();
      expect_storable(*d, cells);
    }
  }
}

TEST(UpqDesignFit, OneValueFitsWithEmptyRingsAboveIt) {
  const std::vector<float> one = {1.25f};
  const auto d = UpqDesign::fit(one, 256);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  expect_storable(*d, 256);
  EXPECT_LT(d->ring_radii[0], 1.25f);
}

// All-zero radii give every candidate from its second pass on the error 0:
// the strict comparison keeps the first candidate, 24 rings.
TEST(UpqDesignFit, EqualDistortionKeepsFewerRings) {
  const std::vector<float> zeros(100, 0.0f);
  const auto d = UpqDesign::fit(zeros, 256);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->distortion, 0.0);
  EXPECT_EQ(d->ring_radii.size(), 24u);
}

// Above 799,999 values the sample is thinned by an integer stride: with
// 800,000 values only the even indices count.
TEST(UpqDesignFit, LargeSamplesAreThinnedByStride) {
  const std::vector<float>& base = rayleigh();
  auto interleaved = [&](size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 2 == 0 ? base[i / 2] : 3.0f * base[i / 2];
    return v;
  };
  const auto evens = UpqDesign::fit(base, 512);
  const auto halved = UpqDesign::fit(interleaved(800000), 512);
  const auto whole = UpqDesign::fit(interleaved(799999), 512);
  ASSERT_TRUE(evens.ok() && halved.ok() && whole.ok());
  EXPECT_EQ(design_digest(*halved), design_digest(*evens));
  EXPECT_EQ(halved->distortion, evens->distortion);
  EXPECT_NE(design_digest(*whole), design_digest(*evens));
}

TEST(UpqRingThresholds, BoundariesOfTheErrorModel) {
  EXPECT_TRUE(upq_ring_thresholds(std::vector<double>{1.0}, std::vector<double>{0.1}).empty());
  // Equal weights put the boundary at the midpoint: (v^2 - b^2) / (2 (v - b)).
  const std::vector<double> radii = {1.0, 2.0, 2.5};
  const std::vector<double> equal = {0.0, 0.0, 0.0};
  EXPECT_EQ(upq_ring_thresholds(radii, equal), (std::vector<double>{1.5, 2.25}));
  // A boundary below its predecessor is raised to it.
  const auto raised = upq_ring_thresholds(std::vector<double>{1.0, 2.0, 2.1}, std::vector<double>{0.0, 0.5, 0.0});
  EXPECT_EQ(raised, (std::vector<double>{3.0, 3.0}));
  // A non-positive denominator gives +inf.
  const auto t = upq_ring_thresholds(radii, std::vector<double>{0.0, 0.0, 5.0});
  EXPECT_EQ(t, (std::vector<double>{1.5, INFINITY}));
}

}  // namespace
}  // namespace zorbet
