/*
 * Tests score_bm25 (state, exclusions, tokens, k1, b, top_k, budget) against the test corpus's
 * double-precision BM25. Tombstoned frames are passed as exclusions and must neither appear in
 * hits nor count in corpus statistics, top_k keeps the best hits, and a posting budget limits
 * reading to impact-ordered prefixes per term. Further tests pin the parameter checks, empty
 * results, the 1024-hit cap on exact scoring without top_k, and the caches for length norms and
 * corpus statistics.
 */
#include "retrieval/text/bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/text/posting_budget.h"
#include "support/hit_reference.h"
#include "support/indexed_corpus.h"
#include "support/posting_budget_reference.h"

namespace zorbet {
namespace {

using test::expect_matches_reference;
using test::IndexedCorpus;

using test::exclude_frames;

const std::vector<std::pair<uint64_t, std::string>> kDocs = test::scorer_corpus();

TEST(Bm25, MatchesADoubleReferenceWithTombstonesAndAnEmptyDocument) {
  const IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  const std::vector<std::string> queries = {
      "fox", "lazy dog", "salmon rivers bears", "quick brown fox fox", "henhouse", "unknownword", "the"};
  const std::vector<std::set<uint64_t>> tombstones = {{}, {2, 7}, {2, 7, 10}};
  for (const auto& dead : tombstones) {
    const ScoringExclusions ex = exclude_frames(dead);
    for (const std::string& q : queries) {
      // k1 = 0 makes each term's contribution its idf alone, b = 0 drops length normalisation, and
      // b = 1 applies it fully.
      for (auto [k1, b] : {std::pair{1.2f, 0.75f}, {0.0f, 0.5f}, {2.0f, 0.0f}, {1.2f, 1.0f}}) {
        const std::vector<std::string> toks = IndexedCorpus::tokens(q);
        const auto ref = corpus.bm25(toks, k1, b, dead);
        const std::string what = q + " dead=" + std::to_string(dead.size()) + " k1=" + std::to_string(k1);
        auto hits = score_bm25(state, ex, toks, k1, b, std::nullopt, std::nullopt);
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        // Without top_k the scorer returns at most 1024 hits, so the whole reference is compared
        // up to that cap.
        expect_matches_reference(*hits, ref, 1024, what);
        for (const TextHit& h : *hits) EXPECT_FALSE(dead.count(h.ordinal)) << what;
        auto top3 = score_bm25(state, ex, toks, k1, b, 3, std::nullopt);
        ASSERT_TRUE(top3.ok());
        expect_matches_reference(*top3, ref, 3, what + " top3");
        // A budget no term's df exceeds reads everything: the exact hits.
        auto budgeted = score_bm25(state, ex, toks, k1, b, 3, 100);
        ASSERT_TRUE(budgeted.ok());
        EXPECT_EQ(*budgeted, *top3) << what;
      }
    }
  }
}

TEST(Bm25, DfAboveTheLiveCorpusDoesNotInvertTheRanking) {
  // Every live document was updated once: "fox" is in 3 of 3 live documents
  // but has 6 postings. Uncapped, its idf would be negative.
  const IndexedCorpus corpus(
      {{1, "fox one"}, {2, "fox two"}, {3, "fox three"}, {4, "fox fox one"}, {5, "fox two"}, {6, "fox three"}});
  const TextSpaceState state = corpus.state();
  // With frames 1–3 excluded N = 3. Uncapped, idf = ln((3 − 6 + 0.5)/(6 + 0.5) + 1) ≈ ln 0.62 < 0,
  // while capping df at 3 gives ln(0.5/3.5 + 1) ≈ 0.13.
  auto hits = score_bm25(state, exclude_frames({1, 2, 3}), IndexedCorpus::tokens("fox"), 1.2f, 0.75f, std::nullopt,
                         std::nullopt);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].ordinal, 4u);  // the highest tf ranks first
  for (const TextHit& h : *hits) EXPECT_GT(h.score, 0.0f);
}

TEST(Bm25, ParameterChecksAfterTheNoTokenReturn) {
  const IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float k1, b;
    const char* error;  // nullptr: accepted
  };
  // -0.0 passes both checks because it compares equal to 0. 1.0000001f rounds to the float just
  // above 1 and already fails the b range.
  const std::vector<Case> cases = {
      {-0.0f, -0.0f, nullptr},
      {0.0f, 1.0f, nullptr},
      {-0.5f, 0.5f, "BM25: k1 must be finite and >= 0, got -0.5"},
      {inf, 0.5f, "BM25: k1 must be finite and >= 0, got inf"},
      {nan, 0.5f, "BM25: k1 must be finite and >= 0, got NaN"},
      {-1.0f, 2.0f, "BM25: k1 must be finite and >= 0, got -1"},
      {1.2f, 1.5f, "BM25: b must be in [0, 1], got 1.5"},
      {1.2f, 1.0000001f, "BM25: b must be in [0, 1], got 1.0000001"},
      {1.2f, nan, "BM25: b must be in [0, 1], got NaN"},
      {1.2f, -inf, "BM25: b must be in [0, 1], got -inf"},
  };
  const auto toks = IndexedCorpus::tokens("fox");
  for (const Case& c : cases) {
    auto r = score_bm25(state, {}, toks, c.k1, c.b, 10, std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.k1 << " " << c.b;
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().kind(), ErrorKind::Format);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // No tokens: no hits, whatever the parameters.
    auto empty = score_bm25(state, {}, {}, c.k1, c.b, 10, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
}

TEST(Bm25, NoHitEdges) {
  const IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  const auto toks = IndexedCorpus::tokens("fox");
  struct Case {
    const char* name;
    std::optional<uint64_t> top_k, budget;
  };
  for (const Case& c : std::vector<Case>{{"top 0 exact", 0, std::nullopt},
                                         {"top 0 budgeted", 0, 5},
                                         {"budget 0", 10, 0},
                                         {"budget 0 no top", std::nullopt, 0}}) {
    // top_k 0 or a budget of 0 yields an empty success rather than an error.
    auto r = score_bm25(state, {}, toks, 1.2f, 0.75f, c.top_k, c.budget);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty()) << c.name;
  }
  const TextSpaceState empty_space;
  // A default-constructed state holds no documents and also gives an empty success.
  auto r = score_bm25(empty_space, {}, toks, 1.2f, 0.75f, 10, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Every document tombstoned: N = 0.
  std::set<uint64_t> all;
  for (const auto& d : kDocs) all.insert(d.first);
  r = score_bm25(state, exclude_frames(all), toks, 1.2f, 0.75f, 10, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(Bm25, ExactWithoutTopKStopsAt1024) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  // Every document holds fox once. Odd frames are one token long and even ones two, so lengths
  // differ.
  for (uint64_t f = 1; f <= 1100; ++f) docs.push_back({f, f % 2 ? "fox" : "fox dog"});
  const IndexedCorpus corpus(docs);
  const TextSpaceState state = corpus.state();
  auto r = score_bm25(state, {}, IndexedCorpus::tokens("fox"), 1.2f, 0.75f, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1024u);
  // A budget of 2000 is above fox's df of 1100. With no top_k, every candidate comes back, past
  // the 1024 cap of exact scoring.
  auto all = score_bm25(state, {}, IndexedCorpus::tokens("fox"), 1.2f, 0.75f, std::nullopt, 2000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1100u);  // budgeted with no top_k keeps every candidate
}

// Rebuilds the budget's candidate set by hand and checks that the budgeted top three equal the
// best exact scores within it.
TEST(Bm25, BudgetedHitsAreTheBestExactScoresOfTheAdmittedPrefixes) {
  const IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  for (const std::set<uint64_t>& dead : std::vector<std::set<uint64_t>>{{}, {2, 7}}) {
    const ScoringExclusions ex = exclude_frames(dead);
    for (const std::string q : {"fox lazy dog", "salmon rivers bears fox", "quick brown fox"}) {
      const auto toks = IndexedCorpus::tokens(q);
      const auto exact = corpus.bm25(toks, 1.2, 0.75, dead);
      for (uint64_t budget : {1u, 2u, 3u}) {
        // The reference allotment over the terms with postings, in query order.
        double n = 0;
        // N counts live frames with a non-zero length, the same N the idf uses.
        for (const auto& [f, len] : corpus.lengths) n += (len != 0 && !dead.count(f)) ? 1 : 0;
        std::vector<BudgetTerm> terms;
        std::vector<std::string> seen;
        for (const std::string& t : toks) {
          // Repeated query terms and terms absent from the index get no entry.
          if (std::find(seen.begin(), seen.end(), t) != seen.end() || !corpus.index.count(t)) continue;
          seen.push_back(t);
          const float df = static_cast<float>(corpus.index.at(t).size());
          // df is capped at N before the idf, while the BudgetTerm keeps the uncapped df.
          const float capped = std::min(df, static_cast<float>(n));
          const float nf = static_cast<float>(n);
          terms.push_back({corpus.term_ids.at(t), std::log(((nf - capped) + 0.5f) / (capped + 0.5f) + 1.0f),
                           static_cast<uint32_t>(df)});
        }
        // Impact prefixes: tf descending, ordinal ascending; excluded
        // postings do not use up the allotment.
        const std::set<uint64_t> candidates = test::budget_candidates(corpus, seen, terms, budget, dead);
        // k = 3 admits 12 candidates, more than these prefixes yield, so the
        // hits are the best three exact scores among them.
        ASSERT_LE(candidates.size(), 12u);
        std::map<uint64_t, double> ref;
        // A candidate missing from the exact map scores 0.
        for (uint64_t f : candidates) ref[f] = exact.count(f) ? exact.at(f) : 0.0;
        auto hits = score_bm25(state, ex, toks, 1.2f, 0.75f, 3, budget);
        ASSERT_TRUE(hits.ok());
        expect_matches_reference(*hits, ref, 3, q + " budget " + std::to_string(budget));
      }
    }
  }
}

TEST(Bm25, TombstonedOldVersionsDoNotUseUpTheBudget) {
  // Frames 1-4 are old versions of frame 5: same text, lower ids, so they
  // come first in impact order.
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (uint64_t f = 1; f <= 5; ++f) docs.push_back({f, "salmon salmon river"});
  docs.push_back({6, "salmon"});
  const IndexedCorpus corpus(docs);
  const TextSpaceState state = corpus.state();
  // With budget 1 and top 1, the excluded frames 1–4 come first in impact order. If they used up
  // the allotment, frame 5 would not be read, yet it is the single hit.
  auto hits = score_bm25(state, exclude_frames({1, 2, 3, 4}), IndexedCorpus::tokens("salmon"), 1.2f, 0.75f, 1, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ordinal, 5u);
}

TEST(Bm25, NormsAndStatsCachesFollowTheirKeys) {
  const IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  const auto toks = IndexedCorpus::tokens("fox dog");
  // Reads the cached norms array through the state's cache access.
  auto norms = [&] { return state.with_caches([](TextSpaceCaches& c) { return c.bm25_norms->norms; }); };
  ASSERT_TRUE(score_bm25(state, {}, toks, 1.2f, 0.75f, 5, std::nullopt).ok());
  const SharedF32Array first = norms();
  ASSERT_TRUE(score_bm25(state, {}, toks, 1.2f, 0.75f, 5, std::nullopt).ok());
  EXPECT_EQ(norms(), first);  // reused
  ASSERT_TRUE(score_bm25(state, {}, toks, 1.5f, 0.75f, 5, std::nullopt).ok());
  // Same k1 and b reuse the cached norms, and changing k1 to 1.5 gives a different array.
  EXPECT_NE(norms(), first);  // k1 changed
  ASSERT_TRUE(score_bm25(state, exclude_frames({2, 7}), toks, 1.5f, 0.75f, 5, std::nullopt).ok());
  state.with_caches([](TextSpaceCaches& c) {
    ASSERT_TRUE(c.corpus_stats_cache && c.excluded_corpus_stats);
    // Unexcluded stats count all 11 documents. The excluded entry carries 2, matching the two
    // excluded frames, and its n is 11 − 2 = 9.
    EXPECT_EQ(c.corpus_stats_cache->n, 11u);
    EXPECT_EQ(c.excluded_corpus_stats->first, 2u);
    EXPECT_EQ(c.excluded_corpus_stats->second.n, 9u);
  });
}

}  // namespace
}  // namespace zorbet
