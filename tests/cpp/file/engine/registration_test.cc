// Registration of collections, analyzers, field schemas, retrieval profiles,
// text spaces and embedding spaces: every refusal in its order, with kind
// and message, and the rows, dirty ids and caches a success leaves.
#include "file/engine/registration.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "file/engine/file_engine.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"

namespace zorbet {
namespace {

using test::ReopenableStore;
using test::TestCodecParams;

using Op = std::function<Result<uint32_t>(FileEngine&)>;
using Prep = std::function<void(FileEngine&)>;

// The objects a text space needs, registered as ids 1 of their kinds.
void register_text_parts(FileEngine& e) {
  // Each kind keeps its own counter, so on a fresh store each of these three first registrations
  // draws id 1, and the id of 0 in each descriptor is replaced. text_space() defaults to exactly
  // these ids. An ASSERT inside a void helper returns only from the helper, so callers keep
  // running after a failure here.
  ASSERT_EQ(register_analyzer(e, AnalyzerDesc::english(0)).value(), 1u);
  ASSERT_EQ(register_field_schema(e, FieldSchemaDesc::single_body(0)).value(), 1u);
  ASSERT_EQ(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).value(), 1u);
}

// The defaults of 1 name the rows register_text_parts creates. Cases pass other ids to point at an
// analyzer registered later (2) or at one that does not exist (5, 9).
TextSpaceDesc text_space(uint32_t analyzer = 1, uint32_t field_schema = 1, uint32_t profile = 1) {
  TextSpaceDesc t;
  t.name = "body";
  t.analyzer_id = analyzer;
  t.field_schema_id = field_schema;
  t.default_profile_id = profile;
  return t;
}

// A codec of dimension `dim` (test codec parameters in the Refusing mode), registered; its id.
uint32_t add_codec(FileEngine& e, uint32_t dim, bool build_fails = false) {
  // Rows are written even when build_fails is set, which is how the refusal cases get a codec row
  // whose build failed.
  TestCodecParams params(CodecFamily::QamLloydMax, dim);
  params.build_fails = build_fails;
  auto id = register_codec(e, params);
  // A failing build may return an error yet leave its row in the table, so the error is tolerated
  // only when it was asked for.
  EXPECT_TRUE(id.ok() || build_fails) << id.error().to_string();
  // The id comes from the newest codec row rather than from the result, so a codec whose build
  // failed still yields the id it was given.
  return static_cast<uint32_t>(e.catalog.tables.codecs.rows().back().id);
}

// Every space shares the name "v", so registering several proves there is no name check. A primary
// of nullopt is what the f8 dtypes need; every other dtype must name a codec.
EmbeddingSpaceDesc space(uint32_t dim, Dtype dtype, std::optional<uint32_t> primary) {
  EmbeddingSpaceDesc s;
  s.producer = "zorbet-db";
  s.name = "v";
  s.dim = dim;
  s.metric = Metric::Cosine;
  s.normalized = true;
  s.dtype = dtype;
  s.primary_codec_id = primary;
  return s;
}

CreateOptions text_disabled() {
  CreateOptions o;
  o.disable_text = true;
  return o;
}

// allowed_dtypes is a bit set. In these tests 0x01 leaves F16 out, while 0x1F admits F32 and both
// f8 types.
CreateOptions limits(uint32_t max_dim, uint8_t allowed_dtypes) {
  CreateOptions o;
  o.max_dim = max_dim;
  o.allowed_dtypes = allowed_dtypes;
  return o;
}

// Clearing the flag after the store is open lets the earlier preps still write, so read_only
// always comes last in a setup list.
void read_only(FileEngine& e) { e.io.writable = false; }

// One refused call: the store's create options, preps run in order, the operation, and the exact
// kind and message it must fail with.
struct Refusal {
  const char* name;
  CreateOptions options;
  std::vector<Prep> setup;  // run in order on the new store
  Op op;
  ErrorKind kind;
  std::string message;
};

void expect_refusal(const Refusal& c) {
  SCOPED_TRACE(c.name);
  ReopenableStore store(c.options);
  FileEngine& e = store.engine();
  for (const Prep& s : c.setup) s(e);
  // The snapshot is taken after setup because preps such as `taken` stage rows themselves; only
  // the operation under test must add nothing.
  const bool dirty_before = e.staging.dirty;
  auto got = c.op(e);
  // If the call succeeds, the id it wrongly issued is printed.
  ASSERT_FALSE(got.ok()) << "registered id " << *got;
  EXPECT_EQ(got.error().kind(), c.kind);
  EXPECT_EQ(got.error().message(), c.message);
  // A refusal stages nothing (the codec whose build fails, which stays
  // registered, has its own test).
  EXPECT_EQ(e.staging.dirty, dirty_before);
}

// Every id counter of `e` set to `value`.
Prep counters_at(uint64_t value, IdSpace space) {
  // The value and space are captured by copy, so the Prep outlives this call. Only the segment
  // counter is 64-bit here; the rest are narrowed, so UINT32_MAX survives the cast.
  return [value, space](FileEngine& e) {
    IdAllocator& ids = e.catalog.ids;
    switch (space) {
      case IdSpace::Collection: ids.collection = static_cast<uint32_t>(value); break;
      case IdSpace::TextSpace: ids.text_space = static_cast<uint32_t>(value); break;
      case IdSpace::Analyzer: ids.analyzer = static_cast<uint32_t>(value); break;
      case IdSpace::FieldSchema: ids.field_schema = static_cast<uint32_t>(value); break;
      case IdSpace::RetrievalProfile: ids.retrieval_profile = static_cast<uint32_t>(value); break;
      case IdSpace::EmbeddingSpace: ids.embedding_space = static_cast<uint32_t>(value); break;
      case IdSpace::Codec: ids.codec = static_cast<uint32_t>(value); break;
      case IdSpace::Segment: ids.segment = value; break;
      default: FAIL() << "no such counter in this test";
    }
  };
}
// Sets the counter to the largest value its width can hold. Several cases also exhaust a counter
// that their expected error never mentions, which proves the expected check runs before the
// counter is drawn.
Prep exhausted(IdSpace space) { return counters_at(id_space_is_wide(space) ? UINT64_MAX : UINT32_MAX, space); }
// A counter of 0 must be refused with "must be non-zero" rather than handing out id 0.
Prep zero_counter(IdSpace space) { return counters_at(0, space); }

constexpr const char* kReadOnly = "file opened read-only";

// The third argument of create_collection_at is the created_at value (see CollectionRows), not an
// id.
TEST(Registration, CollectionRefusalsInOrder) {
  const Op create = [](FileEngine& e) { return create_collection(e, "docs"); };
  const Op create_at = [](FileEngine& e) { return create_collection_at(e, "docs", 42); };
  // Creates a live "docs" so that the duplicate-name check has something to hit.
  const Prep taken = [](FileEngine& e) { ASSERT_TRUE(create_collection(e, "docs").ok()); };
  // Order shown by the cases: read-only wins over a taken name, and a taken name wins over an
  // exhausted counter. Both calls share these checks, except that no "next id 0" case is run for
  // create_collection_at.
  const std::vector<Refusal> cases = {
      {"read-only", {}, {taken, read_only}, create, ErrorKind::Unsupported, kReadOnly},
      {"live name",
       {},
       {taken, exhausted(IdSpace::Collection)},
       create,
       ErrorKind::Format,
       "collection already exists: docs"},
      {"next id 0",
       {},
       {zero_counter(IdSpace::Collection)},
       create,
       ErrorKind::Format,
       "next collection id must be non-zero"},
      {"exhausted", {}, {exhausted(IdSpace::Collection)}, create, ErrorKind::Format, "collection id space exhausted"},
      {"at: read-only", {}, {taken, read_only}, create_at, ErrorKind::Unsupported, kReadOnly},
      {"at: live name", {}, {taken}, create_at, ErrorKind::Format, "collection already exists: docs"},
      {"at: exhausted",
       {},
       {exhausted(IdSpace::Collection)},
       create_at,
       ErrorKind::Format,
       "collection id space exhausted"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

// Analyzers, field schemas and retrieval profiles pass through the same four refusals. Read-only
// beats text-disabled, and text-disabled beats an exhausted counter.
TEST(Registration, TextRowRefusalsInOrder) {
  struct Kind {
    const char* op_name;
    IdSpace space;
    Op op;
  };
  const Kind kinds[] = {
      {"register_analyzer", IdSpace::Analyzer,
       [](FileEngine& e) { return register_analyzer(e, AnalyzerDesc::english(0)); }},
      {"register_field_schema", IdSpace::FieldSchema,
       [](FileEngine& e) { return register_field_schema(e, FieldSchemaDesc::single_body(0)); }},
      {"register_retrieval_profile", IdSpace::RetrievalProfile,
       [](FileEngine& e) { return register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.op_name);
    // The messages are built from the id space's own word, so one table of cases serves all three
    // kinds.
    const std::string word(id_space_word(k.space));
    // The disabled refusal names the operation that was refused.
    const std::string disabled = std::string(k.op_name) + ": file was created with TextMode::Disabled";
    const std::vector<Refusal> cases = {
        {"read-only", text_disabled(), {read_only}, k.op, ErrorKind::Unsupported, kReadOnly},
        {"text disabled", text_disabled(), {exhausted(k.space)}, k.op, ErrorKind::Unsupported, disabled},
        {"next id 0", {}, {zero_counter(k.space)}, k.op, ErrorKind::Format, "next " + word + " id must be non-zero"},
        {"exhausted", {}, {exhausted(k.space)}, k.op, ErrorKind::Format, word + " id space exhausted"},
    };
    for (const Refusal& c : cases) expect_refusal(c);
  }
}

// Order: read-only, text disabled, then the analyzer, field schema and default profile lookups in
// that order, then the counter, and last the tokenizer check. The tokenizer check comes after the
// id is drawn, as ReservedTokenizerSpendsTheTextSpaceId shows.
TEST(Registration, TextSpaceRefusalsInOrder) {
  const Op reg = [](FileEngine& e) { return register_text_space(e, text_space()); };
  const Prep parts = [](FileEngine& e) { register_text_parts(e); };
  // An analyzer with a reserved tokenizer registers without complaint; only a text space that
  // names it is refused.
  AnalyzerDesc ngram = AnalyzerDesc::english(0);
  ngram.tokenizer = Tokenizer::CharNgram;
  const std::vector<Refusal> cases = {
      {"read-only", text_disabled(), {read_only}, reg, ErrorKind::Unsupported, kReadOnly},
      {"text disabled",
       text_disabled(),
       {},
       reg,
       ErrorKind::Unsupported,
       "register_text_space: file was created with TextMode::Disabled"},
      {"unknown analyzer", {}, {}, reg, ErrorKind::Format, "register_text_space: unknown analyzer_id 1"},
      {"unknown field schema",
       {},
       {[](FileEngine& e) { ASSERT_TRUE(register_analyzer(e, AnalyzerDesc::english(0)).ok()); }},
       reg,
       ErrorKind::Format,
       "register_text_space: unknown field_schema_id 1"},
      {"unknown profile",
       {},
       {[](FileEngine& e) {
         ASSERT_TRUE(register_analyzer(e, AnalyzerDesc::english(0)).ok());
         ASSERT_TRUE(register_field_schema(e, FieldSchemaDesc::single_body(0)).ok());
       }},
       reg,
       ErrorKind::Format,
       "register_text_space: unknown default_profile_id 1"},
      {"unknown ids before the counter",
       {},
       {exhausted(IdSpace::TextSpace)},
       reg,
       ErrorKind::Format,
       "register_text_space: unknown analyzer_id 1"},
      {"next id 0",
       {},
       {parts, zero_counter(IdSpace::TextSpace)},
       reg,
       ErrorKind::Format,
       "next text space id must be non-zero"},
      {"exhausted",
       {},
       {parts, exhausted(IdSpace::TextSpace)},
       reg,
       ErrorKind::Format,
       "text space id space exhausted"},
      {"reserved tokenizer",
       {},
       {parts, [ngram](FileEngine& e) { ASSERT_EQ(register_analyzer(e, ngram).value(), 2u); }},
       [](FileEngine& e) { return register_text_space(e, text_space(2)); },
       ErrorKind::Unsupported,
       "Tokenizer::CharNgram is reserved for v2; v1 supports only UnicodeWords and Whitespace"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

// Order, read off the cases: read-only, dim against max_dim, dtype against allowed_dtypes, the
// f8/codec pairing, primary lookup, removed family, cache presence, codec dim, secondary codec,
// and the counter last.
TEST(Registration, EmbeddingSpaceRefusalsInOrder) {
  const Prep codec8 = [](FileEngine& e) { ASSERT_EQ(add_codec(e, 8), 1u); };
  // Wraps a descriptor, copied into the closure, as an Op.
  auto reg = [](EmbeddingSpaceDesc desc) -> Op {
    return [desc](FileEngine& e) { return register_embedding_space(e, desc); };
  };
  EmbeddingSpaceDesc with_secondary = space(8, Dtype::F32, 1);
  with_secondary.secondary_codec_id = 1;
  // Both an unknown primary and a secondary id are set, yet the unknown primary is reported, so
  // the primary lookup runs first.
  EmbeddingSpaceDesc unknown_and_secondary = space(8, Dtype::F32, 99);
  unknown_and_secondary.secondary_codec_id = 1;
  // Writes a codec row straight into the table, with no build and no cache entry. The
  // removed-family refusal therefore must come before the cache lookup, or "not in cache" would be
  // reported instead.
  const Prep int4_row = [](FileEngine& e) {
    CodecDesc row;
    row.id = 7;
    row.family = CodecFamily::Int4PcaZero;
    e.catalog.tables.upsert_codec(row);
  };
  // The row exists but its build failed, so the cache lacks id 1. The spec's dim of 16 against the
  // codec's 8 is never reported, so the cache check runs before the dim check.
  const Prep unbuilt_codec = [](FileEngine& e) { ASSERT_EQ(add_codec(e, 8, /*build_fails=*/true), 1u); };
  const std::vector<Refusal> cases = {
      {"read-only",
       limits(4, 0x01),
       {read_only},
       reg(space(5, Dtype::F16, std::nullopt)),
       ErrorKind::Unsupported,
       kReadOnly},
      {"dim above max_dim",
       limits(16, 0x01),
       {},
       reg(space(17, Dtype::F16, std::nullopt)),
       ErrorKind::Unsupported,
       "register_embedding_space: dimension 17 exceeds contract.max_dim 16"},
      {"dtype not allowed",
       limits(16, 0x01),
       {},
       reg(space(16, Dtype::F16, std::nullopt)),
       ErrorKind::Unsupported,
       "register_embedding_space: dtype F16 not in contract.allowed_dtypes"},
      {"f8 with a codec",
       {},
       {},
       reg(space(8, Dtype::F8E5M2, 99)),
       ErrorKind::Format,
       "register_embedding_space: f8 spaces must not register a primary codec"},
      {"non-f8 without a codec",
       {},
       {},
       reg(space(8, Dtype::BF16, std::nullopt)),
       ErrorKind::Format,
       "register_embedding_space: non-f8 spaces must register a primary codec"},
      {"unknown primary",
       {},
       {codec8},
       reg(unknown_and_secondary),
       ErrorKind::Format,
       "register_embedding_space: unknown primary_codec_id 99"},
      {"removed family",
       {},
       {int4_row},
       reg(space(8, Dtype::F32, 7)),
       ErrorKind::Unsupported,
       "register_embedding_space: Int4PcaZero codec family is no longer supported (removed in v2.2). Re-register "
       "the space with a QAM codec."},
      {"codec not in cache",
       {},
       {unbuilt_codec},
       reg(space(16, Dtype::F32, 1)),
       ErrorKind::Integrity,
       "register_embedding_space: codec 1 not in cache"},
      {"codec dim",
       {},
       {codec8},
       reg(space(16, Dtype::F32, 1)),
       ErrorKind::Format,
       "register_embedding_space: primary codec dim 8 != spec dim 16"},
      {"secondary codec",
       {},
       {codec8, exhausted(IdSpace::EmbeddingSpace)},
       reg(with_secondary),
       ErrorKind::Unsupported,
       "register_embedding_space: secondary_codec_id is unused since the vote-index removal (v2.3); pass None"},
      {"next id 0",
       {},
       {codec8, zero_counter(IdSpace::EmbeddingSpace)},
       reg(space(8, Dtype::F32, 1)),
       ErrorKind::Format,
       "next embedding space id must be non-zero"},
      {"exhausted",
       {},
       {codec8, exhausted(IdSpace::EmbeddingSpace)},
       reg(space(8, Dtype::F32, 1)),
       ErrorKind::Format,
       "embedding space id space exhausted"},
  };
  for (const Refusal& c : cases) expect_refusal(c);
}

TEST(Registration, RegistryLoadErrorComesAfterTheGuard) {
  // An engine whose registry is not loaded yet, with a registry root that
  // names bytes past the end of the file: every registration reports the
  // load's own error, after the read-only refusal and before its own checks.
  ReopenableStore probe;
  // The store is a valid one; only a copy of its footer body is damaged, and the copy is installed
  // into fresh engines below.
  const TocFooterBody& body = probe.engine().io.footer.body;
  TocFooterBody damaged = body;
  // The segment registry root now points 1 GiB into a file far shorter than that, so loading it
  // must fail.
  damaged.catalog_root(CatalogTableKind::Segment) = SegmentRef{9, 1u << 30, 200, Digest32{1}};
  // The load's error, taken directly, is the exact error every writable registration must return.
  auto direct = load_segment_registry(probe.engine().fd, damaged);
  ASSERT_FALSE(direct.ok());

  // Some operations carry arguments their own checks would refuse (text space ids 5 that do not
  // exist, a non-f8 space without a codec). Getting the load error instead proves the registry
  // load runs before those checks.
  const Op ops[] = {
      [](FileEngine& e) { return create_collection(e, "c"); },
      [](FileEngine& e) { return create_collection_at(e, "c", 1); },
      [](FileEngine& e) { return register_analyzer(e, AnalyzerDesc::english(0)); },
      [](FileEngine& e) { return register_field_schema(e, FieldSchemaDesc::single_body(0)); },
      [](FileEngine& e) { return register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)); },
      [](FileEngine& e) { return register_text_space(e, text_space(5, 5, 5)); },
      [](FileEngine& e) { return register_codec(e, TestCodecParams(CodecFamily::Upq, 4)); },
      [](FileEngine& e) { return register_embedding_space(e, space(1u << 20, Dtype::F32, std::nullopt)); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    for (bool writable : {true, false}) {
      ReopenableStore store;
      FileEngine& e = store.engine();
      // An empty SegmentRegistry counts as not loaded, so the operation has to load it from the
      // damaged root.
      e.io.footer.body = damaged;
      e.segment_registry.registry() = SegmentRegistry{};
      e.io.writable = writable;
      auto got = ops[i](e);
      ASSERT_FALSE(got.ok());
      if (writable) {
        // The load's error passes through unchanged, not wrapped.
        EXPECT_EQ(got.error(), direct.error());
      } else {
        // Read-only is refused before any load is attempted.
        EXPECT_EQ(got.error().message(), kReadOnly);
      }
      // A failed or skipped load must not leave the registry marked loaded.
      EXPECT_FALSE(e.segment_registry.registry().loaded());
    }
  }
}

// ------------------------------------------------------------ successes

TEST(Registration, CollectionRows) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  // created_at comes from the clock, so the row's value is bounded by readings taken before and
  // after the call.
  const int64_t before = now_unix_secs().value();
  ASSERT_EQ(create_collection(e, "a").value(), 1u);
  const int64_t after = now_unix_secs().value();
  // create_collection_at stores the given created_at as is; a negative value is accepted.
  ASSERT_EQ(create_collection_at(e, "b", -5).value(), 2u);

  const auto& rows = e.catalog.tables.collections.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_GE(rows[0].created_at, before);
  EXPECT_LE(rows[0].created_at, after);
  CollectionDesc b;
  b.id = 2;
  b.name = "b";
  b.created_at = -5;
  EXPECT_EQ(rows[1], b);  // spares and metadata absent, flags 0
  // Both new ids are staged for the next write.
  EXPECT_EQ(e.staging.dirty_collection_ids, (DirtyIds32{1, 2}));
  EXPECT_TRUE(e.staging.dirty);

  // A retired row holds no name; byte-equal means case matters.
  e.catalog.tables.collections.find_mut(1)->flags = CollectionDesc::kRetiredFlag;
  EXPECT_EQ(create_collection(e, "a").value(), 3u);
  EXPECT_EQ(create_collection(e, "B").value(), 4u);
  // "a" is now held by the live row 3.
  auto again = create_collection(e, "a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "collection already exists: a");
}

TEST(Registration, TextRowsKeepTheirFieldsUnderNewIds) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  // The id 77 in each descriptor is ignored; the other fields, including min_token_len and the
  // BM25 parameters, are stored unchanged.
  AnalyzerDesc analyzer = AnalyzerDesc::raw(77);
  analyzer.min_token_len = 3;
  FieldSchemaDesc schema = FieldSchemaDesc::single_body(77);
  RetrievalProfileDesc profile = RetrievalProfileDesc::default_bm25(77);
  profile.params = Bm25Params{2.0f, 0.5f, SpareCode::Zero};

  // No deduplication: the same row twice gets two ids.
  for (uint32_t want : {1u, 2u}) {
    EXPECT_EQ(register_analyzer(e, analyzer).value(), want);
    EXPECT_EQ(register_field_schema(e, schema).value(), want);
    EXPECT_EQ(register_retrieval_profile(e, profile).value(), want);
  }
  for (uint32_t id : {1u, 2u}) {
    // The expected row is the given descriptor with only its id replaced.
    analyzer.id = schema.id = profile.id = id;
    EXPECT_EQ(*e.catalog.tables.analyzers.find(id), analyzer);
    EXPECT_EQ(*e.catalog.tables.field_schemas.find(id), schema);
    EXPECT_EQ(*e.catalog.tables.retrieval_profiles.find(id), profile);
  }
  EXPECT_EQ(e.staging.dirty_analyzer_ids, (DirtyIds32{1, 2}));
  EXPECT_EQ(e.staging.dirty_field_schema_ids, (DirtyIds32{1, 2}));
  EXPECT_EQ(e.staging.dirty_retrieval_profile_ids, (DirtyIds32{1, 2}));
  // No text space was registered, so none is staged.
  EXPECT_TRUE(e.staging.dirty_text_space_ids.empty());
  EXPECT_TRUE(e.staging.dirty);
}

TEST(Registration, TextSpaceRowAndCaches) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  register_text_parts(e);
  // A second analyzer is registered so the space can name a non-default one, id 2.
  ASSERT_EQ(register_analyzer(e, AnalyzerDesc::raw(0)).value(), 2u);
  TextSpaceDesc given = text_space(2);
  // The given id of 40 is replaced by the drawn id 1, while spare_a is kept.
  given.id = 40;
  given.spare_a = 9;
  ASSERT_EQ(register_text_space(e, given).value(), 1u);
  given.id = 1;
  EXPECT_EQ(*e.catalog.tables.text_spaces.find(1), given);
  EXPECT_EQ(e.staging.dirty_text_space_ids, DirtyIds32{1});
  // The analyzer cache is keyed by the text space and holds the analyzer
  // the space names; its text index starts empty.
  ASSERT_EQ(e.caches.analyzer_cache.count(1), 1u);
  // Keyed by text space id 1, the cached analyzer was built from analyzer row 2; raw(2) is the
  // descriptor as stored under id 2.
  EXPECT_EQ(e.caches.analyzer_cache.at(1)->desc(), AnalyzerDesc::raw(2));
  EXPECT_EQ(e.caches.text_space_states.count(1), 1u);
}

TEST(Registration, ReservedTokenizerSpendsTheTextSpaceId) {
  ReopenableStore store;
  FileEngine& e = store.engine();
  register_text_parts(e);
  AnalyzerDesc ngram = AnalyzerDesc::english(0);
  ngram.tokenizer = Tokenizer::TokenShingle;
  ASSERT_EQ(register_analyzer(e, ngram).value(), 2u);  // analyzers are not built at their registration
  // Staging is cleared so the dirty checks below see only what the text space calls do.
  e.staging = StagingState{};

  // A missing analyzer is refused before the id is drawn ...
  ASSERT_FALSE(register_text_space(e, text_space(9)).ok());
  EXPECT_EQ(e.catalog.ids.text_space, 1u);
  // ... a reserved tokenizer after it: id 1 is spent, the next space gets 2.
  auto refused = register_text_space(e, text_space(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            Error::unsupported("Tokenizer::TokenShingle is reserved for v2; v1 supports only UnicodeWords and "
                               "Whitespace"));
  // The refused call drew id 1, yet stored no row, built no cache entry and staged nothing.
  EXPECT_EQ(e.catalog.ids.text_space, 2u);
  EXPECT_TRUE(e.catalog.tables.text_spaces.empty());
  EXPECT_TRUE(e.caches.analyzer_cache.empty());
  EXPECT_TRUE(e.caches.text_space_states.empty());
  EXPECT_FALSE(e.staging.dirty);
  // The next valid space skips the spent id and is given 2.
  EXPECT_EQ(register_text_space(e, text_space(1)).value(), 2u);
  EXPECT_EQ(e.staging.dirty_text_space_ids, DirtyIds32{2});
}

// TextMode::Disabled refuses only the text registrations; collections, codecs and embedding spaces
// still register.
TEST(Registration, TextModeDisabledLeavesCollectionsAndVectorSpaces) {
  ReopenableStore store(text_disabled());
  FileEngine& e = store.engine();
  EXPECT_EQ(create_collection(e, "c").value(), 1u);
  const uint32_t codec = add_codec(e, 8);
  EXPECT_EQ(register_embedding_space(e, space(8, Dtype::F32, codec)).value(), 1u);
}

TEST(Registration, EmbeddingSpaceRows) {
  // A max_dim of 8 and a dtype set admitting F32 and both f8 types.
  ReopenableStore store(limits(8, 0x1F));
  FileEngine& e = store.engine();
  const uint32_t codec = add_codec(e, 8);
  // dim equal to max_dim passes; the trailing word is always written 0.
  EmbeddingSpaceDesc given = space(8, Dtype::F32, codec);
  given.id = 50;
  // Given values that must not survive: the id becomes 1 and reserved becomes 0. metric and
  // normalized are stored as given.
  given.reserved = 0xDEAD;
  given.metric = Metric::L2;
  given.normalized = false;
  ASSERT_EQ(register_embedding_space(e, given).value(), 1u);
  given.id = 1;
  given.reserved = 0;
  EXPECT_EQ(*e.catalog.tables.embedding_spaces.find(1), given);

  // The 8-bit types register without a codec; no name check.
  EXPECT_EQ(register_embedding_space(e, space(8, Dtype::F8E4M3, std::nullopt)).value(), 2u);
  EXPECT_EQ(register_embedding_space(e, space(8, Dtype::F8E5M2, std::nullopt)).value(), 3u);
  EXPECT_FALSE(e.catalog.tables.embedding_spaces.find(2)->primary_codec_id.has_value());
  EXPECT_EQ(e.staging.dirty_embedding_space_ids, (DirtyIds32{1, 2, 3}));
}

TEST(Registration, LatchedEngineRefusesEveryRegistration) {
  const Op ops[] = {
      [](FileEngine& e) { return create_collection(e, "c"); },
      [](FileEngine& e) { return create_collection_at(e, "c", 1); },
      [](FileEngine& e) { return register_analyzer(e, AnalyzerDesc::english(0)); },
      [](FileEngine& e) { return register_field_schema(e, FieldSchemaDesc::single_body(0)); },
      [](FileEngine& e) { return register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)); },
      [](FileEngine& e) { return register_text_space(e, text_space()); },
      [](FileEngine& e) { return register_codec(e, TestCodecParams(CodecFamily::Upq, 8)); },
      [](FileEngine& e) { return register_embedding_space(e, space(8, Dtype::F32, 1)); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    ReopenableStore store;
    FileEngine& e = store.engine();
    // The parts and codec 1 are set up so that, without the latch, most of these calls would pass
    // their own checks.
    register_text_parts(e);
    add_codec(e, 8);
    const IdAllocator ids = e.catalog.ids;
    // Records an I/O error in the sync latch; from then on the latch's check returns it.
    e.sync_latch.record(Error::io(EIO));
    auto latched = ops[i](e);
    ASSERT_FALSE(latched.ok());
    // Each operation returns exactly the latched error.
    EXPECT_EQ(latched.error(), e.sync_latch.check().error());
    // No id is drawn: every counter matches the snapshot taken before the latch was set.
    EXPECT_EQ(e.catalog.ids, ids);
  }
}

}  // namespace
}  // namespace zorbet
