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

// Their ids in ascending order: what a keep in no order is compared by.
std::vector<uint64_t> id_set(const std::vector<ScoredCandidate>& v) {
  std::vector<uint64_t> out = ids_of(v);
  std::sort(out.begin(), out.end());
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

// The key at a rank equals the comparison selection's at every rank, on
// short and long lists: equal keys, the extremes of the key range, keys
// one apart, a band narrower than the bucket count, a band with far
// outliers, two far bands.
TEST(VectorRanking, KeyAtRankEqualsTheComparisonSelection) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  std::mt19937_64 rng(11);
  struct Case {
    const char* name;
    size_t n;
    int32_t (*draw)(std::mt19937_64&);
  };
  const std::vector<Case> cases = {
      {"one key", 600, [](std::mt19937_64&) { return int32_t{7}; }},
      {"two keys", 600, [](std::mt19937_64& r) { return r() % 2 == 0 ? kMin : kMax; }},
      {"two neighbouring keys", 600, [](std::mt19937_64& r) { return static_cast<int32_t>(5 + r() % 2); }},
      {"narrow band", 2048, [](std::mt19937_64& r) { return static_cast<int32_t>(1000 + r() % 300); }},
      {"wide band", 2048, [](std::mt19937_64& r) { return static_cast<int32_t>(r()); }},
      {"band and outliers", 2048,
       [](std::mt19937_64& r) {
         if (r() % 100 == 0) return r() % 2 == 0 ? kMin : kMax;
         return static_cast<int32_t>(0x3E000000 + r() % 0x10000);
       }},
      {"two far bands", 3000,
       [](std::mt19937_64& r) {
         return static_cast<int32_t>(r() % 2 == 0 ? -0x40000000 + r() % 5000 : 0x40000000 + r() % 5000);
       }},
      {"short", 200, [](std::mt19937_64& r) { return static_cast<int32_t>(r() % 50); }},
  };
  std::vector<uint32_t> hist;
  std::vector<int32_t> work;
  for (const Case& c : cases) {
    std::vector<int32_t> keys(c.n);
    for (int32_t& k : keys) k = c.draw(rng);
    std::vector<int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<int32_t> before = keys;
    for (size_t rank = 0; rank < c.n; rank += 1 + rank / 16) {
      ASSERT_EQ(key_at_rank(keys, rank, hist, work), sorted[rank]) << c.name << " rank " << rank;
    }
    EXPECT_EQ(key_at_rank(keys, c.n - 1, hist, work), sorted.back()) << c.name;
    EXPECT_EQ(keys, before) << c.name;
  }
}

// The selection equals a full sort by (distance, id) cut at every width
// (unsorted, the same set),
// on lists with many equal distances, signed zeros, infinities and NaNs,
// and on long lists of spread distances (a narrow band, a band with a few
// of the awkward values far outside it, two bands far apart, a list too
// long to sort by key bytes); the resolution, ranking in steps, gives the
// same hits, with or without the live entries looked up first.
TEST(VectorRanking, SelectionEqualsAFullSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.25f, 0.5f, 0.5f, -0.0f, 0.0f, kInf, -kInf, nan, -nan, 1e-30f, 0.125f};
  enum class Mix { kAwkward, kBand, kBandAndAwkward, kTwoBands };
  std::mt19937_64 rng(5);
  auto draw = [&](Mix mix) {
    std::uniform_real_distribution<float> band(0.3f, 0.3001f);
    switch (mix) {
      case Mix::kAwkward: return values[rng() % std::size(values)];
      case Mix::kBand: return band(rng);
      case Mix::kBandAndAwkward: return rng() % 50 == 0 ? values[rng() % std::size(values)] : band(rng);
      case Mix::kTwoBands: return rng() % 2 == 0 ? band(rng) : -1e20f * band(rng);
    }
    return 0.0f;
  };
  struct Case {
    size_t n;
    Mix mix;
  };
  const std::vector<Case> cases = {
      {1, Mix::kAwkward},          {2, Mix::kAwkward},           {7, Mix::kAwkward},     {64, Mix::kAwkward},
      {300, Mix::kAwkward},        {2048, Mix::kAwkward},        {257, Mix::kBand},      {2048, Mix::kBand},
      {700, Mix::kBandAndAwkward}, {2048, Mix::kBandAndAwkward}, {3000, Mix::kTwoBands}, {9000, Mix::kBandAndAwkward}};
  for (const Case& test : cases) {
    const size_t n = test.n;
    std::vector<ScoredCandidate> all;
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 10 + 3 * i;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < n; ++i) all.push_back(sc(draw(test.mix), ids[i]));
    std::vector<ScoredCandidate> sorted = all;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return nearer(a, b); });
    VectorByIdMap live;
    for (const ScoredCandidate& c : all) {
      if (c.vector_id % 2 != 0) continue;
      VectorCatalogEntry e;
      e.vector_id = c.vector_id;
      live.emplace(c.vector_id, e);
    }
    std::vector<int32_t> keys;
    for (const ScoredCandidate& c : all) keys.push_back(distance_order_key(c.distance));
    for (size_t keep : {size_t{0}, size_t{1}, size_t{150}, n / 3, n - 1, n, n + 5}) {
      std::vector<ScoredCandidate> v = all;
      keep_nearest(v, keep);
      std::vector<ScoredCandidate> want(sorted.begin(),
                                        sorted.begin() + static_cast<std::ptrdiff_t>(std::min(keep, n)));
      EXPECT_EQ(ids_of(v), ids_of(want)) << n << " " << keep;
      // With the keys given, as a scoring on the pool writes them.
      std::vector<ScoredCandidate> k = all;
      keep_nearest(k, keep, keys);
      EXPECT_EQ(ids_of(k), ids_of(want)) << n << " " << keep;
      // In no order: the same set.
      for (const bool given : {false, true}) {
        std::vector<ScoredCandidate> any = all;
        keep_nearest(any, keep, given ? std::span<const int32_t>(keys) : std::span<const int32_t>(), KeptOrder::kAny);
        EXPECT_EQ(id_set(any), id_set(want)) << n << " " << keep << (given ? " keys given" : "");
      }
      // Into a list of its own (that held more before), the scanned left as
      // they were: the same, sorted or as a set.
      std::vector<ScoredCandidate> into(n + 7, sc(0.0f, 1));
      keep_nearest_into(all, keep, keys, KeptOrder::kNearestFirst, into);
      EXPECT_EQ(ids_of(into), ids_of(want)) << n << " " << keep << " into";
      keep_nearest_into(all, keep, keys, KeptOrder::kAny, into);
      EXPECT_EQ(id_set(into), id_set(want)) << n << " " << keep << " into, in no order";

      std::vector<ScoredCandidate> w = all;
      const std::vector<VectorHit> hits = resolve_nearest(live, w, keep);
      std::vector<uint64_t> want_hits;
      for (const ScoredCandidate& c : sorted) {
        if (want_hits.size() < keep && live.count(c.vector_id) != 0) want_hits.push_back(c.vector_id);
      }
      std::vector<uint64_t> got_hits;
      for (const VectorHit& h : hits) got_hits.push_back(h.vector_id);
      EXPECT_EQ(got_hits, want_hits) << n << " " << keep;

      // Ranked first from the keys, as a search whose scan wrote them does:
      // the same hits, and the nearest first in the list, as without them.
      for (const bool given : {false, true}) {
        std::vector<ScoredCandidate> r = all;
        std::vector<uint64_t> got_keyed;
        const std::span<const int32_t> with = given ? std::span<const int32_t>(keys) : std::span<const int32_t>();
        for (const VectorHit& h : resolve_nearest(live, r, keep, with)) got_keyed.push_back(h.vector_id);
        EXPECT_EQ(got_keyed, want_hits) << n << " " << keep << (given ? " keys given" : "");
        r.resize(std::min(keep, n));
        EXPECT_EQ(ids_of(r), ids_of(want)) << n << " " << keep << (given ? " keys given" : "");
      }

      // Looked up beforehand, as a rerank on the pool does: the same hits.
      std::vector<ScoredCandidate> looked = all;
      look_up_live(live, looked);
      std::vector<uint64_t> got_looked;
      for (const VectorHit& h : resolve_nearest(live, looked, keep)) got_looked.push_back(h.vector_id);
      EXPECT_EQ(got_looked, want_hits) << n << " " << keep;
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
