/*
 * Runs query_text end to end against a store of eight committed texts in text space 1, through a
 * small wrapper that puts texts, removes frames, commits and registers retrieval profiles. The
 * tests pin the order in which invalid queries are refused, and that queries see only the last
 * commit. They check that results with tombstoned frames equal a fresh BM25 recount over the
 * test's own index, and that each scorer tag and profile reaches the same function a direct call
 * would. Finally, cached document norms must equal norms recomputed with the exclusions, and stay
 * bounded in number.
 */
#include "retrieval/text/text_query.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/frame_ops.h"
#include "file/engine/registration.h"
#include "retrieval/text/doc_norms.h"
#include "retrieval/text/jaccard.h"
#include "retrieval/text/tfidf.h"
#include "support/indexed_corpus.h"
#include "support/store_fixture.h"
#include "support/text_store.h"

namespace zorbet {
namespace {

using test::IndexedCorpus;
using test::ReopenableStore;

// Texts 1 and 7 are identical, so they tie under every scorer until one of them is removed.
const std::vector<std::string> kTexts = {
    "The quick brown fox jumps over the lazy dog",
    "A fox, a fox, a fox in the henhouse",
    "Brown bears fish for salmon in cold rivers",
    "Dogs and foxes are both canines; the dog barks",
    "the of and a",
    "Lazy afternoons by the river with a lazy dog",
    "The fox is quick and the fox is brown",
    "A fox, a fox, a fox in the henhouse",
};

// A store with one text space (id 1) whose texts (kTexts, one frame each)
// were put, indexed and committed, and a few retrieval profiles.
class TextQueryStore {
 public:
  // Space "body" must come out as id 1, the id every TextQuery here names. The commit at the end
  // makes all eight texts visible to queries.
  TextQueryStore() {
    const uint32_t collection = store_.collection("c");
    EXPECT_EQ(store_.space("body"), 1u);
    for (const std::string& body : kTexts) frames_.push_back({store_.put_text(collection, body, 1), body});
    collection_ = collection;
    commit();
  }

  FileEngine& engine() { return store_.e(); }
  // Frame id of the i-th text put through this wrapper, kTexts first, in put order; at() fails
  // past the end.
  uint64_t frame(size_t i) const { return frames_.at(i).first; }
  // The reference index of every text put so far, committed or not.
  IndexedCorpus corpus() const { return IndexedCorpus(frames_); }

  // Stages a text without committing. It is recorded at once, so corpus() counts it even before
  // commit() makes queries see it.
  uint64_t put_text(const std::string& body) {
    const uint64_t id = store_.put_text(collection_, body, 1);
    frames_.push_back({id, body});
    return id;
  }
  void remove(uint64_t frame) { store_.remove(frame); }
  void commit() {
    auto done = store_.commit();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // Registers a profile and returns its id. Registration accepts a type paired with the wrong
  // params, so the refusals the tests expect come from query_text.
  uint32_t add_profile(ProfileType type, ProfileParams params) {
    RetrievalProfileDesc p;
    p.profile_type = type;
    p.params = params;
    return register_retrieval_profile(engine(), p).value();
  }

 private:
  test::TextStore store_;
  uint32_t collection_ = 0;
  std::vector<std::pair<uint64_t, std::string>> frames_;
};

// Leaves the scorer at the TextQuery default. ProfileAndScorerAgree matches it to profile 1, and
// the tombstone test matches it to a BM25 reference with k1 1.2 and b 0.75.
TextQuery bm25_query(std::string text, std::optional<uint64_t> k = 10) {
  TextQuery q;
  q.query = std::move(text);
  q.top_k = k;
  q.text_space_id = 1;
  return q;
}

// Each case changes one thing in a fresh store, and where two things are wrong the expected
// message shows which check runs first. JaccardWeighted is refused whatever params it carries.
TEST(QueryText, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(TextQueryStore&, TextQuery&)> prep;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown space, even with staged texts",
       [](TextQueryStore& s, TextQuery& q) {
         q.text_space_id = 9;
         // Staging documents under id 9 does not make the space known.
         s.engine().staging.pending_text_docs[9].stage(1, 0, std::vector<std::string>{});
       },
       ErrorKind::Format, "query_text: unknown text_space_id 9"},
      {"analyzer missing before an unknown profile",
       [](TextQueryStore& s, TextQuery& q) {
         s.engine().caches.analyzer_cache.erase(1);
         // Profile 77 is also unknown, so the expected Integrity error shows that the analyzer
         // cache is checked before the profile lookup.
         q.scorer = ProfileScorer{77};
       },
       ErrorKind::Integrity, "query_text: analyzer cache missing for text_space 1"},
      {"unknown profile", [](TextQueryStore&, TextQuery& q) { q.scorer = ProfileScorer{77}; }, ErrorKind::Format,
       "query_text: unknown profile_id 77"},
      {"bm25 profile with tfidf params",
       [](TextQueryStore& s, TextQuery& q) {
         q.scorer = ProfileScorer{s.add_profile(ProfileType::Bm25, TfidfParams{})};
       },
       ErrorKind::Format, "query_text: profile_type/params mismatch for Bm25"},
      {"tfidf profile with bm25 params",
       [](TextQueryStore& s, TextQuery& q) {
         q.scorer = ProfileScorer{s.add_profile(ProfileType::Tfidf, Bm25Params{})};
       },
       ErrorKind::Format, "query_text: profile_type/params mismatch for Tfidf"},
      {"jaccard weighted, whatever its params",
       [](TextQueryStore& s, TextQuery& q) {
         q.scorer = ProfileScorer{s.add_profile(ProfileType::JaccardWeighted, Bm25Params{})};
       },
       ErrorKind::Unsupported, "JaccardWeighted is reserved for v2"},
      {"jaccard exact over shingles",
       [](TextQueryStore& s, TextQuery& q) {
         q.scorer = ProfileScorer{s.add_profile(ProfileType::JaccardExact, JaccardExactParams{TokenSource::Shingles})};
       },
       ErrorKind::Unsupported, "JaccardExact: TokenSource::Shingles requires TokenSetSegment (v2)"},
      {"bm25 profile out of range",
       [](TextQueryStore& s, TextQuery& q) {
         q.scorer = ProfileScorer{s.add_profile(ProfileType::Bm25, Bm25Params{1.2f, 2.0f})};
       },
       ErrorKind::Format, "BM25: b must be in [0, 1], got 2"},
      {"bm25 scorer out of range",
       [](TextQueryStore&, TextQuery& q) {
         q.scorer = Bm25Scorer{-1.0f, 0.5f};
       },
       ErrorKind::Format, "BM25: k1 must be finite and >= 0, got -1"},
  };
  for (const Case& c : cases) {
    // A fresh store per case, since preps erase cache entries and register profiles that would
    // leak into later cases.
    TextQueryStore s;
    TextQuery q = bm25_query("fox");
    c.prep(s, q);
    auto r = query_text(s.engine(), q);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The text-disabled refusal is reported before the unknown space id 9 would be.
TEST(QueryText, TextDisabledFileRefusesFirst) {
  CreateOptions options;
  options.disable_text = true;
  ReopenableStore store(options);
  TextQuery q = bm25_query("fox");
  q.text_space_id = 9;
  auto r = query_text(store.engine(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(r.error().message(), "query_text: file was created with TextMode::Disabled");
}

TEST(QueryText, NoTokensOrNoKnownTermsGiveNoHits) {
  TextQueryStore s;
  for (const char* text : {"", "the of and", "zebra unicorn"}) {
    TextQuery q = bm25_query(text);
    q.scorer = Bm25Scorer{-1.0f, 0.5f};  // not checked without tokens
    auto r = query_text(s.engine(), q);
    if (std::string(text) == "zebra unicorn") {
      EXPECT_FALSE(r.ok());  // tokens exist, so the parameters are checked
      continue;
    }
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->empty());
  }
  // With valid parameters the tokens exist but match no dictionary term, so the result is empty
  // and not an error.
  auto r = query_text(s.engine(), bm25_query("zebra unicorn"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// The default scorer and profile 1 must give identical hits, compared exactly.
TEST(QueryText, ProfileAndScorerAgree) {
  TextQueryStore s;
  TextQuery direct = bm25_query("lazy fox");
  TextQuery profile = direct;
  profile.scorer = ProfileScorer{1};  // the default profile: k1 1.2, b 0.75
  auto a = query_text(s.engine(), direct);
  auto b = query_text(s.engine(), profile);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
}

TEST(QueryText, StagedTextsLeaveQueriesOnTheLastCommit) {
  TextQueryStore s;
  auto before = query_text(s.engine(), bm25_query("fox"));
  ASSERT_TRUE(before.ok());
  // Five occurrences of fox make this text the top fox match once committed. While it is only
  // staged, the results stay those of the last commit.
  const uint64_t staged = s.put_text("fox fox fox fox, a fox");
  auto during = query_text(s.engine(), bm25_query("fox"));
  ASSERT_TRUE(during.ok()) << during.error().to_string();
  EXPECT_EQ(*during, *before);
  s.commit();
  auto after = query_text(s.engine(), bm25_query("fox"));
  ASSERT_TRUE(after.ok());
  ASSERT_FALSE(after->empty());
  // Hits carry the frame id returned by put_text as their ordinal.
  EXPECT_EQ(after->front().ordinal, staged);
}

// With tombstones the shared excluded set and cached statistics give what a
// recount from the frame stubs gives, also right after a further delete.
TEST(QueryText, TombstonedResultsEqualAPerQueryRecount) {
  TextQueryStore s;
  FileEngine& e = s.engine();
  // Dead frames are those whose stub is not Active. They are read from the catalog at each check,
  // so uncommitted removes count too.
  auto recount = [&](const std::string& text) {
    std::set<uint64_t> dead;
    for (const FrameStub& st : e.catalog.tables.frames.stubs()) {
      if (st.status != FrameStatus::Active) dead.insert(st.frame_id);
    }
    const auto ref = s.corpus().bm25(IndexedCorpus::tokens(text), 1.2, 0.75, dead);
    std::vector<std::pair<uint64_t, double>> want(ref.begin(), ref.end());
    // Score descending, then frame ascending: the order query_text returns.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return want;
  };
  auto check = [&](const std::string& what) {
    for (const std::string text : {"fox", "lazy dog", "fox henhouse brown"}) {
      // No top_k, so every hit is compared, not just a prefix.
      auto hits = query_text(e, bm25_query(text, std::nullopt));
      ASSERT_TRUE(hits.ok());
      const auto want = recount(text);
      ASSERT_EQ(hits->size(), want.size()) << what << " " << text;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*hits)[i].ordinal, want[i].first) << what << " " << text << " rank " << i;
        // Relative tolerance, since the engine's scores are compared with a double reference.
        EXPECT_NEAR((*hits)[i].score, want[i].second, 1e-5 * want[i].second) << what;
      }
    }
  };
  check("no tombstones");
  s.remove(s.frame(1));  // the older henhouse copy
  check("one tombstone");
  // Repeating the check with nothing changed reads whatever the previous call cached.
  check("one tombstone, cached");
  s.remove(s.frame(6));
  check("two tombstones");
  s.commit();
  check("two tombstones, committed");
  s.remove(s.frame(0));
  check("three tombstones");
  s.put_text("a lazy brown fox");
  s.commit();
  check("three tombstones and a new text");
}

// Every scorer tag and the Tfidf and JaccardExact profiles reach their
// scorer with the engine's exclusions, the analysed query and top_k (and
// the budget, which the set-overlap scorers ignore).
TEST(QueryText, DispatchReachesEveryScorer) {
  TextQueryStore s;
  // Removing frame 1 first gives every case a non-empty exclusion set; the loop below checks that
  // no hit is frame 1.
  s.remove(s.frame(1));
  FileEngine& e = s.engine();
  // CosineNorm::On corresponds to the normalise flag true in score_tfidf_profile and Off to false,
  // as the cases below expect.
  const uint32_t tfidf_log = s.add_profile(ProfileType::Tfidf, TfidfParams{TfMode::Log, {}, CosineNorm::On});
  const uint32_t tfidf_raw = s.add_profile(ProfileType::Tfidf, TfidfParams{TfMode::Raw, {}, CosineNorm::Off});
  const uint32_t jaccard = s.add_profile(ProfileType::JaccardExact, JaccardExactParams{TokenSource::Tokens});
  // The engine's own state for space 1, so the direct calls score the same committed index the
  // queries do.
  const TextSpaceState& state = e.caches.text_space_states.at(1);
  const std::string text = "lazy fox, brown fox";
  const auto toks = IndexedCorpus::tokens(text);
  using Direct = std::function<Result<std::vector<TextHit>>(const ScoringExclusions&, std::optional<uint64_t>)>;
  struct Case {
    const char* name;
    QueryScorer scorer;
    Direct direct;
  };
  // The approx tags map to the approx flag true and the exact tags to false. The set-overlap calls
  // take no budget argument.
  const std::vector<Case> cases = {
      {"count cosine", CountCosineScorer{},
       [&](const ScoringExclusions& ex, auto b) { return score_count_cosine(state, ex, toks, false, 3, b); }},
      {"tfidf cosine", TfidfCosineScorer{TfMode::Log},
       [&](const ScoringExclusions& ex, auto b) {
         return score_tfidf_cosine(state, ex, TfMode::Log, toks, false, 3, b);
       }},
      {"count cosine approx", CountCosineApproxScorer{},
       [&](const ScoringExclusions& ex, auto b) { return score_count_cosine(state, ex, toks, true, 3, b); }},
      {"tfidf cosine approx", TfidfCosineApproxScorer{TfMode::Raw},
       [&](const ScoringExclusions& ex, auto b) {
         return score_tfidf_cosine(state, ex, TfMode::Raw, toks, true, 3, b);
       }},
      {"dice", DiceScorer{},
       [&](const ScoringExclusions& ex, auto) { return score_set_overlap(SetOverlap::Dice, state, ex, toks, 3); }},
      {"overlap", OverlapScorer{},
       [&](const ScoringExclusions& ex, auto) { return score_set_overlap(SetOverlap::Overlap, state, ex, toks, 3); }},
      {"containment", ContainmentScorer{},
       [&](const ScoringExclusions& ex, auto) {
         return score_set_overlap(SetOverlap::Containment, state, ex, toks, 3);
       }},
      {"tfidf profile", ProfileScorer{tfidf_log},
       [&](const ScoringExclusions& ex, auto b) {
         return score_tfidf_profile(state, ex, TfMode::Log, true, toks, 3, b);
       }},
      {"tfidf profile, not normalised", ProfileScorer{tfidf_raw},
       [&](const ScoringExclusions& ex, auto b) {
         return score_tfidf_profile(state, ex, TfMode::Raw, false, toks, 3, b);
       }},
      {"jaccard profile", ProfileScorer{jaccard},
       [&](const ScoringExclusions& ex, auto) {
         return score_set_overlap(SetOverlap::JaccardExact, state, ex, toks, 3);
       }},
  };
  for (const Case& c : cases) {
    // Each case runs without a budget and with a budget of 1.
    for (std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
      TextQuery q = bm25_query(text, 3);
      q.scorer = c.scorer;
      q.posting_budget = budget;
      auto got = query_text(e, q);
      // scoring_exclusions(e) gives the exclusions query_text is expected to pass on to the
      // scorer.
      auto want = c.direct(scoring_exclusions(e), budget);
      ASSERT_TRUE(got.ok() && want.ok()) << c.name;
      EXPECT_FALSE(got->empty()) << c.name;
      EXPECT_EQ(*got, *want) << c.name;
      for (const TextHit& h : *got) EXPECT_NE(h.ordinal, s.frame(1)) << c.name;
    }
  }
  // The set-overlap scorers ignore the budget.
  TextQuery q = bm25_query(text, 3);
  q.scorer = DiceScorer{};
  auto exact = query_text(e, q);
  // A budget of 0 would leave a budgeted scorer no postings, so equal results show that Dice does
  // not read it.
  q.posting_budget = 0;
  auto budgeted = query_text(e, q);
  ASSERT_TRUE(exact.ok() && budgeted.ok());
  EXPECT_EQ(*exact, *budgeted);
}

// The profile weighs each distinct query term once, so tripling fox and doubling lazy changes
// nothing.
TEST(QueryText, TfidfProfileWithARepeatedTermScoresTheTermOnce) {
  TextQueryStore s;
  const uint32_t id = s.add_profile(ProfileType::Tfidf, TfidfParams{TfMode::Log, {}, CosineNorm::On});
  TextQuery once = bm25_query("lazy fox", std::nullopt);
  once.scorer = ProfileScorer{id};
  TextQuery repeated = once;
  repeated.query = "fox lazy fox fox lazy";
  auto a = query_text(s.engine(), once);
  auto b = query_text(s.engine(), repeated);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
}

// The norm caches ignore exclusions: with tombstones the results are bit
// for bit those of norms recomputed with the excluded set, before and
// after further deletes and after commits.
TEST(QueryText, CachedNormsEqualARecomputationWithExclusions) {
  // Each query runs twice: once with the caches, and once while a RecomputeNormsForTest is alive,
  // which makes the norms be recomputed with the current exclusions. The hits must be identical.
  TextQueryStore s;
  FileEngine& e = s.engine();
  const uint32_t profile = s.add_profile(ProfileType::Tfidf, TfidfParams{TfMode::Raw, {}, CosineNorm::On});
  const std::vector<QueryScorer> scorers = {CountCosineScorer{}, TfidfCosineScorer{TfMode::Raw},
                                            TfidfCosineScorer{TfMode::Log}, ProfileScorer{profile}};
  auto check = [&](const std::string& what) {
    for (const QueryScorer& scorer : scorers) {
      for (const std::string text : {"fox", "lazy dog", "fox henhouse brown"}) {
        for (std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
          TextQuery q = bm25_query(text, std::nullopt);
          q.scorer = scorer;
          q.posting_budget = budget;
          auto cached = query_text(e, q);
          // Held in an optional so the result can be built inside the recompute scope and read
          // after it ends.
          std::optional<Result<std::vector<TextHit>>> fresh;
          {
            RecomputeNormsForTest recompute;
            fresh.emplace(query_text(e, q));
          }
          ASSERT_TRUE(cached.ok() && fresh->ok()) << what;
          // scorer.index() names the variant alternative in the failure message.
          EXPECT_EQ(*cached, **fresh) << what << " " << text << " scorer " << scorer.index();
        }
      }
    }
  };
  check("no tombstones");
  s.remove(s.frame(1));
  check("one tombstone");
  s.remove(s.frame(6));
  check("two tombstones");
  s.commit();
  check("two tombstones, committed");
  s.remove(s.frame(0));
  check("three tombstones");
  s.put_text("a lazy brown fox by the river");
  s.commit();
  check("three tombstones and a new text");
}

// N changes with every delete, and with it the TF-IDF norms' key: the cache
// keeps only the most recent arrays.
TEST(QueryText, TfidfNormsCacheStaysBoundedOverManyDeletes) {
  // Adds 24 extra texts, all with fox: the 8 with i divisible by 3 end in "brown", the other 16 in
  // "lazy dog".
  TextQueryStore s;
  for (int i = 0; i < 24; ++i) s.put_text("fox number " + std::to_string(i) + (i % 3 ? " lazy dog" : " brown"));
  s.commit();
  FileEngine& e = s.engine();
  const TextSpaceState& state = e.caches.text_space_states.at(1);
  TextQuery q = bm25_query("lazy fox", 5);
  q.scorer = TfidfCosineScorer{TfMode::Log};
  for (size_t i = 0; i < 20; ++i) {
    // Frames kTexts.size() + i are the extra texts. Each remove, uncommitted, changes N and with
    // it the key of the TF-IDF norms.
    s.remove(s.frame(kTexts.size() + i));
    auto cached = query_text(e, q);
    std::optional<Result<std::vector<TextHit>>> fresh;
    {
      RecomputeNormsForTest recompute;
      fresh.emplace(query_text(e, q));
    }
    ASSERT_TRUE(cached.ok() && fresh->ok());
    EXPECT_EQ(*cached, **fresh) << i;
    // The bound must hold after every delete, not only at the end.
    state.with_caches([&](TextSpaceCaches& c) { EXPECT_LE(c.tfidf_norms.size(), kTfidfNormsKept) << i; });
  }
}

}  // namespace
}  // namespace zorbet
