// A Store's catalog filled from the file: reopening (through a private
// registry, and in a fresh process) gives the catalog the declarations made;
// each document that cannot be bound leaves its collection without a
// schema and no error; a legacy store's documents bind, and a declaration
// there meets the frames' legacy refusal.
#include "db/schema_load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"
#include "codec/qam_calibration.h"
#include "db/collection_declaration.h"
#include "db/schema_store.h"
#include "db/space_definition.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

using test::DbStore;

// The first argument to seeded_vectors is n + dim, so each call here gets its own value: rows(20,
// 64) passes 84 and rows(30, 128) passes 158.
std::vector<std::vector<float>> rows(size_t n, uint32_t dim) { return test::seeded_vectors(n + dim, n, dim); }

// Compares all three members of DbCatalog with their own operator==, so two catalogs are equal
// only if their spaces and collections match entry by entry.
bool catalogs_equal(const DbCatalog& a, const DbCatalog& b) {
  return a.vector_spaces == b.vector_spaces && a.text_spaces == b.text_spaces && a.collections == b.collections;
}

// Builds a new DbCatalog from the three members. This gives a value that a later commit or reopen
// of the store cannot change, so the store's later state can be compared with the one declared.
DbCatalog copy_of(const DbCatalog& c) { return DbCatalog{c.vector_spaces, c.text_spaces, c.collections}; }

// Opens the file through its own OpenRegistry instead of the store's. The catalog then comes only
// from what the file holds. If the open fails, a nonfatal failure is recorded and an empty catalog
// is returned, which cannot equal a catalog with three collections.
DbCatalog load_in_a_fresh_registry(const std::string& path) {
  OpenRegistry registry;
  DbCatalog catalog;
  auto opened = open_store_file(path, registry);
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  if (!opened.ok()) return catalog;
  EngineReadGuard g = (*opened)->read().value();
  // Confirms that the read guard holds the engine lock in shared mode before the persisted schemas
  // are read from the engine.
  g->engine_lock.assert_held_shared();
  EXPECT_TRUE(load_persisted_schemas(catalog, *g).ok());
  return catalog;
}

// Every kind of space and binding a declaration leaves.
void declare_everything(DbStore& store) {
  // define_space runs with the catalog mutex held in the scope below. declare_collection is called
  // after that scope ends, so it runs without this thread holding the mutex.
  const StoreState& state = store.state();
  {
    MutexLock hold(state.catalog->mutex);
    // An ASSERT failure here returns only from this helper, so each caller checks HasFatalFailure
    // before it goes on.
    ASSERT_TRUE(define_space(store.catalog(), store.shared(), "st", Text::with_lang(Lang::Raw)).ok());
    ASSERT_TRUE(define_space(store.catalog(), store.shared(), "sv",
                             Vector::with_dim(64).metric(Metric::L2).calibrate(Calibrate::now(rows(20, 64))))
                    .ok());
  }
  // The 'pre' field takes parameters calibrated ahead of time from 10 rows of 128 floats, which
  // matches that field's dim of 128.
  const QamLloydMaxParams prebuilt = calibrate_qam_params(128, 4, 5, rows(10, 128), false).value();
  // One collection covers every vector option: automatic calibration with a sample of 7 and of 0,
  // calibration now, a prebuilt codec, and a binding to the shared space "sv". It also has a text
  // field on its own space.
  ASSERT_TRUE(declare_collection(state, "news",
                                 Schema()
                                     .text("body", Text::english())
                                     .vector("auto", Vector::with_dim(64).calibrate(Calibrate::automatic(7)))
                                     .vector("zero", Vector::with_dim(64)
                                                         .codec(Codec::upq_with(64, UpqDesignSource::Rayleigh))
                                                         .calibrate(Calibrate::automatic(0)))
                                     .vector("now", Vector::with_dim(128)
                                                        .metric(Metric::Dot)
                                                        .codec(Codec::upq_with(256, UpqDesignSource::Empirical))
                                                        .calibrate(Calibrate::now(rows(30, 128))))
                                     .vector("pre", Vector::with_dim(128).codec(Codec::prebuilt(prebuilt)))
                                     .vector("shared", Vector::bound(Space{"sv", SpaceKind::vector(64)})))
                  .ok());
  // An empty collection name is declared like any other, with its text field bound to the
  // explicitly defined space "st".
  ASSERT_TRUE(declare_collection(state, "", Schema().text("t", Text::bound(Space{"st", SpaceKind::text()}))).ok());
  // A collection with no fields still persists and reloads as a schema.
  ASSERT_TRUE(declare_collection(state, "bare", Schema()).ok());
}

TEST(LoadPersistedSchemas, AReopenGivesTheSameCatalog) {
  DbStore store;
  declare_everything(store);
  // declare_everything reports ASSERT failures only as fatal failures in the test, so they are
  // checked here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(store.commit().ok());
  const DbCatalog declared = copy_of(store.catalog());
  // The three collections are "news", "" and "bare".
  EXPECT_EQ(declared.collections.size(), 3u);
  // The field "zero" was declared with Calibrate::automatic(0), but its planned space holds a
  // sample of 1.
  EXPECT_EQ(declared.vector_spaces.at("~auto/news/zero").planned()->sample, 1u);

  // The file is checked first through a private registry, then through the store's own reopen.
  EXPECT_TRUE(catalogs_equal(load_in_a_fresh_registry(store.path()), declared));
  store.reopen();
  EXPECT_TRUE(catalogs_equal(store.catalog(), declared));
}

TEST(LoadPersistedSchemasDeathTest, AFreshProcessGivesTheSameCatalog) {
  // The threadsafe style starts the child by running the test binary again, so the child builds
  // its catalog in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DbStore store;
  declare_everything(store);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(store.commit().ok());
  const DbCatalog declared = copy_of(store.catalog());
  // The path is copied into a string up front, so the child only reads a plain string when it
  // opens the file.
  const std::string path = store.path();
  // std::_Exit ends the child without running destructors or atexit handlers, so the exit code (0
  // only when the catalogs are equal) is the only result the parent sees.
  EXPECT_EXIT(std::_Exit(catalogs_equal(load_in_a_fresh_registry(path), declared) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// The documents a Store leaves unbound, each for one reason.
TEST(LoadPersistedSchemas, UnbindableDocumentsLeaveTheirCollectionWithoutASchema) {
  // The base spec that binds. Each case below changes one part of it.
  const std::string auto_spec =
      R"({"calibrate":{"mode":"auto","sample":5},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":64,"metric":"cosine"})";
  // The spec is spliced in as raw JSON text, so passing "null" gives a JSON null spec.
  auto vector_doc = [](const std::string& space, const std::string& spec) {
    return R"({"zorbet_schema":1,"fields":[{"name":"v","kind":"vector","space":")" + space + R"(","spec":)" + spec +
           "}]}";
  };
  // Replaces the first match of `from`. Each `from` must occur in auto_spec: find would return
  // npos, and replace would then throw.
  auto spec_with = [&](const std::string& from, const std::string& to) {
    std::string s = auto_spec;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* collection;
    std::string doc;
  };
  const Case cases[] = {
      {"missing_text_space",
       R"({"zorbet_schema":1,"fields":[{"name":"t","kind":"text","space":"nowhere","spec":{"lang":"english"}}]})"},
      {"shared_auto_never_registered", vector_doc("shared", "null")},
      {"bad_metric", vector_doc("~auto/bad_metric/v", spec_with("\"cosine\"", "\"Cosine\""))},
      {"bad_design", vector_doc("~auto/bad_design/v", spec_with(R"({"amp_bits":5,"family":"qam","phase_bits":6})",
                                                                R"({"cells":256,"design":"uniform","family":"upq"})"))},
      {"bad_family",
       vector_doc("~auto/bad_family/v", spec_with(R"({"amp_bits":5,"family":"qam","phase_bits":6})",
                                                  R"({"family":"prebuilt","params_family":"int4","params_hex":""})"))},
      {"bad_hex",
       vector_doc("~auto/bad_hex/v",
                  spec_with(R"({"amp_bits":5,"family":"qam","phase_bits":6})",
                            R"({"family":"prebuilt","params_family":"qam_lloyd_max","params_hex":"5a4g"})"))},
      {"undecodable_params",
       vector_doc("~auto/undecodable_params/v",
                  spec_with(R"({"amp_bits":5,"family":"qam","phase_bits":6})",
                            R"({"family":"prebuilt","params_family":"upq","params_hex":"5A42514C0100"})"))},
      {"amp_bits_9", vector_doc("~auto/amp_bits_9/v", spec_with("\"amp_bits\":5", "\"amp_bits\":9"))},
      {"cells_100", vector_doc("~auto/cells_100/v", spec_with(R"({"amp_bits":5,"family":"qam","phase_bits":6})",
                                                              R"({"cells":100,"design":"empirical","family":"upq"})"))},
      {"dim_past_max", vector_doc("~auto/dim_past_max/v", spec_with("\"dim\":64", "\"dim\":4160"))},
      {"other_kind", R"({"zorbet_schema":1,"fields":[{"name":"s","kind":"sparse","space":"x","spec":null}]})"},
      // The first field plans its space; the second cannot bind.
      {"plan_then_fail",
       R"({"zorbet_schema":1,"fields":[{"name":"v","kind":"vector","space":"~auto/plan_then_fail/v","spec":)" +
           auto_spec + R"(},{"name":"t","kind":"text","space":"nowhere","spec":null}]})"},
      {"good_now", vector_doc("~auto/good_now/v", spec_with(R"({"mode":"auto","sample":5})", R"({"mode":"now"})"))},
  };
  // The documents are written straight through SchemaStore, not through declare_collection, so
  // documents that could not be declared still reach the file.
  DbStore store;
  {
    EngineWriteGuard g = store.shared().write().value();
    FileEngine& e = *g;
    e.engine_lock.assert_held();
    for (const Case& c : cases) {
      ASSERT_TRUE(create_collection(e, c.collection).ok());
      // SchemaCheck::not_persisted() goes with writing a document for a collection that has none
      // yet.
      ASSERT_TRUE(SchemaStore::persist(e, c.collection, c.doc, SchemaCheck::not_persisted()).ok()) << c.collection;
    }
  }
  ASSERT_TRUE(store.commit().ok());
  // The reopen is what loads these documents, so any failure to bind shows up in the catalog, not
  // as an error.
  store.reopen();
  const DbCatalog& catalog = store.catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    const CollectionEntry& entry = catalog.collections.at(c.collection);
    // Of all the cases, only "good_now" binds. Every other collection keeps neither its fields nor
    // its document.
    const bool bound = std::string_view(c.collection) == "good_now";
    EXPECT_EQ(entry.fields.has_value(), bound);
    EXPECT_EQ(entry.doc.has_value(), bound);
  }
  // A "now" calibration read from a document gives a planned qam space with a sample of 50000 and
  // the spec's dim and metric.
  EXPECT_EQ(catalog.vector_spaces.at("~auto/good_now/v"),
            (VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 50000}, 64, Metric::Cosine}));
  // The first field of "plan_then_fail" planned its space before the second field failed. That
  // space stays in the catalog even though the collection is left unbound.
  EXPECT_EQ(catalog.vector_spaces.at("~auto/plan_then_fail/v"),
            (VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 5}, 64, Metric::Cosine}));
  // An amp_bits of 9 and a dim of 4160 are refused before any space entry is made.
  EXPECT_FALSE(catalog.vector_spaces.contains("~auto/amp_bits_9/v"));
  EXPECT_FALSE(catalog.vector_spaces.contains("~auto/dim_past_max/v"));

  // A collection left unbound is compared with its persisted document when
  // it is declared again.
  auto again = declare_collection(store.state(), "bad_metric", Schema().vector("v", Vector::with_dim(64)));
  // The unbound collection is still compared with its persisted document: the metric "Cosine"
  // differs from the declaration, so the result is SchemaMismatch and not a new binding.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::SchemaMismatch);
}

// The exact refusal expected from both declarations that would write a schema frame.
constexpr const char* kLegacy =
    "frame catalog is in the legacy record form; compact the store before changing frames or vectors";

// A store whose frames are legacy records: collection 1 "docs" and the
// hidden collection 2, holding the schema frame of docs.
TEST(LoadPersistedSchemas, ALegacyStoreBindsItsDocumentsAndRefusesDeclarations) {
  // The legacy store is built by hand in two commits. The first writes the collection rows, the
  // document bytes and the metadata key. The second adds one legacy frame that points at them.
  test::ScratchDir dir;
  const std::string path = dir.path("legacy.zbs");
  test::create_store(path, test::buffered_create());
  const std::string doc =
      R"({"zorbet_schema":1,"fields":[{"name":"v","kind":"vector","space":"~auto/docs/v","spec":{"calibrate":{"mode":"auto","sample":9},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":64,"metric":"dot"}}]})";
  const Bytes key = schema_doc_key("docs");
  test::CommitPlan bytes;
  bytes.collections = {test::test_collection(1, "docs"), test::test_collection(2, std::string(kSchemaCollection))};
  bytes.payloads = Bytes(doc.begin(), doc.end());
  bytes.metadata = key;
  auto first = test::append_test_commit(path, bytes);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  test::CommitPlan frames;
  frames.legacy_frames = true;
  FrameDesc f = test::test_frame(1, 2);
  // Both refs point at offset 0 of the segments the first commit wrote, with lengths doc.size()
  // and key.size(). The metadata ref also carries the blake3 hash of the key.
  f.payload_ref = PayloadRef{first->payload_segment->segment_id, 0, doc.size()};
  f.metadata_ref = MetadataRef{first->metadata_segment->segment_id, 0, key.size(), blake3(key)};
  frames.frames = {f};
  auto second = test::append_test_commit(path, frames);
  ASSERT_TRUE(second.ok()) << second.error().to_string();

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  // The catalog is held by shared_ptr because the StoreState built below takes it in that form.
  auto catalog = std::make_shared<LockedCatalog>();
  {
    EngineReadGuard g = (*opened)->read().value();
    g->engine_lock.assert_held_shared();
    ASSERT_TRUE(load_persisted_schemas(catalog->catalog, *g).ok());
  }
  const CollectionEntry& docs = catalog->catalog.collections.at("docs");
  EXPECT_EQ(docs.id, 1u);
  ASSERT_TRUE(docs.fields.has_value());
  // The loaded binding takes the field name, kind, space and dim of 64 from the document.
  EXPECT_EQ(*docs.fields, (std::vector<FieldBinding>{{"v", FieldKind::Vector, "~auto/docs/v", 64}}));
  // The document's "auto" sample of 9 and metric "dot" become the planned space.
  EXPECT_EQ(catalog->catalog.vector_spaces.at("~auto/docs/v"),
            (VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 9}, 64, Metric::Dot}));

  // A StoreState put together by hand from the opened store, the loaded catalog and an empty key
  // index, so that declare_collection can run against the legacy file.
  const StoreState state{*opened, catalog, std::make_shared<LockedKeyIndex>()};
  // The same schema writes nothing and succeeds.
  const Schema same = Schema().vector("v", Vector::with_dim(64).metric(Metric::Dot).calibrate(Calibrate::automatic(9)));
  // The Schema must match the document exactly (dim 64, Dot, automatic 9) to count as unchanged.
  ASSERT_TRUE(declare_collection(state, "docs", same).ok());
  // A schema frame to replace or to put meets the frames' refusal.
  Schema more = same;
  more.text("t", Text::english());
  auto extended = declare_collection(state, "docs", more);
  ASSERT_FALSE(extended.ok());
  // Appending a field means replacing the schema frame, which the legacy frames refuse.
  EXPECT_EQ(extended.error(), Error::unsupported(kLegacy));
  auto fresh = declare_collection(state, "fresh", Schema().text("t", Text::english()));
  ASSERT_FALSE(fresh.ok());
  // A new collection would put a new schema frame, and that is refused the same way.
  EXPECT_EQ(fresh.error(), Error::unsupported(kLegacy));
}

}  // namespace
}  // namespace zorbet::db
