/*
 * Checks the building blocks the text scorers share. Top-k selection over a dense score array
 * indexed by ordinal is checked, with the two selectors compared case by case. Posting budgets are
 * split among query terms by weight, under document-frequency caps. The tests also cover the
 * excluded set of deleted frames, the corpus statistics it changes, and a cache that keeps one set
 * for as long as its first argument stays the same. The last test covers the per-term postings
 * cache in ordinal order and in impact order.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "file/text/excluded_set.h"
#include "retrieval/text/posting_budget.h"
#include "retrieval/text/term_postings_cache.h"
#include "retrieval/top_k.h"
#include "support/text_state_builder.h"

namespace zorbet {
namespace {

TEST(TopK, SelectionEdgesBothSelectors) {
  // scores by ordinal
  const std::vector<float> scores = {0.0f, 2.0f, 1.0f, 2.0f, 0.5f, 0.0f, 3.0f};
  // Touched ordinals come in an order unrelated to score or ordinal, so the ordinal tie-break in
  // the expected hits (1 before 3, both at 2.0) must come from the selectors themselves.
  const std::vector<uint32_t> touched = {6, 3, 1, 2, 4, 0};
  struct Case {
    const char* name;
    std::optional<uint64_t> limit;
    std::vector<TextHit> want;
  };
  // Ordinal 0 is touched with score 0 and never appears, even when the limit equals the touched
  // count, so an exact 0 is dropped. Ordinal 5 is never touched at all.
  const std::vector<Case> cases = {
      {"limit 0", 0, {}},
      {"heap, equal scores by ordinal", 2, {{6, 3.0f}, {1, 2.0f}}},
      {"heap cut inside a tie", 3, {{6, 3.0f}, {1, 2.0f}, {3, 2.0f}}},
      {"limit at touched count keeps non-zero", 6, {{6, 3.0f}, {1, 2.0f}, {3, 2.0f}, {2, 1.0f}, {4, 0.5f}}},
      {"no limit", std::nullopt, {{6, 3.0f}, {1, 2.0f}, {3, 2.0f}, {2, 1.0f}, {4, 0.5f}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_k(touched, scores, c.limit), c.want) << c.name;
    EXPECT_EQ(top_k_f32(touched, scores, c.limit), c.want) << c.name;
  }
  EXPECT_TRUE(top_k({}, scores, 3).empty());
  EXPECT_TRUE(top_k_f32({}, scores, std::nullopt).empty());
}

// Unlike zero, negative scores are kept and rank below positives by value: ordinal 1 at 0.0 is the
// only one dropped, and -1 ranks above -3.
TEST(TopK, F32KeepsNegativesRankedByValue) {
  const std::vector<float> scores = {-1.0f, 0.0f, 2.0f, -3.0f};
  const std::vector<uint32_t> touched = {0, 1, 2, 3};
  EXPECT_EQ(top_k_f32(touched, scores, 2), (std::vector<TextHit>{{2, 2.0f}, {0, -1.0f}}));
  EXPECT_EQ(top_k_f32(touched, scores, std::nullopt), (std::vector<TextHit>{{2, 2.0f}, {0, -1.0f}, {3, -3.0f}}));
}

TEST(TopK, LargeSelectionMatchesAFullSort) {
  std::vector<float> scores(500);
  std::vector<uint32_t> touched;
  for (uint32_t d = 0; d < scores.size(); ++d) {
    scores[d] = static_cast<float>((d * 37) % 23);  // many ties and zeros
    touched.push_back(d);
  }
  std::vector<TextHit> all = top_k(touched, scores, std::nullopt);
  ASSERT_GT(all.size(), 40u);
  // (d*37) % 23 equals d*14 mod 23, so score 22 falls on d ≡ 18 (mod 23), 21 times in 0..499, and
  // score 21 falls on d ≡ 13, 22 times. So k 20 cuts inside the top tie, 21 ends exactly on it and
  // 40 cuts inside the next tie.
  for (uint64_t k : {1u, 7u, 20u, 21u, 40u}) {
    const std::vector<TextHit> want(all.begin(), all.begin() + k);
    EXPECT_EQ(top_k(touched, scores, k), want) << k;
    EXPECT_EQ(top_k_f32(touched, scores, k), want) << k;
  }
}

// Compares allotments as ordered maps, so the test does not depend on the allotment's own
// iteration order.
std::map<uint32_t, uint64_t> sorted(const PostingAllotment& a) { return {a.begin(), a.end()}; }

TEST(PostingBudget, AllotmentTable) {
  const uint32_t big = 1000000;
  struct Case {
    const char* name;
    std::vector<BudgetTerm> terms;
    uint64_t budget;
    std::map<uint32_t, uint64_t> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three equal weights share 10 as 3, 4, 3, and weights 1 and 3 split 8 as 2 and 6. A df of 2
  // caps term 1 and the other 6 go to term 2. With every weight non-positive the 10 are split
  // evenly, 3 each, with term 2 held to its df of 1. Once some weight is positive, terms weighted
  // 0, negative or NaN get no entry.
  const std::vector<Case> cases = {
      {"zero budget", {{1, 1.0f, big}}, 0, {}},
      {"remainders flow on", {{1, 1.0f, big}, {2, 1.0f, big}, {3, 1.0f, big}}, 10, {{1, 3}, {2, 4}, {3, 3}}},
      {"heavier first", {{1, 1.0f, big}, {2, 3.0f, big}}, 8, {{2, 6}, {1, 2}}},
      {"df caps, the rest flows on", {{1, 3.0f, 2}, {2, 1.0f, big}}, 8, {{1, 2}, {2, 6}}},
      {"budget above every df", {{1, 1.0f, 3}, {2, 2.0f, 4}}, 100, {{1, 3}, {2, 4}}},
      {"all weights <= 0", {{1, -1.0f, 5}, {2, 0.0f, 1}, {3, -2.0f, big}}, 10, {{1, 3}, {2, 1}, {3, 3}}},
      {"non-positive term gets nothing", {{1, 1.0f, big}, {2, -1.0f, big}}, 10, {{1, 10}}},
      {"nan weight sorts by id, gets nothing", {{2, nan, big}, {1, 1.0f, big}}, 4, {{1, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(allot_posting_budget(c.terms, c.budget)), c.want) << c.name;
}

TEST(ExcludedSet, MembershipCorpusStatsAndCache) {
  // 1 << 40 and its neighbours check that ids above 32 bits are kept exactly.
  const std::vector<uint64_t> ids = {3, 70, uint64_t{1} << 40};
  const ExcludedSet set = ExcludedSet::from_ids(ids);
  EXPECT_EQ(set.size(), 3u);
  for (uint64_t id : ids) EXPECT_TRUE(set.contains(id)) << id;
  for (uint64_t id : {0ull, 4ull, 69ull, 71ull, 1000ull, (1ull << 40) + 1}) EXPECT_FALSE(set.contains(id)) << id;

  // Ordinal 0 and 2 are empty documents, 3 is excluded.
  const std::vector<uint32_t> total_terms = {0, 4, 0, 7, 5};
  // Without exclusions the non-empty ordinals 1, 3 and 4 count, giving 4 + 7 + 5 = 16 terms.
  // Excluding 3 leaves 2 documents and 4 + 5 = 9 terms.
  EXPECT_EQ(corpus_stats(total_terms, ExcludedSet()), (CorpusStats{3, 16}));
  EXPECT_EQ(corpus_stats(total_terms, set), (CorpusStats{2, 9}));

  const std::vector<FrameStub> stubs = {{1, FrameStatus::Active}, {2, FrameStatus::Deleted}};
  ExcludedSetCache cache;
  // With an unchanged first argument the earlier shared set is returned rather than rebuilt. The
  // call with 2 and new stubs builds a fresh set, in which frame 1 is excluded too.
  SharedExcludedSet first = cache.get(1, stubs);
  EXPECT_TRUE(first->contains(2));
  EXPECT_FALSE(first->contains(1));
  EXPECT_EQ(cache.get(1, stubs), first);  // same count: shared, not rebuilt
  const std::vector<FrameStub> more = {{1, FrameStatus::Deleted}, {2, FrameStatus::Deleted}};
  EXPECT_TRUE(cache.get(2, more)->contains(1));
}

TEST(PostingsCache, ImpactOrderAndTermsWithoutPostings) {
  TextSpaceState s;
  ASSERT_TRUE(apply_term_dictionaries(s, 1, {test::dictionary_segment({{0, "a"}, {1, "b"}})}).ok());
  // Postings go to ordinals 1, 4, 6 and 9. Raising the second and fourth (ordinals 4 and 9) to
  // term frequency 3 makes the impact order, tf descending then ordinal ascending, 4, 9, 1, 6.
  TermPostings t0 = test::term_postings(0, {1, 4, 6, 9});
  t0.postings[1].term_freq = 3;
  t0.postings[3].term_freq = 3;
  ASSERT_TRUE(apply_postings_segments(s, 1, {test::postings_segment({t0})}).ok());

  auto impact = impact_ordered_postings(s, 0);
  ASSERT_TRUE(impact.ok());
  EXPECT_EQ((*impact)->ordinals, (std::vector<uint64_t>{4, 9, 1, 6}));
  EXPECT_EQ((*impact)->term_freqs, (std::vector<uint32_t>{3, 3, 1, 1}));
  auto by_ordinal = ordinal_postings(s, 0);
  ASSERT_TRUE(by_ordinal.ok() && *by_ordinal);
  EXPECT_EQ((*by_ordinal)->ordinals, (std::vector<uint64_t>{1, 4, 6, 9}));
  EXPECT_EQ(impact_ordered_postings(s, 0).value(), *impact);  // cached, shared

  // Term 1 is in the dictionary but has no postings. The ordinal lookup gives null and caches
  // nothing, while the impact lookup gives an empty list and caches it, as the counts below check.
  auto none = ordinal_postings(s, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(impact_ordered_postings(s, 1).value()->ordinals.empty());
  s.with_caches([](TextSpaceCaches& c) {
    EXPECT_EQ(c.impact_postings.count(1), 1u);
    EXPECT_EQ(c.ordinal_postings.count(1), 0u);
  });
  s.invalidate_caches();
  s.with_caches([](TextSpaceCaches& c) { EXPECT_TRUE(c.empty()); });
}

}  // namespace
}  // namespace zorbet
