/*
 * Tests search_collection, search_view and Reader in fixtures where collections share the text
 * space "words" and, in most tests, the vector space "dense". The tests check the order in which
 * requests are refused, that hits from other collections in a shared space never take places in
 * top_k, that frames without a usable key are skipped, that recency ranges and half-life scale
 * scores, that views name their partitions, that staged texts are not scored, and that filtered
 * channels search deep enough to fill k when k frames match. Records are put through DbSearchStore
 * and committed before each search, unless a test is about staged writes.
 */
#include "db/store_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "db/reader.h"
#include "support/db_search_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbSearchStore;
using test::text_field;
using test::vector_field;

// Seconds in a day, used both for created_at offsets and for half-lives given in days.
constexpr int64_t kDay = 86400;

std::vector<std::string> keys_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  // Non-string keys show as "?", so an unexpected integer key makes the comparison fail visibly.
  for (const SearchHit& h : hits) out.push_back(h.key.kind() == Key::Kind::Str ? h.key.str_value() : "?");
  return out;
}

// Two collections sharing a text space and a vector space.
class TwoCollections : public ::testing::Test {
 protected:
  void SetUp() override {
    words_ = store_.text_space("words");
    dense_ = store_.vector_space("dense", test::seeded_vectors(3, 128, store_.dim()));
    fields_ = {text_field("body", "words"), vector_field("emb", "dense", store_.dim())};
    a_ = store_.collection("a", fields_);
    b_ = store_.collection("b", fields_);
  }

  uint64_t put(uint32_t collection, const std::string& key, const std::string& text,
               std::optional<int64_t> created = std::nullopt, std::optional<Bytes> metadata = std::nullopt) {
    DbSearchStore::Put p;
    p.text = text;
    p.created_at = created;
    p.metadata = std::move(metadata);
    // Each key's vector is seeded by the hash of the key string.
    p.vectors.emplace_back(dense_, test::seeded_vectors(std::hash<std::string>{}(key), 1, store_.dim())[0]);
    return store_.put(collection, Key::str(key), p, words_);
  }

  Result<std::vector<SearchHit>> search(const std::string& collection, const Search& s) {
    return search_collection(store_.state(), collection, s);
  }

  DbSearchStore store_;
  uint32_t words_ = 0, dense_ = 0, a_ = 0, b_ = 0;
  std::vector<FieldBinding> fields_;
};

TEST_F(TwoCollections, TopKZeroReturnsNothingBeforeAnyCheck) {
  // top_k 0 returns no hits even for an undeclared collection and a view that names only an
  // unknown collection, so no validation runs.
  Search none;
  none.top_k = 0;
  auto hits = search("never declared", none);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  auto view = search_view(store_.state(), View{{"x"}, {}}, none);
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->empty());
}

TEST_F(TwoCollections, RefusalsOfTheEntriesAndOfExecutionInOrder) {
  store_.collection("bare", std::nullopt);
  put(a_, "k", "river stone");
  store_.commit();
  // Index 3 is NaN, so the vector search error names query value 3.
  const std::vector<float> bad = {1, 2, 3, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::string collection;
    Search search;
    ErrorKind kind;
    std::string message;
  };
  // The cases follow the check order: collection lookup, schema, planning, BM25 parameters, query
  // values. The last three keep the scorer's and the vector search's own messages, without the
  // "search: " prefix.
  const Case cases[] = {
      {"unknown collection", "zz", Search().text("body", "river", {}), ErrorKind::Format,
       "search: unknown collection 'zz'"},
      {"no schema here", "bare", Search().text("body", "river", {}), ErrorKind::Format,
       "search: collection 'bare' has no schema in this process; call collection(name, schema)"},
      {"planning", "a", Search(), ErrorKind::Format, "search: no channels (set text and/or vector)"},
      {"BM25's k1, unchanged", "a", Search().text("body", "river", TextScorer{TextScorer::Bm25{-1.0f, 0.5f}}),
       ErrorKind::Format, "BM25: k1 must be finite and >= 0, got -1"},
      {"BM25's b, unchanged", "a", Search().text("body", "river", TextScorer{TextScorer::Bm25{1.0f, 2.0f}}),
       ErrorKind::Format, "BM25: b must be in [0, 1], got 2"},
      {"a non-finite query value, unchanged", "a", Search().vector("emb", bad), ErrorKind::Format,
       "vector_search: query value 3 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = search(c.collection, c.search);
    ASSERT_FALSE(hits.ok());
    EXPECT_EQ(hits.error().kind(), c.kind);
    EXPECT_EQ(hits.error().message(), c.message);
  }

  // The recency channel needs Rrf: refused after the channels ran, so a
  // channel's error wins, and refused even when nothing was found.
  Search weighted = Search().text("body", "nothingmatches", {});
  // Weighted fusion combined with an RrfChannel recency gives the one request that fails only
  // after the channels have run.
  weighted.fusion = Fusion{Fusion::Weighted{1, 1}};
  weighted.recency = Recency{Recency::RrfChannel{1.0, 1.0f}};
  auto refused = search("a", weighted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(refused.error().message(), "Recency::RrfChannel requires Fusion::Rrf");
  // Adding the NaN vector makes the vector channel fail, and its error is returned instead of the
  // fusion refusal.
  weighted.vector("emb", bad);
  auto channel_first = search("a", weighted);
  ASSERT_FALSE(channel_first.ok());
  EXPECT_EQ(channel_first.error().message(), "vector_search: query value 3 is not finite");
}

TEST_F(TwoCollections, TextHitsOfOtherCollectionsNeverCountTowardK) {
  // b's texts score higher (shorter) and outnumber a's.
  for (int i = 0; i < 300; ++i) put(b_, "b" + std::to_string(i), "river");
  // a's five texts are long and score below b's 300 short ones, yet all five places must go to a.
  for (int i = 0; i < 5; ++i) put(a_, "a" + std::to_string(i), "river stone cloud ember frost grove");
  store_.commit();
  Search s = Search().text("body", "river", {});
  s.top_k = 5;
  auto hits = search("a", s);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 5u);
  for (const SearchHit& h : *hits) {
    EXPECT_EQ(h.collection, "a");
    EXPECT_EQ(h.key.str_value()[0], 'a');
  }
}

TEST_F(TwoCollections, FramesWithoutAKeyArePassedOverAndOthersFillK) {
  // The best-scoring frames carry no metadata or metadata that is no key.
  put(a_, "x1", "river", std::nullopt, Bytes{});
  put(a_, "x2", "river", std::nullopt, Bytes{0xF5, 'a'});
  put(a_, "x3", "river", std::nullopt, Bytes{2, 1, 2});  // an integer key of 2 bytes
  for (int i = 0; i < 4; ++i) put(a_, "k" + std::to_string(i), "river stone cloud");
  store_.commit();
  Search s = Search().text("body", "river", {});
  s.top_k = 3;
  auto hits = search("a", s);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3u);
  for (const SearchHit& h : *hits) EXPECT_EQ(h.key.str_value()[0], 'k');
}

TEST_F(TwoCollections, ARangeThatMatchesNoFrameGivesNoHits) {
  put(a_, "k", "river", 1000);
  store_.commit();
  // Range [2000, 3000] excludes the frame created at 1000, and [1000, 1000] includes it, so both
  // ends of a range are inclusive.
  Search s = Search().text("body", "river", {}).vector("emb", test::seeded_vectors(5, 1, store_.dim())[0]);
  s.recency = Recency{Recency::Range{2000, 3000}};
  auto hits = search("a", s);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  s.recency = Recency{Recency::Range{1000, 1000}};
  hits = search("a", s);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(keys_of(*hits), std::vector<std::string>{"k"});
}

TEST_F(TwoCollections, HalfLifeHalvesADayOldScoreAndReadsTheClockWhenNoNowIsGiven) {
  const int64_t created = 1'700'000'000;
  put(a_, "k", "river", created);
  store_.commit();
  Search s = Search().text("body", "river", {});
  auto plain = search("a", s);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 1u);
  s.recency = Recency{Recency::HalfLife{1.0}};
  s.now = created + kDay;
  auto halved = search("a", s);
  ASSERT_TRUE(halved.ok());
  // An age of exactly one day with a one-day half-life scales the score by exactly 0.5.
  EXPECT_EQ((*halved)[0].score, (*plain)[0].score * 0.5f);
  s.now = created - kDay;  // created in the future: kept
  EXPECT_EQ((*search("a", s))[0].score, (*plain)[0].score);
  // No now: the clock, years after the frame.
  s.now.reset();
  s.recency = Recency{Recency::HalfLife{365.0}};
  const double years = static_cast<double>(now_unix_secs().value() - created) / (365.0 * kDay);
  // With a 365-day half-life and no now, the ratio is 2^-(age in years), with the age taken from
  // the clock; the ratio is checked to within 1e-3.
  EXPECT_NEAR((*search("a", s))[0].score / (*plain)[0].score, std::exp2(-years), 1e-3);
}

TEST_F(TwoCollections, ViewHitsNameTheirPartitionAndAbsentNamesArePassedOver) {
  put(a_, "a1", "river");
  put(b_, "b1", "river");
  store_.commit();
  Search s = Search().text("body", "river", {}).vector("emb", test::seeded_vectors(5, 1, store_.dim())[0]);
  // "missing" is skipped and "b" is named twice, yet only two hits come back. Each hit's
  // collection matches the first letter of its key.
  auto hits = search_view(store_.state(), View{{"missing", "b", "a", "b"}, fields_}, s);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 2u);
  for (const SearchHit& h : *hits) EXPECT_EQ(h.collection, std::string(1, h.key.str_value()[0]));

  // No name found: no hits when the request plans, its error when not.
  auto none = search_view(store_.state(), View{{"missing"}, fields_}, s);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Planning still checks the field when no collection was found, so the unknown field is refused.
  auto bad = search_view(store_.state(), View{{"missing"}, fields_}, Search().text("nope", "q", {}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "search: unknown field 'nope' in 'view'");
}

TEST_F(TwoCollections, TextIsSearchedWhileTextsAreStagedScoringTheLastCommit) {
  put(a_, "old", "river");
  store_.commit();
  put(a_, "new", "river river");
  // "new" contains river twice but is only staged, so the text channel scores only the committed
  // "old".
  auto hits = search("a", Search().text("body", "river", {}));
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(keys_of(*hits), std::vector<std::string>{"old"});
}

TEST_F(TwoCollections, TheLargestTopKReturnsEveryHit) {
  for (int i = 0; i < 120; ++i) put(a_, "k" + std::to_string(i), i % 2 ? "river" : "stone");
  store_.commit();
  Search s = Search().text("body", "river", {}).vector("emb", test::seeded_vectors(5, 1, store_.dim())[0]);
  // The largest top_k, and then now at the largest int64, still return all 120 frames, including
  // the "stone" ones found by the vector channel.
  s.top_k = std::numeric_limits<uint64_t>::max();
  auto hits = search("a", s);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 120u);
  s.recency = Recency{Recency::HalfLife{1.0}};
  s.now = std::numeric_limits<int64_t>::max();
  hits = search("a", s);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 120u);
}

TEST_F(TwoCollections, TheReaderSearchesAndReadsThroughItsStoresState) {
  put(a_, "a1", "river");
  put(b_, "b1", "river stone");
  store_.commit();
  // A Reader answers search, search_view, get, get_many and keys through the state of its store.
  const Reader reader = store_.reader();
  auto hits = reader.search("a", Search().text("body", "river", {}));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(keys_of(*hits), std::vector<std::string>{"a1"});
  auto view = reader.search_view(View{{"b", "a"}, fields_}, Search().text("body", "river", {}));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), 2u);
  auto one = reader.get("b", Key::str("b1"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->text, std::optional<std::string>("river stone"));
  const std::vector<Key> asked = {Key::str("a1"), Key::str("b1")};
  auto many = reader.get_many("a", asked);
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE((*many)[0].has_value());
  // "b1" belongs to collection b, so get_many on a reports it as absent.
  EXPECT_FALSE((*many)[1].has_value());
  auto listed = reader.keys("b");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<Key>{Key::str("b1")});
}

// A one-day range among 365 days: the first pass keeps none of the day's
// frames, the deeper runs find them.
TEST(FilteredChannels, AOneDayRangeAmong365DaysReturnsKWheneverKMatch) {
  DbSearchStore store;
  const uint32_t words = store.text_space("words");
  const uint32_t dense = store.vector_space("dense", test::seeded_vectors(3, 128, store.dim()));
  const uint32_t c = store.collection(
      "log", std::vector<FieldBinding>{text_field("body", "words"), vector_field("emb", "dense", store.dim())});
  // There are 12 frames per day for 365 days. Keys are day * 100 + i, so key / 100 gives back the
  // day.
  const int64_t start = 1'600'000'000;
  const auto vectors = test::seeded_vectors(8, 365 * 12, store.dim());
  for (int day = 0; day < 365; ++day) {
    for (int i = 0; i < 12; ++i) {
      DbSearchStore::Put p;
      // The chosen day's texts are the longest, so they score lowest.
      p.text = day == 200 ? "river stone cloud ember frost grove harbor" : "river stone";
      p.created_at = start + day * kDay + i;
      p.vectors.emplace_back(dense, vectors[static_cast<size_t>(day * 12 + i)]);
      store.put(c, Key::u64(static_cast<uint64_t>(day * 100 + i)), p, words);
    }
  }
  store.commit();
  const int64_t from = start + 200 * kDay;
  // Channel set 0 is text only, 1 is vector only and 2 is both.
  for (int channels = 0; channels < 3; ++channels) {
    SCOPED_TRACE(channels);
    Search s;
    if (channels != 1) s.text("body", "river", {});
    if (channels != 0) s.vector("emb", test::seeded_vectors(77, 1, store.dim())[0]);
    // The range [from, from + kDay - 1] covers exactly day 200, whose 12 frames are created at
    // offsets 0 to 11 within the day.
    s.recency = Recency{Recency::Range{from, from + kDay - 1}};
    for (uint64_t k : {10u, 12u, 20u}) {
      s.top_k = k;
      auto hits = search_collection(store.state(), "log", s);
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      // At most 12 frames match, so k = 20 yields 12 hits, and k = 10 yields 10.
      EXPECT_EQ(hits->size(), std::min<uint64_t>(k, 12));
      for (const SearchHit& h : *hits) EXPECT_EQ(h.key.u64_value() / 100, 200u);
    }
  }
}

// A view over 1 of 100 collections sharing the spaces: its texts score
// lowest, below the first pass's 1000.
TEST(FilteredChannels, AViewOverOneOfAHundredCollectionsReturnsKWheneverKMatch) {
  DbSearchStore store;
  const uint32_t words = store.text_space("words");
  const std::vector<FieldBinding> fields = {text_field("body", "words")};
  std::vector<uint32_t> ids;
  // There are 100 collections of 20 frames each, all under "words". p42 has the longest texts, so
  // its frames score lowest.
  for (int c = 0; c < 100; ++c) ids.push_back(store.collection("p" + std::to_string(c), fields));
  for (int c = 0; c < 100; ++c) {
    for (int i = 0; i < 20; ++i) {
      DbSearchStore::Put p;
      p.text = c == 42 ? "river stone cloud ember frost grove harbor" : "river stone";
      store.put(ids[static_cast<size_t>(c)], Key::u64(static_cast<uint64_t>(c * 100 + i)), p, words);
    }
  }
  store.commit();
  Search s = Search().text("body", "river", {});
  for (uint64_t k : {10u, 20u, 30u}) {
    s.top_k = k;
    auto hits = search_view(store.state(), View{{"p42"}, fields}, s);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    // Only 20 frames match, so k = 30 yields 20 hits.
    EXPECT_EQ(hits->size(), std::min<uint64_t>(k, 20));
    for (const SearchHit& h : *hits) EXPECT_EQ(h.collection, "p42");
  }
  // Six partitions (past the lists walked one by one): the same.
  s.top_k = 50;
  auto six = search_view(store.state(), View{{"p42", "p1", "p2", "p3", "p4", "p5"}, fields}, s);
  ASSERT_TRUE(six.ok());
  // The six partitions hold 120 frames, so k = 50 is filled in full.
  EXPECT_EQ(six->size(), 50u);
}

}  // namespace
}  // namespace zorbet::db
