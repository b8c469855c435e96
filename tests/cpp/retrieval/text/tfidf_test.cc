/*
 * Checks the count-cosine, TF-IDF-cosine and TF-IDF-profile scorers against a reference written as
 * plain double loops over the test's inverted index. Each scorer runs through one dispatcher under
 * sets of tombstoned frames, with and without top_k and posting budgets. Budgeted runs are
 * compared with the candidates a reference allotment admits. Further tests trace small corpora by
 * hand, pin the tf and idf formulas, and cover empty, blank and fully excluded corpora. The last
 * tests check that cached document norms, computed without exclusions, still give the results of
 * norms recomputed with them, and stay bounded.
 */
#include "retrieval/text/tfidf.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/text/doc_norms.h"
#include "retrieval/text/posting_budget.h"
#include "support/hit_reference.h"
#include "support/indexed_corpus.h"
#include "support/posting_budget_reference.h"

namespace zorbet {
namespace {

using test::expect_matches_reference;
using test::IndexedCorpus;

using test::exclude_frames;

// The scorer corpus and frame 13, which has postings but document stats of
// 0 tokens and 0 distinct terms.
std::vector<std::pair<uint64_t, std::string>> tfidf_corpus() {
  // Frame 13 is appended here, but its stats are cleared only by corpus_with_blank_stats, so kDocs
  // on its own indexes it normally.
  std::vector<std::pair<uint64_t, std::string>> docs = test::scorer_corpus();
  docs.push_back({13, "salmon fox river fox"});
  return docs;
}
const std::vector<std::pair<uint64_t, std::string>> kDocs = tfidf_corpus();

IndexedCorpus corpus_with_blank_stats() {
  IndexedCorpus c(kDocs);
  c.clear_doc_stats(13);
  return c;
}

enum class Kind { Count, Tfidf, Profile };

// mode is unused for Count, and normalize is read only for Profile, as run shows.
struct Scorer {
  Kind kind;
  TfMode mode;
  bool approx;     // cosine: √(total_terms) norms
  bool normalize;  // profile only
  std::string name;
};

const std::vector<Scorer> kScorers = {
    {Kind::Count, TfMode::Raw, false, false, "count"},
    {Kind::Count, TfMode::Raw, true, false, "count approx"},
    {Kind::Tfidf, TfMode::Raw, false, false, "tfidf raw"},
    {Kind::Tfidf, TfMode::Log, false, false, "tfidf log"},
    {Kind::Tfidf, TfMode::Raw, true, false, "tfidf raw approx"},
    {Kind::Tfidf, TfMode::Log, true, false, "tfidf log approx"},
    {Kind::Profile, TfMode::Raw, false, false, "profile raw"},
    {Kind::Profile, TfMode::Log, false, true, "profile log normalised"},
    {Kind::Profile, TfMode::Raw, false, true, "profile raw normalised"},
};

Result<std::vector<TextHit>> run(const Scorer& s, const TextSpaceState& state, const ScoringExclusions& ex,
                                 const std::vector<std::string>& toks, std::optional<uint64_t> k,
                                 std::optional<uint64_t> budget) {
  // The trailing return is reached only for a Kind outside the three cases.
  switch (s.kind) {
    case Kind::Count: return score_count_cosine(state, ex, toks, s.approx, k, budget);
    case Kind::Tfidf: return score_tfidf_cosine(state, ex, s.mode, toks, s.approx, k, budget);
    case Kind::Profile: return score_tfidf_profile(state, ex, s.mode, s.normalize, toks, k, budget);
  }
  return Error::bug("unknown kind");
}

// w(tf) is 0 for tf 0. Otherwise it is 1 + ln tf in Log mode (tf 2 gives about 1.693), or tf
// itself in Raw mode.
double weight(TfMode mode, double tf) { return tf == 0 ? 0 : mode == TfMode::Log ? 1 + std::log(tf) : tf; }

// The reference: plain loops in doubles over the test's own inverted index.
struct Reference {
  const IndexedCorpus& c;
  // Frames excluded in the reference. Scoring skips them and N omits them, but df still counts
  // their postings.
  std::set<uint64_t> dead;

  // N counts documents with a non-zero recorded length that are not dead. A frame with postings
  // but blank stats never counts.
  double corpus_n() const {
    double n = 0;
    for (const auto& [f, len] : c.lengths) n += (len != 0 && !dead.count(f)) ? 1 : 0;
    return n;
  }
  // df counts every posting of the term, dead and blank frames included, while N drops them. For
  // example, N 10 and df 4 give ln(3.5) ≈ 1.253.
  double idf(const std::string& term) const {
    return std::log(corpus_n() / static_cast<double>(c.index.at(term).size()) + 1);
  }
  // The known query terms with their counts, in first-seen order.
  std::vector<std::pair<std::string, double>> query(const std::vector<std::string>& toks) const {
    std::vector<std::pair<std::string, double>> q;
    for (const std::string& t : toks) {
      if (!c.index.count(t)) continue;
      auto it = std::find_if(q.begin(), q.end(), [&](const auto& e) { return e.first == t; });
      if (it == q.end()) {
        q.push_back({t, 1});
      } else {
        it->second += 1;
      }
    }
    return q;
  }
  // A document term's weight: tf for count cosine, idf × w(tf) otherwise.
  double doc_weight(const Scorer& s, const std::string& term, double tf) const {
    return s.kind == Kind::Count ? tf : idf(term) * weight(s.mode, tf);
  }
  // Sums the squared weights of every indexed term the frame holds. The norm therefore depends on
  // N through idf and changes with the dead set.
  double doc_norm(const Scorer& s, uint64_t frame) const {
    double sq = 0;
    for (const auto& [term, postings] : c.index) {
      auto p = postings.find(frame);
      if (p != postings.end()) sq += std::pow(doc_weight(s, term, p->second), 2);
    }
    return std::sqrt(sq);
  }

  std::map<uint64_t, double> scores(const Scorer& s, const std::vector<std::string>& toks) const {
    std::map<uint64_t, double> out;
    // Without live documents the IDF scorers score nothing, while count cosine, which needs no N,
    // still does.
    if (s.kind != Kind::Count && corpus_n() == 0) return out;
    const auto q = query(toks);
    double qsq = 0;
    std::map<std::string, double> qweight;
    for (const auto& [t, count] : q) {
      // Query weights are the count for count cosine and idf × w(count) for TF-IDF cosine. The
      // profile gives 1 per distinct term, treating the query as a set.
      qweight[t] = s.kind == Kind::Count ? count : s.kind == Kind::Tfidf ? idf(t) * weight(s.mode, count) : 1;
      qsq += qweight[t] * qweight[t];
    }
    if (qsq == 0) return out;
    for (const auto& [frame, len] : c.lengths) {
      if (dead.count(frame)) continue;
      double dot = 0;
      for (const auto& [t, qw] : qweight) {
        auto p = c.index.at(t).find(frame);
        if (p != c.index.at(t).end()) dot += qw * doc_weight(s, t, p->second);
      }
      // Frames sharing no query term get no entry.
      if (dot == 0) continue;
      if (s.kind == Kind::Profile) {
        // The profile divides by the document norm only; there is no query norm.
        if (!s.normalize) {
          out[frame] = dot;
        } else {
          const double norm = doc_norm(s, frame);
          out[frame] = norm > 0 ? dot / norm : 0;
        }
        continue;
      }
      // Approx divides by √(recorded length), so a length of 0 gives a score of 0 here.
      const double doc = s.approx ? std::sqrt(static_cast<double>(len)) : doc_norm(s, frame);
      out[frame] = doc > 0 ? dot / (doc * std::sqrt(qsq)) : 0;
    }
    return out;
  }

  // The documents an approximate pass admits: each term's share of budget
  // × terms split by the scorer's weight (as the scorer computes it, in
  // f32), taken from the front of its impact order (tf descending, ordinal
  // ascending) without counting excluded postings.
  std::set<uint64_t> candidates(const Scorer& s, const std::vector<std::string>& toks, uint64_t budget) const {
    const float nf = static_cast<float>(corpus_n());
    std::vector<BudgetTerm> terms;
    std::vector<std::string> names;
    for (const auto& [t, count] : query(toks)) {
      const uint32_t df = static_cast<uint32_t>(c.index.at(t).size());
      // Count cosine also splits by idf; with N 0 its weight is set to 0.
      const float w = s.kind == Kind::Count && nf == 0 ? 0.0f : tfidf_idf(nf, df);
      // Terms go in query first-seen order with their dictionary ids, and names keeps the same
      // order for budget_candidates.
      terms.push_back({c.term_ids.at(t), w, df});
      names.push_back(t);
    }
    return test::budget_candidates(c, names, terms, budget, dead);
  }
};

TEST(Tfidf, EveryScorerMatchesADoubleReference) {
  const IndexedCorpus corpus = corpus_with_blank_stats();
  const TextSpaceState state = corpus.state();
  const std::vector<std::string> queries = {"fox",      "lazy dog",    "salmon rivers bears", "quick brown fox fox",
                                            "henhouse", "unknownword", "salmon fox river"};
  // Distinct tombstone counts: the statistics cache is keyed by the count.
  for (const std::set<uint64_t>& dead : std::vector<std::set<uint64_t>>{{}, {2, 7}, {2, 7, 10}}) {
    const ScoringExclusions ex = exclude_frames(dead);
    const Reference ref{corpus, dead};
    for (const Scorer& s : kScorers) {
      for (const std::string& q : queries) {
        const auto toks = IndexedCorpus::tokens(q);
        const auto want = ref.scores(s, toks);
        const std::string what = s.name + " '" + q + "' dead=" + std::to_string(dead.size());
        // No top_k: every hit is compared with the reference, up to 1000 ranks.
        auto all = run(s, state, ex, toks, std::nullopt, std::nullopt);
        ASSERT_TRUE(all.ok()) << all.error().to_string();
        expect_matches_reference(*all, want, 1000, what);
        for (const TextHit& h : *all) EXPECT_FALSE(dead.count(h.ordinal)) << what;
        auto top3 = run(s, state, ex, toks, 3, std::nullopt);
        ASSERT_TRUE(top3.ok());
        expect_matches_reference(*top3, want, 3, what + " top3");
        // A budget no df exceeds admits every posting: the exact hits.
        auto wide = run(s, state, ex, toks, 3, 100);
        ASSERT_TRUE(wide.ok());
        EXPECT_EQ(*wide, *top3) << what;
        // Budgeted: each returned score exact, the hits the best three of
        // the candidates a reference allotment admits (at most 4 × 3, so
        // none is cut before rescoring).
        for (uint64_t budget : {1u, 2u, 3u}) {
          const std::set<uint64_t> cands = ref.candidates(s, toks, budget);
          ASSERT_LE(cands.size(), 12u) << what;
          std::map<uint64_t, double> among;
          // A candidate the reference gives no score is entered with 0.
          for (uint64_t f : cands) among[f] = want.count(f) ? want.at(f) : 0.0;
          auto hits = run(s, state, ex, toks, 3, budget);
          ASSERT_TRUE(hits.ok());
          expect_matches_reference(*hits, among, 3, what + " budget " + std::to_string(budget));
        }
      }
    }
  }
}

TEST(Tfidf, WorkedValuesAndWeights) {
  // One document with tokens x, x, y and the query x.
  const IndexedCorpus corpus({{1, "fox fox dog"}});
  const TextSpaceState state = corpus.state();
  const auto toks = IndexedCorpus::tokens("fox");
  // The query weighs fox 1, and the document weighs fox 2 and dog 1, so the dot product is 2.
  // Exact divides by √(4 + 1) and approx by √3 tokens, hence a cosine above 1.
  auto exact = score_count_cosine(state, {}, toks, false, 10, std::nullopt);
  auto approx = score_count_cosine(state, {}, toks, true, 10, std::nullopt);
  ASSERT_TRUE(exact.ok() && approx.ok());
  ASSERT_EQ(exact->size(), 1u);
  ASSERT_EQ(approx->size(), 1u);
  EXPECT_NEAR((*exact)[0].score, 2 / std::sqrt(5.0), 1e-6);   // ≈ 0.894
  EXPECT_NEAR((*approx)[0].score, 2 / std::sqrt(3.0), 1e-6);  // ≈ 1.155, above 1
  EXPECT_NEAR((*exact)[0].score, 0.894, 1e-3);
  EXPECT_NEAR((*approx)[0].score, 1.155, 1e-3);

  struct WeightCase {
    TfMode mode;
    uint32_t tf;
    float want;
  };
  for (const WeightCase& c : std::vector<WeightCase>{{TfMode::Log, 0, 0.0f},
                                                     {TfMode::Log, 1, 1.0f},
                                                     {TfMode::Log, 2, 1.0f + std::log(2.0f)},
                                                     {TfMode::Raw, 0, 0.0f},
                                                     {TfMode::Raw, 1, 1.0f},
                                                     {TfMode::Raw, 2, 2.0f},
                                                     {TfMode::Raw, 7, 7.0f}}) {
    EXPECT_EQ(tf_weight(c.mode, c.tf), c.want) << static_cast<int>(c.mode) << " " << c.tf;
  }
  // idf = ln((N / df) + 1), the division first.
  EXPECT_EQ(tfidf_idf(10.0f, 4), std::log(10.0f / 4.0f + 1.0f));
}

TEST(Tfidf, EdgeCases) {
  // Frames 1 and 2 are equal; frame 3 has postings but 0 tokens recorded.
  IndexedCorpus corpus({{1, "salmon river"}, {2, "salmon river"}, {3, "salmon salmon"}, {4, "bear"}});
  corpus.clear_doc_stats(3);
  const TextSpaceState state = corpus.state();
  // Every document blank: N = 0.
  IndexedCorpus blank({{1, "salmon river"}, {2, "salmon"}});
  blank.clear_doc_stats(1);
  blank.clear_doc_stats(2);
  // On the blank corpus, "salmon river" gives frame 1 a score of 2 / (√2 · √2) = 1 and frame 2 a
  // score of 1 / √2. With a budget of 1 split evenly, each term's first impact posting is frame 1
  // (tf ties, lower ordinal first), so only frame 1 is a candidate.
  const TextSpaceState blank_state = blank.state();
  // Covers every frame of the first corpus, so each scorer must return nothing.
  const ScoringExclusions all_dead = exclude_frames({1, 2, 3, 4});

  struct Case {
    std::string name;
    const TextSpaceState* state;
    ScoringExclusions ex;
    Scorer scorer;
    std::string query;
    std::optional<uint64_t> budget;
    std::vector<uint64_t> want;  // ordinals in order
  };
  const Scorer count{Kind::Count, TfMode::Raw, false, false, "count"};
  const Scorer count_approx{Kind::Count, TfMode::Raw, true, false, "count approx"};
  const Scorer tfidf{Kind::Tfidf, TfMode::Raw, false, false, "tfidf"};
  const Scorer tfidf_approx{Kind::Tfidf, TfMode::Log, true, false, "tfidf approx"};
  const Scorer profile{Kind::Profile, TfMode::Raw, false, true, "profile"};
  // river ties frames 1 and 2 at 1/√2, ordered by ordinal. For salmon, exact count cosine gives
  // frame 3 2/2 = 1, above 1/√2 for frames 1 and 2. Approx divides frame 3 by √0 and drops it.
  const std::vector<Case> cases = {
      {"unknown terms, count", &state, {}, count, "zebra unicorn", std::nullopt, {}},
      {"unknown terms, tfidf", &state, {}, tfidf, "zebra unicorn", std::nullopt, {}},
      {"unknown terms, profile", &state, {}, profile, "zebra unicorn", std::nullopt, {}},
      {"no tokens", &state, {}, count, "the of", std::nullopt, {}},
      {"equal scores by ordinal", &state, {}, count, "river", std::nullopt, {1, 2}},
      {"0 tokens recorded: exact scores it", &state, {}, count, "salmon", std::nullopt, {3, 1, 2}},
      {"0 tokens recorded: approx drops it", &state, {}, count_approx, "salmon", std::nullopt, {1, 2}},
      {"0 tokens recorded: budgeted approx drops it", &state, {}, count_approx, "salmon", 5, {1, 2}},
      {"0 tokens recorded: tfidf approx drops it", &state, {}, tfidf_approx, "salmon", std::nullopt, {1, 2}},
      {"all tombstoned, count", &state, all_dead, count, "salmon", std::nullopt, {}},
      {"all tombstoned, tfidf", &state, all_dead, tfidf, "salmon", std::nullopt, {}},
      {"all tombstoned, profile", &state, all_dead, profile, "salmon", std::nullopt, {}},
      {"N = 0: tfidf has no hits", &blank_state, {}, tfidf, "salmon", std::nullopt, {}},
      {"N = 0: profile has no hits", &blank_state, {}, profile, "salmon", std::nullopt, {}},
      {"N = 0: count cosine still scores", &blank_state, {}, count, "salmon river", std::nullopt, {1, 2}},
      // Weights all 0: the budget is split evenly, one posting per term.
      {"N = 0: even split of a budget", &blank_state, {}, count, "salmon river", 1, {1}},
      {"budget 0", &state, {}, count, "salmon", 0, {}},
  };
  for (const Case& c : cases) {
    // top_k 10 exceeds every result here, so want lists every hit.
    auto hits = run(c.scorer, *c.state, c.ex, IndexedCorpus::tokens(c.query), 10, c.budget);
    ASSERT_TRUE(hits.ok()) << c.name;
    std::vector<uint64_t> got;
    for (const TextHit& h : *hits) got.push_back(h.ordinal);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // top_k 0 gives nothing in either mode.
  for (const Scorer& s : kScorers) {
    for (std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
      auto r = run(s, state, {}, IndexedCorpus::tokens("salmon"), 0, budget);
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->empty()) << s.name;
    }
  }
}

// Each profile variant must return the same top 5 when the query repeats fox, checked also under a
// budget of 2.
TEST(Tfidf, ProfileTreatsTheQueryAsASet) {
  const IndexedCorpus corpus = corpus_with_blank_stats();
  const TextSpaceState state = corpus.state();
  for (const Scorer& s : kScorers) {
    if (s.kind != Kind::Profile) continue;
    for (std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
      auto once = run(s, state, {}, IndexedCorpus::tokens("lazy fox salmon"), 5, budget);
      auto twice = run(s, state, {}, IndexedCorpus::tokens("fox lazy fox salmon fox"), 5, budget);
      ASSERT_TRUE(once.ok() && twice.ok());
      EXPECT_FALSE(once->empty());
      EXPECT_EQ(*once, *twice) << s.name;
    }
  }
}

// The cached norms are computed without exclusions; with tombstones the
// results equal those of norms recomputed with the exclusions, bit for bit.
TEST(Tfidf, CachedNormsGiveTheRecomputedResults) {
  const IndexedCorpus corpus = corpus_with_blank_stats();
  const TextSpaceState state = corpus.state();
  // The last dead set includes frame 13, whose blank stats already keep it out of N.
  for (const std::set<uint64_t>& dead : std::vector<std::set<uint64_t>>{{2}, {2, 7}, {2, 7, 10, 13}}) {
    const ScoringExclusions ex = exclude_frames(dead);
    for (const Scorer& s : kScorers) {
      for (const std::string q : {"fox", "lazy dog river", "salmon fox bears"}) {
        for (std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
          const auto toks = IndexedCorpus::tokens(q);
          // No top_k, so the whole ranking must match bit for bit.
          auto cached = run(s, state, ex, toks, std::nullopt, budget);
          std::optional<Result<std::vector<TextHit>>> fresh;
          {
            RecomputeNormsForTest recompute;
            fresh.emplace(run(s, state, ex, toks, std::nullopt, budget));
          }
          ASSERT_TRUE(cached.ok() && fresh->ok());
          EXPECT_EQ(*cached, **fresh) << s.name << " " << q;
        }
      }
    }
    // Every entry a query can read is the recomputed one.
    const auto recount = compute_doc_norms_count(state, ex.set.get());
    auto cached = doc_norms_count(state, ex);
    ASSERT_TRUE(recount.ok() && cached.ok());
    for (size_t d = 0; d < recount->size(); ++d) {
      if (!dead.count(d)) {
        EXPECT_EQ((**cached)[d], (*recount)[d]) << d;
      } else {
        EXPECT_EQ((*recount)[d], 0.0f) << d;
      }
    }
  }
  // Count norms are cached after the loop, and the TF-IDF entries stay within the bound across
  // three dead sets.
  state.with_caches([](TextSpaceCaches& c) {
    EXPECT_TRUE(c.count_norms);
    EXPECT_LE(c.tfidf_norms.size(), kTfidfNormsKept);
  });
}

TEST(Tfidf, TfidfNormsCacheKeepsTheMostRecentlyUsed) {
  const IndexedCorpus corpus(kDocs);
  TextSpaceState state = corpus.state();
  // Entries are keyed by mode and N. EXPECT_EQ on the handles means the same cached array, while
  // comparing *a with *b compares contents.
  auto norms = [&](TfMode mode, float n) { return doc_norms_tfidf(state, {}, mode, n).value(); };
  const SharedF32Array first = norms(TfMode::Raw, 12.0f);
  EXPECT_EQ(norms(TfMode::Raw, 12.0f), first);  // a hit
  EXPECT_NE(norms(TfMode::Log, 12.0f), first);  // another mode, another array
  // Ten other N values push older keys out, but re-reading Raw 12 after each one keeps it the most
  // recently used.
  for (float n = 1; n <= 10; ++n) {
    norms(TfMode::Raw, n);
    EXPECT_EQ(norms(TfMode::Raw, 12.0f), first);  // used each time, so kept
    state.with_caches([](TextSpaceCaches& c) { EXPECT_LE(c.tfidf_norms.size(), kTfidfNormsKept); });
  }
  const SharedF32Array log_again = norms(TfMode::Log, 12.0f);  // evicted long ago: recomputed equal
  EXPECT_EQ(*log_again, *norms(TfMode::Log, 12.0f));
  // After invalidation a new array is built, with the same contents as before.
  state.invalidate_caches();
  EXPECT_NE(norms(TfMode::Raw, 12.0f), first);
  EXPECT_EQ(*norms(TfMode::Raw, 12.0f), *first);
}

}  // namespace
}  // namespace zorbet
