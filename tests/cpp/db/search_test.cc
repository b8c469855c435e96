/*
 * Tests for the `Search` request builder and `Record`. They cover a new request's defaults, how
 * `text` replaces and `vector` appends when calls are chained, and that each variant's `tag()`
 * equals its alternative's position. They also check that `Record` entries point at the caller's
 * own text and vector storage.
 */
#include "db/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"

namespace zorbet::db {
namespace {

TEST(Search, NewRequestCarriesTheDefaults) {
  Search s;
  EXPECT_FALSE(s.text_channel.has_value());
  EXPECT_TRUE(s.vector_channels.empty());
  EXPECT_EQ(s.fusion.tag(), 0);
  ASSERT_NE(std::get_if<Fusion::Rrf>(&s.fusion.choice), nullptr);
  // RRF with k = 60 is the default fusion, with `top_k` 10 and no recency or fixed time.
  EXPECT_EQ(std::get<Fusion::Rrf>(s.fusion.choice).k, 60u);
  EXPECT_FALSE(s.recency.has_value());
  EXPECT_EQ(s.top_k, 10u);
  EXPECT_FALSE(s.now.has_value());
}

TEST(Search, TextReplacesAndVectorAppendsACopy) {
  std::vector<float> q = {1.0f, 2.0f};
  Search s;
  s.text("body", "first", TextScorer{TextScorer::Dice{}});
  s.text("title", "second", TextScorer{TextScorer::TfidfCosine{TfMode::Raw}});
  // Each `vector` call appends a separate channel, even for the same field.
  s.vector("dense", q).vector("dense", q, Rerank::Fast);
  // The earlier channels still hold 1.0, so `vector` stored a copy of the query.
  q[0] = 9.0f;  // the request holds its own copy

  ASSERT_TRUE(s.text_channel.has_value());
  EXPECT_EQ(s.text_channel->field, "title");
  EXPECT_EQ(s.text_channel->query, "second");
  // Tag 1 is `TfidfCosine`, so only the second `text` call survives.
  EXPECT_EQ(s.text_channel->scorer.tag(), 1);
  ASSERT_EQ(s.vector_channels.size(), 2u);
  EXPECT_EQ(s.vector_channels[0], (VectorChannel{"dense", {1.0f, 2.0f}, Rerank::Accurate}));
  EXPECT_EQ(s.vector_channels[1], (VectorChannel{"dense", {1.0f, 2.0f}, Rerank::Fast}));

  Search chained = Search().text("body", "q", TextScorer{}).vector("dense", q);
  EXPECT_TRUE(chained.text_channel.has_value());
  EXPECT_EQ(chained.vector_channels.size(), 1u);
}

TEST(Search, TagsFollowTheVariantOrder) {
  const TextScorer scorers[] = {
      {TextScorer::Bm25{}},
      {TextScorer::TfidfCosine{}},
      {TextScorer::CountCosine{}},
      {TextScorer::TfidfCosineApprox{}},
      {TextScorer::CountCosineApprox{}},
      {TextScorer::Dice{}},
      {TextScorer::Overlap{}},
      {TextScorer::Containment{}},
  };
  // Each scorer's tag equals its alternative's index, 0 through 7.
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(scorers[i].tag(), i);
  TextScorer bm25;
  // A default `TextScorer` is BM25 with k1 1.2 and b 0.75, and `TfidfCosine` defaults to Log term
  // frequency.
  EXPECT_EQ(std::get<TextScorer::Bm25>(bm25.choice), (TextScorer::Bm25{1.2f, 0.75f}));
  EXPECT_EQ(std::get<TextScorer::TfidfCosine>(scorers[1].choice).tf_mode, TfMode::Log);
  EXPECT_EQ((Fusion{Fusion::Weighted{0.5f, 0.5f}}).tag(), 1);
  EXPECT_EQ((Recency{Recency::Range{1, 2}}).tag(), 0);
  EXPECT_EQ((Recency{Recency::HalfLife{7.0}}).tag(), 1);
  EXPECT_EQ((Recency{Recency::RrfChannel{7.0, 1.0f}}).tag(), 2);
}

TEST(Record, LendsItsTextsAndVectorsInOrder) {
  const std::string body = "hello";
  const std::vector<float> dense = {0.5f, 0.25f};
  Record r;
  r.created_at = 1700000000;
  r.parent = Key::u64(7);
  r.text("body", body).vector("dense", dense);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].field, "body");
  ASSERT_NE(r.entries[0].text(), nullptr);
  // Pointer equality shows each entry views the caller's string and vector, so these must outlive
  // the record.
  EXPECT_EQ(r.entries[0].text()->data(), body.data());  // a view, not a copy
  EXPECT_EQ(r.entries[0].vector(), nullptr);
  ASSERT_NE(r.entries[1].vector(), nullptr);
  EXPECT_EQ(r.entries[1].vector()->data(), dense.data());
  EXPECT_EQ(r.entries[1].vector()->size(), 2u);
}

}  // namespace
}  // namespace zorbet::db
