// The ranking shared by every vector search path: the distance order, the
// selection of the nearest, the first-stage width and sketch budget with
// their saturation, and the resolution that drops vanished ids before it
// counts.
#include "retrieval/vector/vector_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace zorbet {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

ScoredCandidate sc(float distance, uint64_t id) {
  ScoredCandidate c;
  c.distance = distance;
  c.vector_id = id;
  return c;
}

std::vector<uint64_t> ids_of(const std::vector<ScoredCandidate>& v) {
  std::vector<uint64_t> out;
  for (const auto& c : v) out.push_back(c.vector_id);
  return out;
}

TEST(VectorRanking, DistancesFollowTheTotalOrderThenTheId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ascending = {-nan, -kInf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, kInf, nan};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(distance_order_key(ascending[i]), distance_order_key(ascending[i + 1])) << i;
  }
  EXPECT_TRUE(nearer(sc(1.0f, 9), sc(2.0f, 1)));
  EXPECT_TRUE(nearer(sc(1.0f, 1), sc(1.0f, 2)));
  EXPECT_FALSE(nearer(sc(1.0f, 2), sc(1.0f, 1)));
}

TEST(VectorRanking, KeepNearestCutsEqualDistancesById) {
  struct Case {
    size_t keep;
    std::vector<uint64_t> want;
  };
  // 1 is +inf: it comes last and is cut first; 4, 5 and 6 tie.
  const std::vector<Case> cases = {
      {0, {}}, {2, {7, 3}}, {4, {7, 3, 4, 5}}, {6, {7, 3, 4, 5, 6, 8}}, {100, {7, 3, 4, 5, 6, 8, 1}}};
  for (const Case& c : cases) {
    std::vector<ScoredCandidate> v = {sc(0.5f, 8), sc(0.2f, 6),  sc(0.2f, 4), sc(0.2f, 5),
                                      sc(0.1f, 7), sc(0.15f, 3), sc(kInf, 1)};
    keep_nearest(v, c.keep);
    EXPECT_EQ(ids_of(v), c.want) << c.keep;
  }
}

// The selection equals a full sort by (distance, id) cut at every width,
// on lists with many equal distances, signed zeros, infinities and NaNs;
// the resolution, ranking in steps, gives the same hits.
TEST(VectorRanking, SelectionEqualsAFullSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.25f, 0.5f, 0.5f, -0.0f, 0.0f, kInf, -kInf, nan, -nan, 1e-30f, 0.125f};
  std::mt19937_64 rng(5);
  for (size_t n : {1, 2, 7, 64, 300}) {
    std::vector<ScoredCandidate> all;
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 10 + 3 * i;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < n; ++i) all.push_back(sc(values[rng() % std::size(values)], ids[i]));
    std::vector<ScoredCandidate> sorted = all;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return nearer(a, b); });
    VectorByIdMap live;
    for (const ScoredCandidate& c : all) {
      if (c.vector_id % 2 != 0) continue;
      VectorCatalogEntry e;
      e.vector_id = c.vector_id;
      live.emplace(c.vector_id, e);
    }
    for (size_t keep : {size_t{0}, size_t{1}, n / 3, n - 1, n, n + 5}) {
      std::vector<ScoredCandidate> v = all;
      keep_nearest(v, keep);
      std::vector<ScoredCandidate> want(sorted.begin(),
                                        sorted.begin() + static_cast<std::ptrdiff_t>(std::min(keep, n)));
      EXPECT_EQ(ids_of(v), ids_of(want)) << n << " " << keep;

      std::vector<ScoredCandidate> w = all;
      const std::vector<VectorHit> hits = resolve_nearest(live, w, keep);
      std::vector<uint64_t> want_hits;
      for (const ScoredCandidate& c : sorted) {
        if (want_hits.size() < keep && live.count(c.vector_id) != 0) want_hits.push_back(c.vector_id);
      }
      std::vector<uint64_t> got_hits;
      for (const VectorHit& h : hits) got_hits.push_back(h.vector_id);
      EXPECT_EQ(got_hits, want_hits) << n << " " << keep;
    }
  }
}

TEST(VectorRanking, FirstStageWidthAndBudgetSaturate) {
  const size_t max = std::numeric_limits<size_t>::max();
  EXPECT_EQ(first_stage_keep(10, Rerank::Fast), 10u);
  EXPECT_EQ(first_stage_keep(10, Rerank::Accurate), 30u);
  EXPECT_EQ(first_stage_keep(max / 2, Rerank::Accurate), max);
  EXPECT_EQ(first_stage_keep(max, Rerank::Fast), max);

  struct Case {
    size_t k;
    std::optional<uint64_t> budget;
    uint64_t live;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {10, std::nullopt, 100000, 2048}, {1000, std::nullopt, 100000, 4000}, {10, std::nullopt, 300, 300},
      {10, std::nullopt, 0, 1},         {10, uint64_t{0}, 100000, 0},       {10, uint64_t{256}, 100000, 256},
      {10, uint64_t{500}, 10, 10},      {max, std::nullopt, 77, 77},        {max / 3, std::nullopt, max, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sketch_budget(c.k, c.budget, c.live), c.want) << c.k << " " << c.live;
  }
}

TEST(VectorRanking, ResolutionDropsVanishedIdsBeforeCounting) {
  VectorByIdMap live;
  for (uint64_t id : {1, 2, 4, 5}) {
    VectorCatalogEntry e;
    e.vector_id = id;
    e.frame_id = 100 + id;
    e.collection_id = static_cast<uint32_t>(id % 2);
    live.emplace(id, e);
  }
  // 3 is the second nearest but no longer live.
  std::vector<ScoredCandidate> scored = {sc(0.4f, 5), sc(0.1f, 1), sc(0.2f, 3), sc(0.3f, 4), sc(0.3f, 2)};
  const std::vector<VectorHit> hits = resolve_nearest(live, scored, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (VectorHit{1, 101, 1, 0.1f}));
  EXPECT_EQ(hits[1], (VectorHit{2, 102, 0, 0.3f}));
  EXPECT_EQ(hits[2], (VectorHit{4, 104, 0, 0.3f}));

  // A count far past the candidates allocates by the candidates only.
  std::vector<ScoredCandidate> again = {sc(0.4f, 5), sc(0.1f, 1), sc(0.2f, 3)};
  EXPECT_EQ(resolve_nearest(live, again, std::numeric_limits<size_t>::max()).size(), 2u);

  const std::vector<ScoredCandidate> ranked = {sc(0.1f, 3), sc(0.2f, 1), sc(0.3f, 2)};
  const std::vector<VectorHit> two = resolve_hits(live, ranked, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].vector_id, 1u);
  EXPECT_EQ(two[1].vector_id, 2u);
  EXPECT_TRUE(resolve_hits(live, ranked, 0).empty());
}

}  // namespace
}  // namespace zorbet
