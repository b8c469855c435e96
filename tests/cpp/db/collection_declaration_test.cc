// Declaring collections: the refusals in their order, what a declaration
// leaves registered when a later step fails, re-declarations (nothing
// written, or the schema frame replaced), automatic space names, and a
// collection another Store of the file declared.
#include "db/collection_declaration.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema_store.h"
#include "db/space_definition.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbStore;

// Seeded sample rows passed to Calibrate::now below.
std::vector<std::vector<float>> rows(size_t n, uint32_t dim) { return test::seeded_vectors(dim, n, dim); }

// Goes through the Store's collection() entry. Later tests call declare_collection on a bare
// StoreState to act as a second Store of the file.
Result<std::pair<std::string, uint32_t>> declare(DbStore& store, std::string_view name, const Schema& schema) {
  return store.store().collection(name, schema);
}

// Takes a shared read guard and runs the counter on its engine. assert_held_shared tells the
// thread-safety analysis the lock is held, which the counters below do not check themselves.
size_t count_rows(DbStore& store, size_t (*count)(const FileEngine&)) {
  EngineReadGuard g = store.shared().read().value();
  g->engine_lock.assert_held_shared();
  return count(*g);
}
// Reads engine tables unchecked by the analysis; only called through count_rows, which holds the
// lock.
size_t text_space_count(const FileEngine& e) NO_THREAD_SAFETY_ANALYSIS { return text_space_rows(e).size(); }
size_t embedding_space_count(const FileEngine& e) NO_THREAD_SAFETY_ANALYSIS { return embedding_space_rows(e).size(); }
size_t collection_count(const FileEngine& e) NO_THREAD_SAFETY_ANALYSIS { return collection_rows(e).size(); }
// Counts every frame the walk visits, returning true from each callback. The walk itself must
// succeed.
size_t frame_count(const FileEngine& e) NO_THREAD_SAFETY_ANALYSIS {
  size_t n = 0;
  EXPECT_TRUE(for_each_frame(e, [&](const FrameDesc&) {
                ++n;
                return true;
              }).ok());
  return n;
}

// Space values carry their kind, so binding mismatches are refused in a fresh store where neither
// space is defined.
const Space kShared{"shared", SpaceKind::vector(64)};
const Space kSharedText{"shared_text", SpaceKind::text()};

TEST(DeclareCollection, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::string collection;
    Schema schema;
    ErrorKind kind;
    std::string message;
  };
  // Listed in check order: the name, duplicate fields, each field's own checks, the text-field
  // count, then the dimension.
  const Case cases[] = {
      {"reserved name", "~x", Schema().text("body", Text::english()), ErrorKind::Format,
       "collection: collection name '~x' is reserved: names starting with '~' are internal"},
      {"duplicate", "c", Schema().vector("a", Vector::with_dim(64)).text("a", Text::english()), ErrorKind::Format,
       "schema: duplicate field name 'a'"},
      {"text on a vector space", "c", Schema().text("t", Text::bound(kShared)), ErrorKind::Format,
       "schema: field 't' is declared text but bound to vector space 'shared'"},
      {"option on a binding", "c", Schema().vector("v", Vector::bound(kShared).calibrate(Calibrate::automatic(3))),
       ErrorKind::Format,
       "schema: field 'v' binds a shared space \u2014 .calibrate() is configured on the space at define_space, not on "
       "the binding"},
      {"vector on a text space", "c", Schema().vector("v", Vector::bound(kSharedText)), ErrorKind::Format,
       "schema: field 'v' is declared vector but bound to text space 'shared_text'"},
      {"one space twice", "c", Schema().vector("a", Vector::bound(kShared)).vector("b", Vector::bound(kShared)),
       ErrorKind::Format, "schema: vector fields must use distinct spaces; 'shared' is reused"},
      {"two text fields", "c", Schema().text("a", Text::english()).text("b", Text::english()), ErrorKind::Unsupported,
       "schema: at most one text field per collection in v1 (use the doc\u2192chunk pattern for multiple text "
       "fields)"},
      // Field by field: the first field's duplicate-free check passes, the
      // second's first failing check is reported.
      {"first offending field", "c", Schema().vector("v", Vector::bound(kSharedText)).text("t", Text::bound(kShared)),
       ErrorKind::Format, "schema: field 'v' is declared vector but bound to text space 'shared_text'"},
      // The field checks all come before the text-field count.
      {"count after fields", "c",
       Schema().text("a", Text::english()).text("b", Text::english()).vector("c", Vector::bound(kSharedText)),
       ErrorKind::Format, "schema: field 'c' is declared vector but bound to text space 'shared_text'"},
      {"dimension rule", "c", Schema().vector("v", Vector::with_dim(100)), ErrorKind::Unsupported,
       "vector space dimension must be a positive multiple of 64 (got 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so each refusal starts from an empty catalog.
    DbStore store;
    auto got = declare(store, c.collection, c.schema);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // A refused declaration leaves neither a catalog entry nor a collection row.
    EXPECT_TRUE(store.catalog().collections.empty());
    EXPECT_EQ(count_rows(store, collection_count), 0u);
  }
}

TEST(DeclareCollection, NamesAcceptedAndTheirSpaces) {
  DbStore store;
  // Only a leading '~' is reserved, so the empty name and "a~" are accepted.
  for (const char* name : {"", "a~", "docs"}) {
    auto got = declare(store, name, Schema().text("body", Text::english()).vector("v", Vector::with_dim(64)));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->first, name);
    const CollectionEntry& entry = store.catalog().collections.at(name);
    EXPECT_EQ(entry.id, got->second);
    // Automatic spaces are named "~auto/<collection>/<field>"; for the empty name that gives
    // "~auto//body".
    const std::string prefix = std::string("~auto/") + name + "/";
    EXPECT_EQ(*entry.fields, (std::vector<FieldBinding>{{"body", FieldKind::Text, prefix + "body", 0},
                                                        {"v", FieldKind::Vector, prefix + "v", 64}}));
    EXPECT_TRUE(entry.doc.has_value());
  }
  // One automatic text space per accepted collection, three in all.
  EXPECT_EQ(count_rows(store, text_space_count), 3u);
  // The schema collection exists in the file (the last test counts it) but never appears among the
  // catalog's collections.
  EXPECT_FALSE(store.catalog().collections.contains(std::string(kSchemaCollection)));
}

TEST(DeclareCollection, SpacesDefinedBeforeAFailureStay) {
  DbStore store;
  // The text-field count fails before any space is defined.
  auto two_text = declare(store, "c", Schema().text("a", Text::english()).text("b", Text::english()));
  ASSERT_FALSE(two_text.ok());
  EXPECT_EQ(count_rows(store, text_space_count), 0u);

  // The dimension check fails after body's text space was defined. That space stays while no
  // collection is registered.
  auto dim = declare(store, "c", Schema().text("body", Text::english()).vector("v", Vector::with_dim(100)));
  ASSERT_FALSE(dim.ok());
  EXPECT_EQ(dim.error().message(), "vector space dimension must be a positive multiple of 64 (got 100)");
  EXPECT_EQ(count_rows(store, text_space_count), 1u);
  EXPECT_TRUE(store.catalog().text_spaces.contains("~auto/c/body"));
  EXPECT_TRUE(store.catalog().collections.empty());
}

// A document that cannot be written (a field name that is not UTF-8) fails
// before anything is staged.
TEST(DeclareCollection, AnUnwritableDocumentStagesNothing) {
  DbStore store;
  // "b\xff" is not UTF-8, so the schema document cannot be encoded.
  auto got = declare(store, "c", Schema().text("body", Text::english()).vector("b\xff", Vector::with_dim(64)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Format);
  EXPECT_TRUE(got.error().message().starts_with("schema doc encode: ")) << got.error().message();
  EXPECT_EQ(count_rows(store, text_space_count), 0u);
  EXPECT_EQ(count_rows(store, collection_count), 0u);
  // No vector space exists either, although field v comes before the failure.
  EXPECT_TRUE(store.catalog().vector_spaces.empty());
}

TEST(DeclareCollection, RedeclarationsWriteOnlyWhatIsNew) {
  DbStore store;
  const Schema one = Schema().text("body", Text::english());
  auto first = declare(store, "c", one);
  ASSERT_TRUE(first.ok());
  // The first declaration writes one frame, its schema document.
  const size_t frames = count_rows(store, frame_count);
  EXPECT_EQ(frames, 1u);

  // The same schema: nothing written, the same id.
  auto again = declare(store, "c", one);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->second, first->second);
  EXPECT_EQ(count_rows(store, frame_count), frames);
  EXPECT_EQ(count_rows(store, text_space_count), 1u);

  // One field appended: its space, and the frame replaced.
  const Schema two = Schema().text("body", Text::english()).vector("v", Vector::with_dim(64));
  auto appended = declare(store, "c", two);
  ASSERT_TRUE(appended.ok()) << appended.error().to_string();
  EXPECT_EQ(appended->second, first->second);
  // The count includes the tombstoned frame, so replacing the document adds one frame.
  EXPECT_EQ(count_rows(store, frame_count), frames + 1);  // the old one tombstoned
  EXPECT_TRUE(store.catalog().vector_spaces.contains("~auto/c/v"));
  {
    EngineReadGuard g = store.shared().read().value();
    g->engine_lock.assert_held_shared();
    auto docs = SchemaStore::load_all(*g);
    ASSERT_TRUE(docs.ok());
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ((*docs)[0].second.fields.size(), 2u);
  }

  // Leaving a field out: the in-process document refuses first.
  auto fewer = declare(store, "c", one);
  ASSERT_FALSE(fewer.ok());
  // The in-process entry holds 2 fields, so a 1-field re-declaration is refused without reading
  // the file.
  EXPECT_EQ(fewer.error(), Error::schema_mismatch("c", "re-declared with 1 field(s), but 2 are persisted"));

  // A fresh Store of the file compares with the persisted document.
  const auto other = store.another_store();
  // Clearing this Store's collections forces the comparison against the document persisted in the
  // file.
  other->catalog->catalog.collections.clear();
  auto changed = declare_collection(
      *other, "c", Schema().text("body", Text::with_lang(Lang::Raw)).vector("v", Vector::with_dim(64)));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            Error::schema_mismatch("c",
                                   "field 0 ('body') changed its text options: {\"lang\":\"english\"} \u2192 "
                                   "{\"lang\":\"raw\"}"));
}

TEST(DeclareCollection, AutomaticNamesAreNotEscaped) {
  DbStore store;
  // Field c of a/b and field b/c of a both name ~auto/a/b/c: the second
  // declaration finds the first one's space.
  ASSERT_TRUE(declare(store, "a/b", Schema().vector("c", Vector::with_dim(64))).ok());
  // Metric::Cosine matches the first declaration, which set none. The refusal below shows that
  // such a space has metric Cosine.
  ASSERT_TRUE(declare(store, "a", Schema().vector("b/c", Vector::with_dim(64).metric(Metric::Cosine))).ok());
  EXPECT_EQ(store.catalog().vector_spaces.size(), 1u);
  EXPECT_EQ(store.catalog().collections.at("a").fields->at(0).space, "~auto/a/b/c");
  // A text space of the name is returned whatever its language.
  ASSERT_TRUE(declare(store, "x/y", Schema().text("z", Text::english())).ok());
  // Raw differs from english, yet the existing text space of that name is reused.
  ASSERT_TRUE(declare(store, "x", Schema().text("y/z", Text::with_lang(Lang::Raw))).ok());
  EXPECT_EQ(count_rows(store, text_space_count), 1u);
  // A vector space must agree in dimension and metric.
  ASSERT_TRUE(declare(store, "p", Schema().vector("q/r", Vector::with_dim(128))).ok());
  // p's field q/r and p/q's field r both name ~auto/p/q/r, which was defined with dim 128.
  auto dim = declare(store, "p/q", Schema().vector("r", Vector::with_dim(64)));
  ASSERT_FALSE(dim.ok());
  EXPECT_EQ(dim.error(), Error::format("define_space: '~auto/p/q/r' already defined with dim 128 (got 64)"));
  auto metric = declare(store, "p/q", Schema().vector("r", Vector::with_dim(128).metric(Metric::Dot)));
  ASSERT_FALSE(metric.ok());
  EXPECT_EQ(metric.error(), Error::format("define_space: '~auto/p/q/r' already defined with metric Cosine (got Dot)"));
}

TEST(DeclareCollection, AnAutoSpaceRegistersNothingUntilACommitStagesVectors) {
  DbStore store;
  {
    // define_space is called with the catalog mutex held.
    MutexLock hold(store.state().catalog->mutex);
    ASSERT_TRUE(define_space(store.catalog(), store.shared(), "shared", Vector::with_dim(64)).ok());
  }
  // Neither the bound field nor the automatic field w adds an embedding-space row at declaration.
  ASSERT_TRUE(declare(store, "c", Schema().vector("v", Vector::bound(kShared)).vector("w", Vector::with_dim(64))).ok());
  EXPECT_EQ(count_rows(store, embedding_space_count), 0u);
}

TEST(DeclareCollection, ANowFieldIsRegisteredAtDeclaration) {
  DbStore store;
  // Calibrate::now hands sample rows at declaration, so the space is registered and gets a row
  // straight away.
  ASSERT_TRUE(
      declare(store, "c", Schema().vector("v", Vector::with_dim(64).calibrate(Calibrate::now(rows(8, 64))))).ok());
  EXPECT_EQ(count_rows(store, embedding_space_count), 1u);
  EXPECT_TRUE(store.catalog().vector_spaces.at("~auto/c/v").registered());
}

// The documents of `name` in the file, and how many there are.
std::vector<SchemaDoc> docs_of(DbStore& store, std::string_view name) {
  // On a failed load the failure is recorded and an empty list returned.
  EngineReadGuard g = store.shared().read().value();
  g->engine_lock.assert_held_shared();
  auto all = SchemaStore::load_all(*g);
  EXPECT_TRUE(all.ok()) << all.error().to_string();
  std::vector<SchemaDoc> out;
  if (!all.ok()) return out;
  for (auto& [collection, doc] : *all) {
    if (collection == name) out.push_back(std::move(doc));
  }
  return out;
}

// A Store opened before another Store of the file declared "c" (committed
// or still staged) declares it too: bound as a reopen would bind it.
TEST(DeclareCollection, AnotherStoresCollectionIsBoundAsAReopenBindsIt) {
  const Schema declared = Schema().vector("v", Vector::with_dim(64));
  struct Case {
    const char* name;
    bool committed;
    Schema schema;
    // The fields of the file's one document after, or the refusal.
    size_t fields;
    std::optional<Error> refused;
  };
  // Renaming field 0 is refused whether the first declaration was committed or staged.
  const Error renamed = Error::schema_mismatch("c", "field 0 was declared as 'v', re-declared as 'w'");
  const Case cases[] = {
      {"committed, the same", true, declared, 1, std::nullopt},
      {"staged, the same", false, declared, 1, std::nullopt},
      {"committed, appended", true, Schema().vector("v", Vector::with_dim(64)).text("t", Text::english()), 2,
       std::nullopt},
      {"staged, appended", false, Schema().vector("v", Vector::with_dim(64)).text("t", Text::english()), 2,
       std::nullopt},
      {"committed, differing", true, Schema().vector("w", Vector::with_dim(64)), 1, renamed},
      {"staged, differing", false, Schema().vector("w", Vector::with_dim(64)), 1, renamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbStore store;
    // other is created before "c" is declared, so its own catalog lacks the collection.
    const auto other = store.another_store();
    auto first = declare(store, "c", declared);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    if (c.committed) {
      ASSERT_TRUE(store.commit().ok());
    }
    // Collection rows before the second declaration; it must add none.
    const size_t collections = count_rows(store, collection_count);

    auto got = declare_collection(*other, "c", c.schema);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.refused);
      // The catalog mutex guards other's catalog; a refusal leaves no entry for "c" there.
      MutexLock hold(other->catalog->mutex);
      EXPECT_FALSE(other->catalog->catalog.collections.contains("c"));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->second, first->second);
    }
    EXPECT_EQ(count_rows(store, collection_count), collections);
    const std::vector<SchemaDoc> docs = docs_of(store, "c");
    ASSERT_EQ(docs.size(), 1u);
    // In the appended cases the other Store's document has replaced the first one, giving 2
    // fields.
    EXPECT_EQ(docs[0].fields.size(), c.fields);
  }
}

// Two Stores of the file declaring one new name at the same moment: one
// collection and one document between them, whichever checks first.
TEST(TwoStores, DeclaringOneNameAtOnceMakesOneCollectionAndOneDocument) {
  DbStore store;
  // Two further Stores of the same file, each with its own catalog.
  const std::shared_ptr<const StoreState> stores[] = {store.another_store(), store.another_store()};
  const Schema schema = Schema().text("body", Text::english()).vector("v", Vector::with_dim(64));
  for (int round = 0; round < 64; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "c" + std::to_string(round);
    // Both threads wait at the latch so their declarations start together.
    std::latch start(2);
    // The bug error stays only if a thread never ran.
    Result<std::pair<std::string, uint32_t>> got[2] = {Error::bug("not run"), Error::bug("not run")};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        got[i] = declare_collection(*stores[i], name, schema);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(got[0].ok()) << got[0].error().to_string();
    ASSERT_TRUE(got[1].ok()) << got[1].error().to_string();
    // Both Stores receive the same collection id.
    EXPECT_EQ(got[0]->second, got[1]->second);
    EXPECT_EQ(docs_of(store, name).size(), 1u);
  }
  // 64 declared names plus the schema collection.
  EXPECT_EQ(count_rows(store, collection_count), 64u + 1u);  // the schema collection
}

}  // namespace
}  // namespace zorbet::db
