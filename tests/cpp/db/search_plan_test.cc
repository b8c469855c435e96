/*
 * Tests for `resolve_search_channels` and `query_scorer`. `resolve_search_channels` checks a
 * `Search` against a `DbCatalog` and a list of `FieldBinding`s. On success it returns a plan
 * holding at most one text channel and the vector channels in request order, each resolved to its
 * space id. On failure it returns the error of the first check that fails. `query_scorer` maps
 * each request-side `TextScorer` to the engine's scorer variant.
 */
#include "db/search_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zorbet::db {
namespace {

// A catalog with one text space, a registered 4-d space and a planned one.
DbCatalog catalog() {
  // Text space "words" has id 7. Vector space "dense" is registered with id 3, dimension 4, and
  // the "later" space is planned at dimension 64 but not registered.
  DbCatalog c;
  c.text_spaces["words"] = 7;
  c.vector_spaces.insert_or_assign("dense", VectorSpaceEntry{VectorSpaceEntry::Registered{3}, 4, Metric::Cosine});
  c.vector_spaces.insert_or_assign("later", VectorSpaceEntry{VectorSpaceEntry::Planned{}, 64, Metric::Cosine});
  return c;
}

// Two bindings point at the unregistered space "nowhere". "emb" is bound twice, as a vector and
// then as text; lookup takes the first, so "emb" resolves as a vector field.
std::vector<FieldBinding> fields() {
  return {
      {"body", FieldKind::Text, "words", 0},     {"emb", FieldKind::Vector, "dense", 4},
      {"auto", FieldKind::Vector, "later", 64},  {"lost", FieldKind::Text, "nowhere", 0},
      {"gone", FieldKind::Vector, "nowhere", 4}, {"emb", FieldKind::Text, "words", 0},
  };
}

const std::vector<float> kQuery4 = {1, 2, 3, 4};

// Each case expects both the error kind and the exact message.
struct PlanCase {
  const char* name;
  Search search;
  ErrorKind kind;
  std::string message;
};

TEST(ResolveSearchChannels, RefusesInCheckOrder) {
  const std::vector<float> three = {1, 2, 3};
  // Check order: no channels at all, then the text channel, then each vector channel in request
  // order. For each channel the checks are field lookup, field kind, space registration,
  // calibration of a planned space, then dimension.
  const PlanCase cases[] = {
      {"no channel", Search{}, ErrorKind::Format, "search: no channels (set text and/or vector)"},
      {"text field unknown, before a bad vector", Search().text("nope", "q", {}).vector("nope", kQuery4),
       ErrorKind::Format, "search: unknown field 'nope' in 'docs'"},
      {"text on a vector field", Search().text("auto", "q", {}), ErrorKind::Format,
       "search: field 'auto' is a vector field, not text"},
      {"text space missing", Search().text("lost", "q", {}).vector("emb", three), ErrorKind::Format,
       "search: text space 'nowhere' not registered"},
      {"vector field unknown", Search().text("body", "q", {}).vector("nope", kQuery4), ErrorKind::Format,
       "search: unknown field 'nope' in 'docs'"},
      {"vector on a text field", Search().vector("body", kQuery4), ErrorKind::Format,
       "search: field 'body' is a text field, not vector"},
      {"vector space missing", Search().vector("gone", kQuery4), ErrorKind::Format,
       "search: vector space 'nowhere' not registered"},
      {"planned space, before the dimension", Search().vector("auto", three), ErrorKind::NotCalibrated, "later"},
      {"wrong dimension", Search().vector("emb", three), ErrorKind::Format, "search: field 'emb' expects dim 4, got 3"},
      {"first bad vector channel wins", Search().vector("emb", kQuery4).vector("gone", three).vector("nope", three),
       ErrorKind::Format, "search: vector space 'nowhere' not registered"},
  };
  const DbCatalog c = catalog();
  const std::vector<FieldBinding> f = fields();
  for (const PlanCase& t : cases) {
    SCOPED_TRACE(t.name);
    // "docs" is the context that the unknown-field message names.
    auto plan = resolve_search_channels(c, f, "docs", t.search);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().kind(), t.kind);
    EXPECT_EQ(plan.error().message(), t.message);
  }
  // The NotCalibrated message is just the space name; `to_string` builds the full sentence from
  // it.
  auto planned = resolve_search_channels(c, f, "docs", Search().vector("auto", kQuery4));
  ASSERT_FALSE(planned.ok());
  EXPECT_EQ(planned.error().to_string(),
            "vector space 'later' is not calibrated yet \xE2\x80\x94 commit a batch containing vectors first");
}

TEST(ResolveSearchChannels, ContextNamesTheViewInTheUnknownFieldMessage) {
  auto plan = resolve_search_channels(catalog(), fields(), "view", Search().vector("nope", kQuery4));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "search: unknown field 'nope' in 'view'");
}

TEST(ResolveSearchChannels, PlansTextAndVectorsInRequestOrder) {
  const std::vector<float> other = {4, 3, 2, 1};
  // The second `text` call replaces the first. Its BM25 parameters come through unchanged as
  // `Bm25Scorer`, which is index 1 of the plan's scorer variant.
  Search s = Search().text("body", "first", {}).text("body", "second q", TextScorer{TextScorer::Bm25{2.0f, 0.5f}});
  // A vector channel with no rerank given defaults to `Rerank::Accurate`.
  s.vector("emb", kQuery4, Rerank::Fast).vector("emb", other);
  auto plan = resolve_search_channels(catalog(), fields(), "docs", s);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  ASSERT_TRUE(plan->text.has_value());
  EXPECT_EQ(plan->text->query, "second q");
  EXPECT_EQ(plan->text->text_space_id, 7u);
  ASSERT_EQ(plan->text->scorer.index(), 1u);
  EXPECT_EQ(std::get<Bm25Scorer>(plan->text->scorer).k1, 2.0f);
  EXPECT_EQ(std::get<Bm25Scorer>(plan->text->scorer).b, 0.5f);
  ASSERT_EQ(plan->vectors.size(), 2u);
  EXPECT_EQ(plan->vectors[0].query, kQuery4);
  EXPECT_EQ(plan->vectors[0].embedding_space_id, 3u);
  EXPECT_EQ(plan->vectors[0].rerank, Rerank::Fast);
  EXPECT_EQ(plan->vectors[1].query, other);
  EXPECT_EQ(plan->vectors[1].rerank, Rerank::Accurate);

  // Vectors alone plan too; the first field of a repeated name is used.
  auto vectors_only = resolve_search_channels(catalog(), fields(), "docs", Search().vector("emb", kQuery4));
  ASSERT_TRUE(vectors_only.ok());
  EXPECT_FALSE(vectors_only->text.has_value());
  // BM25's parameters are the scorer's to check, not planning's.
  auto odd = resolve_search_channels(catalog(), fields(), "docs",
                                     Search().text("body", "q", TextScorer{TextScorer::Bm25{-1.0f, 7.0f}}));
  EXPECT_TRUE(odd.ok());
}

TEST(QueryScorer, EachTagBecomesItsEngineScorer) {
  // Only the low bit is read: 3 maps to Log and 2 maps to Raw.
  const TfMode odd_mode = static_cast<TfMode>(3);  // only the low bit counts
  struct Case {
    TextScorer scorer;
    size_t engine_index;
  };
  // Engine indices follow request tags shifted by one, except that the two cosine pairs swap:
  // TfidfCosine (tag 1) maps to 3 and CountCosine (tag 2) maps to 2, and likewise for the
  // approximate forms. No tag maps to index 0.
  const Case cases[] = {
      {{TextScorer::Bm25{}}, 1},
      {{TextScorer::TfidfCosine{TfMode::Raw}}, 3},
      {{TextScorer::CountCosine{}}, 2},
      {{TextScorer::TfidfCosineApprox{odd_mode}}, 5},
      {{TextScorer::CountCosineApprox{}}, 4},
      {{TextScorer::Dice{}}, 6},
      {{TextScorer::Overlap{}}, 7},
      {{TextScorer::Containment{}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scorer.tag()));
    EXPECT_EQ(query_scorer(c.scorer).index(), c.engine_index);
  }
  EXPECT_EQ(std::get<TfidfCosineScorer>(query_scorer({TextScorer::TfidfCosine{TfMode::Raw}})).tf_mode, TfMode::Raw);
  EXPECT_EQ(std::get<TfidfCosineScorer>(query_scorer({TextScorer::TfidfCosine{TfMode::Log}})).tf_mode, TfMode::Log);
  EXPECT_EQ(std::get<TfidfCosineApproxScorer>(query_scorer({TextScorer::TfidfCosineApprox{odd_mode}})).tf_mode,
            TfMode::Log);
  EXPECT_EQ(
      std::get<TfidfCosineApproxScorer>(query_scorer({TextScorer::TfidfCosineApprox{static_cast<TfMode>(2)}})).tf_mode,
      TfMode::Raw);
}

}  // namespace
}  // namespace zorbet::db
