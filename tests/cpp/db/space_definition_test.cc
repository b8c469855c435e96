// Shared and automatic spaces: the four rows of a text space, the refusals
// of a vector definition in their order (the Part's, and the parameters no
// fit could ever take, refused at definition), registration now or planned,
// the lengths Dot and L2 spaces keep, Busy from another writer's byte-192
// hold, and adoption of a space another Store of the file registered.
#include "db/space_definition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/qam_calibration.h"
#include "db/vector_space_calibration.h"
#include "file/engine/writer_slot_hold.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbStore;

// Returns n rows of dim floats from test::seeded_vectors, with seed 7 unless another is given. The
// Now and prebuilt calibrations in these tests are fitted on these rows.
std::vector<std::vector<float>> rows(size_t n, uint32_t dim, uint64_t seed = 7) {
  return test::seeded_vectors(seed, n, dim);
}

// Builds a Vector spec with Cosine, Codec::qam() and automatic calibration as defaults. Any
// trailing option can be overridden, so each refusal case below changes one setting at a time.
Vector inline_vector(uint32_t dim, Metric metric = Metric::Cosine, Codec codec = Codec::qam(),
                     Calibrate calibrate = Calibrate::automatic()) {
  return Vector::with_dim(dim).metric(metric).codec(std::move(codec)).calibrate(std::move(calibrate));
}

// Same as inline_vector, but calibrates now on 16 seeded rows of the same dim. The tests below
// show that such a definition registers an embedding space at once, where an automatic one is only
// planned.
Vector now_vector(uint32_t dim, Metric metric = Metric::Cosine, Codec codec = Codec::qam()) {
  return inline_vector(dim, metric, std::move(codec), Calibrate::now(rows(16, dim)));
}

// Through the Store, or through another Store's state.
Result<Space> define(DbStore& store, std::string_view name, const FieldSpec& spec, const StoreState* state = nullptr) {
  // With no state, the definition goes through the test store's own Store. Otherwise define_space
  // is called directly on the other state's catalog and engine, which lets the Adoption tests act
  // as a second Store of the same file.
  if (state == nullptr) return store.store().define_space(name, spec);
  // The other state's catalog mutex is taken before its catalog is passed to define_space, and it
  // stays held until the call returns.
  MutexLock hold(state->catalog->mutex);
  return define_space(state->catalog->catalog, *state->engine, name, spec);
}

// The text spaces of a name.
size_t text_spaces(DbStore& store, std::string_view name) {
  // The read guard holds the engine lock shared; assert_held_shared checks this before the row
  // accessors walk the engine.
  EngineReadGuard g = store.shared().read().value();
  g->engine_lock.assert_held_shared();
  size_t n = 0;
  // Rows are counted rather than looked up, so a second registration under the same name would
  // show up as 2 instead of passing unnoticed.
  for (const TextSpaceDesc& row : text_space_rows(*g)) n += row.name == name ? 1 : 0;
  return n;
}

// The parameters of a registered space's codec.
std::optional<CodecParams> space_codec(DbStore& store, std::string_view name) {
  EngineReadGuard g = store.shared().read().value();
  const FileEngine& e = *g;
  e.engine_lock.assert_held_shared();
  // Looks up only the newest embedding space of this name written by kDbProducer. It yields
  // nullopt when there is no such row, when the row has no primary codec, when the codec lookup
  // fails, or when the definition is not a CodecParamsDefinition.
  const EmbeddingSpaceDesc* row = newest_embedding_space(e, name, kDbProducer);
  if (row == nullptr || !row->primary_codec_id) return std::nullopt;
  auto def = codec_params(e, *row->primary_codec_id);
  if (!def.ok()) return std::nullopt;
  const auto* params = dynamic_cast<const CodecParamsDefinition*>(def->get());
  if (params == nullptr) return std::nullopt;
  return params->params();
}

bool renormalizes(const CodecParams& p) {
  // When the params hold no QAM part, the flag is read from their UPQ part.
  return p.qam() != nullptr ? p.qam()->renormalize_at_decode : p.upq()->renormalize_at_decode;
}

// For both English and Raw, one definition writes exactly one analyzer row, one field schema row,
// one retrieval profile row and a text space row that ties their ids together. The catalog maps
// the name to that text space row's id, and the analyzer preset follows the language.
TEST(DefineTextSpace, FourRowsOfThePresets) {
  for (const Lang lang : {Lang::English, Lang::Raw}) {
    DbStore store;
    auto space = define(store, "body", Text::with_lang(lang));
    ASSERT_TRUE(space.ok()) << space.error().to_string();
    EXPECT_EQ(*space, (Space{"body", SpaceKind::text()}));
    EngineReadGuard g = store.shared().read().value();
    const FileEngine& e = *g;
    e.engine_lock.assert_held_shared();
    const TextSpaceDesc* row = newest_text_space(e, "body");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(store.catalog().text_spaces.at("body"), row->id);
    ASSERT_EQ(analyzer_rows(e).size(), 1u);
    ASSERT_EQ(field_schema_rows(e).size(), 1u);
    ASSERT_EQ(retrieval_profile_rows(e).size(), 1u);
    const uint32_t a = analyzer_rows(e)[0].id;
    const uint32_t f = field_schema_rows(e)[0].id;
    const uint32_t p = retrieval_profile_rows(e)[0].id;
    EXPECT_EQ(analyzer_rows(e)[0], lang == Lang::Raw ? AnalyzerDesc::raw(a) : AnalyzerDesc::english(a));
    EXPECT_EQ(field_schema_rows(e)[0], FieldSchemaDesc::single_body(f));
    EXPECT_EQ(retrieval_profile_rows(e)[0], RetrievalProfileDesc::default_bm25(p));
    // The text space row carries its own id and name, the three ids read above in that order, and
    // two trailing fields that are both 0.
    EXPECT_EQ(*row, (TextSpaceDesc{row->id, "body", a, f, p, 0, 0}));
  }
}

// A second definition of "t" with Raw succeeds but writes no new row. Its analyzer stays the
// English preset, so the first definition's language wins.
TEST(DefineTextSpace, ADefinedNameIsReturnedWhateverItsLanguage) {
  DbStore store;
  ASSERT_TRUE(define(store, "t", Text::english()).ok());
  ASSERT_TRUE(define(store, "t", Text::with_lang(Lang::Raw)).ok());
  EXPECT_EQ(text_spaces(store, "t"), 1u);
  EngineReadGuard g = store.shared().read().value();
  g->engine_lock.assert_held_shared();
  EXPECT_EQ(analyzer_rows(*g)[0], AnalyzerDesc::english(analyzer_rows(*g)[0].id));
}

// Each case defines "s" in a fresh store and must fail with the exact kind and message. The cases
// run in the order the checks run: bindings first, then the multiple-of-64 dimension rule, then a
// prebuilt dimension mismatch, then codec parameter ranges, and last the contract's max_dim.
TEST(DefineSpace, RefusalsInOrder) {
  const Space vec{"v", SpaceKind::vector(64)};
  const Space txt{"t", SpaceKind::text()};
  // Prebuilt params fitted at dim 256. The "prebuilt of another dim" case uses them on a 128-dim
  // spec, so that only the dimension disagreement is refused.
  QamLloydMaxParams qam256 = calibrate_qam_params(256, 5, 6, rows(4, 256)).value();
  struct Case {
    const char* name;
    FieldSpec spec;
    ErrorKind kind;
    std::string message;
  };
  // "dim 100" fails the rule because 100 is not a multiple of 64. "dim past max_dim" uses 4160 =
  // 65 × 64, which passes the rule and fails only the contract's 4096. The last case pairs 4160
  // with phase_bits 0 and gets the codec error, which shows that the fit's range checks come
  // before max_dim.
  const Case cases[] = {
      {"text from a binding", Text::bound(vec), ErrorKind::Format,
       "define_space: 's' cannot be defined from a binding to space 'v'"},
      {"vector from a binding", Vector::bound(vec), ErrorKind::Format,
       "define_space: 's' cannot be defined from a binding to space 'v'"},
      {"option on a binding", Vector::bound(vec).metric(Metric::Dot).codec(Codec::upq()), ErrorKind::Format,
       "define_space: field 's' binds a shared space \u2014 .metric() is configured on the space at define_space, not "
       "on the binding"},
      {"codec on a binding", Vector::bound(txt).codec(Codec::upq()), ErrorKind::Format,
       "define_space: field 's' binds a shared space \u2014 .codec() is configured on the space at define_space, not "
       "on the binding"},
      {"dim 0", inline_vector(0), ErrorKind::Unsupported,
       "vector space dimension must be a positive multiple of 64 (got 0)"},
      {"dim 32", inline_vector(32), ErrorKind::Unsupported,
       "vector space dimension must be a positive multiple of 64 (got 32)"},
      {"dim 100", inline_vector(100), ErrorKind::Unsupported,
       "vector space dimension must be a positive multiple of 64 (got 100)"},
      {"prebuilt of another dim", inline_vector(128, Metric::Cosine, Codec::prebuilt(qam256)), ErrorKind::Format,
       "define_space: 's' dim 128 disagrees with prebuilt params dimension 256"},
      // Parameters an automatic calibration could never fit.
      {"amp_bits 0", inline_vector(64, Metric::Cosine, Codec::qam(0, 6)), ErrorKind::Format,
       "QamLloydMaxCodec: amp_bits 0 out of range"},
      {"amp_bits 9", inline_vector(64, Metric::Cosine, Codec::qam(9, 6)), ErrorKind::Format,
       "QamLloydMaxCodec: amp_bits 9 out of range"},
      {"phase_bits 9", inline_vector(64, Metric::Cosine, Codec::qam(5, 9)), ErrorKind::Format,
       "QamLloydMaxCodec: phase_bits 9 out of range"},
      {"cells 4", inline_vector(64, Metric::Cosine, Codec::upq_with(4, UpqDesignSource::Empirical)), ErrorKind::Format,
       "UpqParams: cells 4 must be a power of two in [8, 65536]"},
      {"cells 100", inline_vector(64, Metric::Cosine, Codec::upq_with(100, UpqDesignSource::Rayleigh)),
       ErrorKind::Format, "UpqParams: cells 100 must be a power of two in [8, 65536]"},
      {"cells 4096", inline_vector(64, Metric::Cosine, Codec::upq_with(4096, UpqDesignSource::Empirical)),
       ErrorKind::Unsupported, "UpqCodec: cells 4096 exceeds the 11-bit wire packing (max 2048)"},
      {"dim past max_dim", inline_vector(4160), ErrorKind::Unsupported,
       "register_embedding_space: dimension 4160 exceeds contract.max_dim 4096"},
      {"the fit's checks before the contract's", inline_vector(4160, Metric::Cosine, Codec::qam(5, 0)),
       ErrorKind::Format, "QamLloydMaxCodec: phase_bits 0 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbStore store;
    auto got = define(store, "s", c.spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // A refusal leaves both catalog maps empty and no embedding space named "s" in the file.
    EXPECT_TRUE(store.catalog().vector_spaces.empty());
    EXPECT_TRUE(store.catalog().text_spaces.empty());
    EXPECT_EQ(store.embedding_spaces_named("s"), 0u);
  }
}

// "v" is first defined as dim 128 Cosine with automatic calibration, so it stays planned. A later
// spec that differs in dim or metric is refused with Format.
TEST(DefineVectorSpace, ADefinedNameMustAgreeInDimAndMetric) {
  DbStore store;
  ASSERT_TRUE(define(store, "v", inline_vector(128)).ok());
  struct Case {
    Vector spec;
    std::string message;
  };
  const Case cases[] = {
      {inline_vector(256), "define_space: 'v' already defined with dim 128 (got 256)"},
      // The dimension rule does not come first for a name already defined.
      {inline_vector(100), "define_space: 'v' already defined with dim 128 (got 100)"},
      {inline_vector(128, Metric::Dot), "define_space: 'v' already defined with metric Cosine (got Dot)"},
      {inline_vector(128, Metric::L2), "define_space: 'v' already defined with metric Cosine (got L2)"},
  };
  for (const Case& c : cases) {
    auto got = define(store, "v", c.spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::format(c.message));
  }
  // Codec and calibration are not compared.
  auto same = define(store, "v", now_vector(128, Metric::Cosine, Codec::upq()));
  // A Now spec with UPQ and the same dim and metric returns the existing space.
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_EQ(*same, (Space{"v", SpaceKind::vector(128)}));
  // No embedding space was registered, because the entry from the first, automatic definition is
  // kept and the Now calibration of the second spec is not run.
  EXPECT_EQ(store.embedding_spaces_named("v"), 0u);
  // The planned codec is still the first definition's Codec::qam(), not the UPQ of the second
  // spec.
  EXPECT_EQ(store.catalog().vector_spaces.at("v").planned()->codec, Codec::qam());
}

// Both 64, the smallest multiple of 64, and 4096, the contract's max_dim, are accepted.
TEST(DefineVectorSpace, DimensionsTheRuleAccepts) {
  for (const uint32_t dim : {64u, 4096u}) {
    DbStore store;
    auto got = define(store, "v", inline_vector(dim));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, (Space{"v", SpaceKind::vector(dim)}));
  }
}

TEST(DefineVectorSpace, AutoIsPlannedNowAndPrebuiltAreRegistered) {
  DbStore store;
  // The Planned entry stores automatic(0) as 1, while automatic(9) keeps 9.
  ASSERT_TRUE(define(store, "auto0", inline_vector(64, Metric::Dot, Codec::upq(), Calibrate::automatic(0))).ok());
  ASSERT_TRUE(define(store, "auto9", inline_vector(64, Metric::L2, Codec::qam(4, 4), Calibrate::automatic(9))).ok());
  EXPECT_EQ(store.catalog().vector_spaces.at("auto0"),
            (VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::upq(), 1}, 64, Metric::Dot}));
  EXPECT_EQ(store.catalog().vector_spaces.at("auto9"),
            (VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(4, 4), 9}, 64, Metric::L2}));
  // Neither planned space has an embedding space row in the file.
  EXPECT_EQ(store.embedding_spaces_named("auto0") + store.embedding_spaces_named("auto9"), 0u);

  // A Now calibration and a Prebuilt codec both register at definition time. The catalog entry is
  // Registered with the row's id, dim and metric.
  ASSERT_TRUE(define(store, "now", now_vector(128, Metric::Dot)).ok());
  QamLloydMaxParams params = calibrate_qam_params(64, 5, 6, rows(4, 64), /*renormalize_at_decode=*/true).value();
  ASSERT_TRUE(define(store, "pre", inline_vector(64, Metric::L2, Codec::prebuilt(params))).ok());
  EngineReadGuard g = store.shared().read().value();
  g->engine_lock.assert_held_shared();
  for (const char* name : {"now", "pre"}) {
    const EmbeddingSpaceDesc* row = newest_embedding_space(*g, name, kDbProducer);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(store.catalog().vector_spaces.at(name),
              (VectorSpaceEntry{VectorSpaceEntry::Registered{row->id}, row->dim, row->metric}));
    EXPECT_EQ(row->producer, "zorbet-db");
    EXPECT_EQ(row->dtype, Dtype::F32);
    // Both registered spaces use Dot or L2, and the next test ties the normalized flag to Cosine,
    // so the flag is false here.
    EXPECT_FALSE(row->normalized);
    EXPECT_FALSE(row->secondary_codec_id.has_value());
  }
}

// A Cosine space wants unit-length decodes; Dot and L2 keep lengths.
// Prebuilt parameters keep their own flag.
TEST(DefineVectorSpace, OnlyCosineFitsRenormalize) {
  // One store holds all six metric × codec combinations, so each space gets a distinct name built
  // from the metric and the codec family.
  DbStore store;
  for (const Metric metric : {Metric::Cosine, Metric::Dot, Metric::L2}) {
    for (const Codec& codec : {Codec::qam(), Codec::upq_with(256, UpqDesignSource::Rayleigh)}) {
      const std::string name = std::string(metric_name(metric)) + (codec.as_qam() ? "/qam" : "/upq");
      SCOPED_TRACE(name);
      ASSERT_TRUE(define(store, name, now_vector(64, metric, codec)).ok());
      const std::optional<CodecParams> params = space_codec(store, name);
      ASSERT_TRUE(params.has_value());
      // For Now fits, both the codec's renormalize_at_decode flag and the row's normalized flag
      // are true only for Cosine.
      EXPECT_EQ(renormalizes(*params), metric == Metric::Cosine);
      EngineReadGuard g = store.shared().read().value();
      g->engine_lock.assert_held_shared();
      EXPECT_EQ(newest_embedding_space(*g, name, kDbProducer)->normalized, metric == Metric::Cosine);
    }
  }
  for (const bool flag : {false, true}) {
    const std::string name = flag ? "pre/on" : "pre/off";
    QamLloydMaxParams params = calibrate_qam_params(64, 5, 6, rows(4, 64), flag).value();
    ASSERT_TRUE(define(store, name, inline_vector(64, Metric::Cosine, Codec::prebuilt(params))).ok());
    // Prebuilt params keep the flag they were fitted with, even on a Cosine space, so "pre/off"
    // reports false.
    EXPECT_EQ(renormalizes(*space_codec(store, name)), flag);
  }
}

// With the file marked unwritable, each kind of spec is refused with Unsupported "file opened
// read-only". This includes the Now spec with amp_bits 0 that would otherwise fail with Format, so
// the read-only check comes before any parameter check.
TEST(DefineVectorSpace, ReadOnlyComesFirst) {
  DbStore store;
  store.e().io.writable = false;
  for (const FieldSpec& spec :
       {FieldSpec(now_vector(64, Metric::Cosine, Codec::qam(0, 6))), FieldSpec(Text::english()),
        FieldSpec(
            inline_vector(64, Metric::Cosine, Codec::prebuilt(calibrate_qam_params(64, 5, 6, rows(4, 64)).value())))}) {
    auto got = define(store, "s", spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::unsupported("file opened read-only"));
  }
  EXPECT_TRUE(store.catalog().vector_spaces.empty());
}

// register_codec takes the byte-range hold on byte 192; another writer that
// holds it makes a Now or Prebuilt definition Busy, and nothing enters the
// catalog.
TEST(DefineVectorSpace, AnotherWritersHoldIsBusy) {
  DbStore store;
  // Sleeping is replaced by a no-op, so the writer-slot retries run out to Busy without waiting.
  store.e().writer_slot.sleep_micros = [](uint64_t) {};
  OpenRegistry other_registry;
  // A separate OpenRegistry opens the same path as an independent opening, whose engine is not the
  // test store's.
  auto other = open_store_file(store.path(), other_registry);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  // The other opening holds the writer slot for the rest of the test through `held`.
  auto held = WriterSlotHold::acquire((*other)->engine());
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  const Vector prebuilt =
      inline_vector(64, Metric::Cosine, Codec::prebuilt(calibrate_qam_params(64, 5, 6, rows(4, 64)).value()));
  // Only Now and Prebuilt specs are tried, because they register through register_codec; an
  // automatic spec would only be planned.
  for (const Vector& spec : {now_vector(64), prebuilt}) {
    auto got = define(store, "s", spec);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::busy("writer slot lock contended past max attempts"));
    EXPECT_TRUE(store.catalog().vector_spaces.empty());
    EXPECT_EQ(store.embedding_spaces_named("s"), 0u);
  }
}

// Two Stores of one file in one process share the engine, not the catalog.
// A space one of them registered is adopted by the other, never registered
// twice.
TEST(Adoption, TwoStoresDefineEachSharedSpaceOnce) {
  DbStore store;
  // another_store gives a second StoreState that shares this file's engine but has its own
  // catalog.
  const auto second = store.another_store();
  ASSERT_TRUE(define(store, "emb", now_vector(64)).ok());
  ASSERT_TRUE(define(store, "txt", Text::english()).ok());
  // The second store's UPQ spec adopts the space the first store registered, so the file still
  // holds one "emb" and both catalogs hold equal entries.
  ASSERT_TRUE(define(store, "emb", now_vector(64, Metric::Cosine, Codec::upq()), second.get()).ok());
  // The Raw spec adopts the English text space; no second text space row is written.
  ASSERT_TRUE(define(store, "txt", Text::with_lang(Lang::Raw), second.get()).ok());
  EXPECT_EQ(store.embedding_spaces_named("emb"), 1u);
  EXPECT_EQ(text_spaces(store, "txt"), 1u);
  EXPECT_EQ(second->catalog->catalog.vector_spaces.at("emb"), store.catalog().vector_spaces.at("emb"));
  EXPECT_EQ(second->catalog->catalog.text_spaces.at("txt"), store.catalog().text_spaces.at("txt"));
  // An automatic definition adopts too.
  const auto third = store.another_store();
  // The store commits before the third store defines "emb".
  ASSERT_TRUE(store.commit().ok());
  ASSERT_TRUE(define(store, "emb", inline_vector(64), third.get()).ok());
  // The third store's automatic definition finds the registered space and records it as Registered
  // rather than Planned.
  EXPECT_TRUE(third->catalog->catalog.vector_spaces.at("emb").registered());

  // And after a reopen each is still there once.
  store.reopen();
  const auto fourth = store.another_store();
  ASSERT_TRUE(define(store, "emb", now_vector(64)).ok());
  ASSERT_TRUE(define(store, "txt", Text::english(), fourth.get()).ok());
  EXPECT_EQ(store.embedding_spaces_named("emb"), 1u);
  EXPECT_EQ(text_spaces(store, "txt"), 1u);
}

// A live space of dim 128 Cosine, registered by the first store, refuses the second store's
// mismatched specs with the same messages as within one store, whether they are Now or automatic.
// Dim 100 again reports the mismatch first.
TEST(Adoption, ALiveSpaceMustAgreeInDimAndMetric) {
  DbStore store;
  const auto second = store.another_store();
  ASSERT_TRUE(define(store, "emb", now_vector(128)).ok());
  struct Case {
    Vector spec;
    std::string message;
  };
  const Case cases[] = {
      {now_vector(64), "define_space: 'emb' already defined with dim 128 (got 64)"},
      {inline_vector(64), "define_space: 'emb' already defined with dim 128 (got 64)"},
      {inline_vector(100), "define_space: 'emb' already defined with dim 128 (got 100)"},
      {now_vector(128, Metric::L2), "define_space: 'emb' already defined with metric Cosine (got L2)"},
  };
  for (const Case& c : cases) {
    auto got = define(store, "emb", c.spec, second.get());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::format(c.message));
  }
  // Refusals leave the second catalog empty, and the file keeps its single "emb".
  EXPECT_TRUE(second->catalog->catalog.vector_spaces.empty());
  EXPECT_EQ(store.embedding_spaces_named("emb"), 1u);
}

// The calibration step adopts a space registered while it was fitting.
TEST(Adoption, TheCalibrationStepAdoptsASpaceRegisteredBeforeItsRegistration) {
  DbStore store;
  ASSERT_TRUE(define(store, "emb", now_vector(64)).ok());
  // The id of the space that the Now definition registered.
  const uint32_t id = store.catalog().vector_spaces.at("emb").registered()->embedding_space_id;
  // Calibrating "emb" again returns the existing id with adopted set to true, rather than
  // registering a second space.
  auto again = calibrate_vector_space(store.shared(), "emb", 64, Metric::Cosine, Codec::qam(), rows(8, 64));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, (RegisteredSpace{id, true}));
  // A name with no registered space is registered fresh, with adopted set to false.
  auto fresh = calibrate_vector_space(store.shared(), "new", 64, Metric::Dot, Codec::qam(), rows(8, 64));
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_FALSE(fresh->adopted);
  EXPECT_EQ(store.embedding_spaces_named("new"), 1u);
}

}  // namespace
}  // namespace zorbet::db
