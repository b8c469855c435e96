// Registered rows written by a commit and read back by an open: text spaces
// without indexed text open with their analyzers and empty text indexes,
// and codecs open through the family decoders, which this version has only
// in tests.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"

namespace zorbet {
namespace {

using test::ReopenableStore;
using test::TestCodecParams;

// Commits what the store's engine registered, drops the engine and opens
// the file anew through `registry`.
Result<std::shared_ptr<SharedEngine>> commit_and_reopen(ReopenableStore& store, OpenRegistry& registry) {
  ZORBET_TRY(store.commit());
  store.close();
  return store.open_in(registry);
}

void register_text_space_parts(FileEngine& e) {
  ASSERT_TRUE(register_analyzer(e, AnalyzerDesc::english(0)).ok());
  ASSERT_TRUE(register_analyzer(e, AnalyzerDesc::raw(0)).ok());
  ASSERT_TRUE(register_field_schema(e, FieldSchemaDesc::single_body(0)).ok());
  ASSERT_TRUE(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).ok());
  TextSpaceDesc t;
  t.name = "body";
  t.analyzer_id = 2;
  t.field_schema_id = 1;
  t.default_profile_id = 1;
  ASSERT_EQ(register_text_space(e, t).value(), 1u);
  ASSERT_EQ(create_collection(e, "docs").value(), 1u);
}

TEST(RegistrationReopen, TextSpacesWithoutIndexedTextOpen) {
  ReopenableStore store;
  register_text_space_parts(store.engine());
  const CatalogTables before = store.engine().catalog.tables;
  OpenRegistry registry;
  auto opened = commit_and_reopen(store, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& e = (*opened)->engine();

  EXPECT_EQ(e.catalog.tables.text_spaces.rows(), before.text_spaces.rows());
  EXPECT_EQ(e.catalog.tables.analyzers.rows(), before.analyzers.rows());
  EXPECT_EQ(e.catalog.tables.field_schemas.rows(), before.field_schemas.rows());
  EXPECT_EQ(e.catalog.tables.retrieval_profiles.rows(), before.retrieval_profiles.rows());
  EXPECT_EQ(e.catalog.tables.collections.rows(), before.collections.rows());
  // The open builds the same analyzer the registration did.
  ASSERT_EQ(e.caches.analyzer_cache.size(), 1u);
  EXPECT_EQ(e.caches.analyzer_cache.at(1)->desc(), AnalyzerDesc::raw(2));
  AnalyzeStats stats;
  EXPECT_EQ(e.caches.analyzer_cache.at(1)->analyze("Hello, World!", stats),
            (std::vector<std::string>{"Hello,", "World!"}));
  EXPECT_EQ(e.caches.text_space_states.count(1), 1u);

  // Registration goes on after the stored ids.
  TextSpaceDesc next = before.text_spaces.rows()[0];
  EXPECT_EQ(register_text_space(e, next).value(), 2u);
  EXPECT_EQ(register_analyzer(e, AnalyzerDesc::english(0)).value(), 3u);
  auto taken = create_collection(e, "docs");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "collection already exists: docs");
}

TEST(RegistrationReopen, CodecsOpenThroughTheFamilyDecoders) {
  test::TestCodecDecoders decoders;
  ReopenableStore store;
  FileEngine& made = store.engine();
  ASSERT_EQ(register_codec(made, TestCodecParams(CodecFamily::QamLloydMax, 8, {9, 9})).value(), 1u);
  EmbeddingSpaceDesc space;
  space.name = "v";
  space.dim = 8;
  space.primary_codec_id = 1;
  ASSERT_EQ(register_embedding_space(made, space).value(), 1u);
  const CatalogTables before = made.catalog.tables;
  OpenRegistry registry;
  auto opened = commit_and_reopen(store, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& e = (*opened)->engine();

  EXPECT_EQ(e.catalog.tables.codecs.rows(), before.codecs.rows());
  EXPECT_EQ(e.catalog.tables.embedding_spaces.rows(), before.embedding_spaces.rows());
  ASSERT_EQ(e.caches.codec_cache.count(1), 1u);
  EXPECT_EQ(e.caches.codec_cache.at(1)->dim(), 8u);
  // The parameter segment is in the registry the commit wrote.
  ASSERT_NE(e.segment_registry.registry().find_entry(before.codecs.rows()[0].params_ref.segment_id), nullptr);
  auto params = codec_params(e, 1);
  ASSERT_TRUE(params.ok()) << params.error().to_string();
  EXPECT_EQ(dynamic_cast<const TestCodecParams&>(**params).extra, (Bytes{9, 9}));
  // A new space on the reopened codec, and a new codec after the stored one.
  EXPECT_EQ(register_embedding_space(e, space).value(), 2u);
  EXPECT_EQ(register_codec(e, TestCodecParams(CodecFamily::Upq, 4)).value(), 2u);
}

TEST(RegistrationReopen, CodecsWithoutADecoderStillRefuseTheOpen) {
  const CodecParamsDecoders none{};
  ScopedCodecParamsDecoders no_decoders(none);
  ReopenableStore store;
  ASSERT_EQ(register_codec(store.engine(), TestCodecParams(CodecFamily::Upq, 8)).value(), 1u);
  OpenRegistry registry;
  auto opened = commit_and_reopen(store, registry);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            Error::unsupported("build_codec_cache: codec 1: vector codecs are not built in this version"));
}

}  // namespace
}  // namespace zorbet
