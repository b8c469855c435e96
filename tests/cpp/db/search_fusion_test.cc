/*
 * Tests for `fuse`, `half_life_factor`, `add_recency_channel` and the float ordering helpers.
 * `fuse` combines per-channel rankings in one of two ways: by reciprocal rank, or by a weighted
 * min-max normalisation of each channel. `add_recency_channel` then adds rank terms by creation
 * time to the fused table, and `sort_by_score` orders rows under `total_order_above`. The two
 * helpers below build inputs from (frame, score) pairs and read results back by frame.
 */
#include "db/search_fusion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace zorbet::db {
namespace {

// Hits are added in the order given, and that order is the rank order `fuse` reads: the first pair
// is position 0.
ChannelRanking ranking(bool text, const std::vector<std::pair<uint64_t, float>>& hits) {
  ChannelRanking r;
  r.text = text;
  for (const auto& [frame, score] : hits) r.add(frame, score);
  return r;
}

// Keyed by frame, so the map loses the table's row order; tests that check order read `rows()`
// directly.
std::map<uint64_t, float> as_map(const FusedScores& fused) {
  std::map<uint64_t, float> out;
  for (const auto& [frame, score] : fused.rows()) out[frame] = score;
  return out;
}

TEST(Fuse, ReciprocalRankAddsOnePerPositionInF32) {
  // Frame 1 at text position 0 and vector position 2; frame 2 only at the
  // vector channel's first position.
  const std::vector<ChannelRanking> channels = {ranking(true, {{1, 9.0f}, {3, 1.0f}}),
                                                ranking(false, {{2, -0.1f}, {4, -0.2f}, {1, -0.3f}})};
  // RRF ignores the scores and uses only positions, zero-based: with k = 60, frame 1 gets
  // 1/(60+0+1) from text and 1/(60+2+1) from vector.
  auto fused = as_map(fuse(channels, Fusion{Fusion::Rrf{60}}));
  EXPECT_EQ(fused.at(1), 1.0f / 61.0f + 1.0f / 63.0f);
  EXPECT_EQ(fused.at(2), 1.0f / 61.0f);
  EXPECT_EQ(fused.at(3), 1.0f / 62.0f);
  // Position 1 with k = 60 gives 1/(60+1+1) = 1/62.
  EXPECT_EQ(rrf_term(1, 60.0f), 1.0f / 62.0f);
  // An empty ranking (the text channel found nothing) adds nothing.
  auto alone =
      as_map(fuse(std::vector<ChannelRanking>{ranking(true, {}), ranking(false, {{5, 0.0f}})}, Fusion{Fusion::Rrf{0}}));
  EXPECT_EQ(alone.size(), 1u);
  // With k = 0, the first position gives 1/(0+0+1) = 1.
  EXPECT_EQ(alone.at(5), 1.0f);
}

TEST(Fuse, WeightedNormalisesEachChannelByItsRange) {
  const std::vector<ChannelRanking> text = {ranking(true, {{3, 6.0f}, {2, 4.0f}, {1, 2.0f}})};
  // The first weight applies to text channels and the second to vector channels. Here min 2 and
  // max 6 map frame 2's score 4 to (4-2)/(6-2) = 0.5.
  auto fused = as_map(fuse(text, Fusion{Fusion::Weighted{1.0f, 0.0f}}));
  EXPECT_EQ(fused.at(1), 0.0f);
  EXPECT_EQ(fused.at(2), 0.5f);
  EXPECT_EQ(fused.at(3), 1.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<ChannelRanking> mixed = {
      ranking(true, {{1, 5.0f}}),                          // one frame: 0.5 x w
      ranking(false, {{1, -1.0f}, {2, -1.0f}}),            // flat: 0.5 x w
      ranking(false, {{3, nan}, {1, -1.0f}, {2, -3.0f}}),  // NaN passed over by min and max
  };
  // Frame 1 gets 0.5×2 from the single-frame text channel and 0.5×4 from the flat channel. In the
  // third channel the range skips NaN, giving min -3 and max -1, so frame 1's -1 maps to 1 and
  // adds 1×4, for a total of 7.
  auto w = fuse(mixed, Fusion{Fusion::Weighted{2.0f, 4.0f}});
  auto m = as_map(w);
  EXPECT_EQ(m.at(1), 0.5f * 2.0f + 0.5f * 4.0f + 1.0f * 4.0f);
  EXPECT_EQ(m.at(2), 0.5f * 4.0f + 0.0f);
  // A NaN score is not clamped; it carries NaN into the fused sum.
  EXPECT_TRUE(std::isnan(m.at(3)));
  // The fused table keeps the order in which frames first appear.
  ASSERT_EQ(w.rows().size(), 3u);
  EXPECT_EQ(w.rows()[0].first, 1u);
  EXPECT_EQ(w.rows()[1].first, 2u);
  EXPECT_EQ(w.rows()[2].first, 3u);
}

TEST(Fuse, AFrameTwiceInOneVectorRankingCountsOnceWhenWeighted) {
  // Two vectors of one frame in one space: two ranks, the last score kept.
  ChannelRanking r = ranking(false, {{1, -0.1f}, {2, -0.2f}, {1, -0.4f}});
  auto rrf = as_map(fuse(std::vector<ChannelRanking>{r}, Fusion{Fusion::Rrf{60}}));
  EXPECT_EQ(rrf.at(1), 1.0f / 61.0f + 1.0f / 63.0f);
  auto weighted = as_map(fuse(std::vector<ChannelRanking>{r}, Fusion{Fusion::Weighted{0.0f, 1.0f}}));
  EXPECT_EQ(weighted.at(1), 0.0f);  // -0.4 is the minimum
  // Frame 2's -0.2 is the maximum of the deduplicated scores, so it maps to 1.
  EXPECT_EQ(weighted.at(2), 1.0f);
}

TEST(HalfLife, DecaysByTheAgeInHalfLives) {
  const int64_t created = 1'700'000'000;
  // The factor is 2^(-age / half-life), with days converted at 86400 seconds: one day of age at a
  // one-day half-life gives 0.5.
  EXPECT_EQ(half_life_factor(1.0, created + 86400, created), 0.5f);
  EXPECT_EQ(half_life_factor(2.0, created + 86400, created), static_cast<float>(std::exp2(-0.5)));
  // days = 0 (and a NaN product) is a half-life of one second.
  EXPECT_EQ(half_life_factor(0.0, created + 3, created), 0.125f);
  EXPECT_EQ(half_life_factor(std::numeric_limits<double>::quiet_NaN(), created + 1, created), 0.5f);
  // Negative days fall back to a one-second half-life, the same as zero: one second of age gives
  // 0.5.
  EXPECT_EQ(half_life_factor(-5.0, created + 1, created), 0.5f);
  // Created in the future: age 0.
  EXPECT_EQ(half_life_factor(1.0, created, created + 1000), 1.0f);
  // now - created saturates instead of wrapping at the i64 limits.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // A saturated age spans so many half-lives that the factor underflows to 0. The reversed pair
  // saturates negative and clamps to age 0, giving 1.
  EXPECT_EQ(half_life_factor(1.0, max, min), 0.0f);
  EXPECT_EQ(half_life_factor(1.0, min, max), 1.0f);
  EXPECT_EQ(half_life_factor(1.0, max, -1), 0.0f);
  EXPECT_EQ(half_life_factor(1.0, min, 1), 1.0f);
  // A 1e300-day half-life makes even the saturated age negligible, so the factor rounds to 1.
  EXPECT_EQ(half_life_factor(1e300, max, min), 1.0f);
}

TEST(RecencyChannel, AddsWeightedRanksNewestFirstTiesInTableOrder) {
  FusedScores fused;
  fused.at(1) = 0.0f;
  fused.at(2) = 0.0f;
  fused.at(3) = 0.0f;
  const std::vector<std::pair<uint64_t, int64_t>> created = {{1, 100}, {2, 300}, {3, 100}};
  // Ranks run newest first with k = 60 and weight 2: frame 2, at time 300, is rank 0 and gets
  // 2/61. Frames 1 and 3 tie at time 100 and keep table order, taking ranks 1 and 2.
  add_recency_channel(fused, created, 60.0f, 2.0f);
  auto m = as_map(fused);
  EXPECT_EQ(m.at(2), 2.0f / 61.0f);
  EXPECT_EQ(m.at(1), 2.0f / 62.0f);
  EXPECT_EQ(m.at(3), 2.0f / 63.0f);
}

TEST(TotalOrder, RanksNaNsAndSignedZerosAndSortsStably) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The ladder descends strictly: positive NaN sits above +inf, -NaN below -inf, and +0 above -0.
  const float ladder[] = {nan, inf, 1.0f, 0.0f, -0.0f, -1.0f, -inf, -nan};
  for (size_t i = 0; i + 1 < std::size(ladder); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(total_order_above(ladder[i], ladder[i + 1]));
    EXPECT_FALSE(total_order_above(ladder[i + 1], ladder[i]));
    EXPECT_FALSE(total_order_above(ladder[i], ladder[i]));
  }
  std::vector<std::pair<uint64_t, float>> rows = {{1, -nan}, {2, 0.5f}, {3, -0.0f}, {4, nan},
                                                  {5, 0.0f}, {6, 0.5f}, {7, -inf},  {8, 0.5f}};
  // The sort is descending and stable, so the three 0.5 rows keep their input order 2, 6, 8.
  sort_by_score(rows);
  std::vector<uint64_t> order;
  for (const auto& r : rows) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 2, 6, 8, 5, 3, 7, 1}));
}

}  // namespace
}  // namespace zorbet::db
