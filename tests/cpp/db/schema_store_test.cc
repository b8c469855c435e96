// The schema documents in the hidden collection: the key, the frame a
// document is written as (its time t), what persist writes for each check,
// which frame load_and_check takes, and what load_all passes over.
#include "db/schema_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/schema_doc_text.h"
#include "db/schema_load.h"
#include "support/db_store.h"

namespace zorbet::db {
namespace {

using test::DbStore;

// Copies the characters of s into a Bytes value, so a test can build raw metadata that
// schema_doc_key would not produce, such as a key with a different first byte.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const char kDocA[] =
    R"({"zorbet_schema":1,"fields":[{"name":"v","kind":"vector","space":"~auto/a/v","spec":{"calibrate":{"mode":"auto","sample":5},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":64,"metric":"cosine"}}]})";

// Parses text as a schema document and returns its field list. A parse error or an empty result is
// recorded as a test failure and yields an empty list, so a later check() still runs, with zero
// declared fields.
std::vector<FieldDoc> fields_of(std::string_view text) {
  auto doc = parse_schema_doc(as_bytes(text));
  EXPECT_TRUE(doc.ok() && doc->has_value());
  return (doc.ok() && doc->has_value()) ? (**doc).fields : std::vector<FieldDoc>{};
}

// Test steps on the fixture's engine, each under the lock it needs.
class SchemaStoreTest : public ::testing::Test {
 protected:
  // Creates a collection under the write guard and returns its id, or 0 after recording the error.
  // Some tests pass kSchemaCollection here to make the hidden collection themselves and then write
  // frames into it directly.
  uint32_t collection(std::string_view name) {
    EngineWriteGuard g = store_.shared().write().value();
    g->engine_lock.assert_held();
    auto id = create_collection(*g, name);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }
  // Stages one frame with both timestamps set to created_at; it stays uncommitted until
  // store_.commit(). The metadata span points into the metadata parameter, which lives until
  // put_frame returns. Returns the new frame id, or 0 after recording the error.
  uint64_t put(uint32_t collection, int64_t created_at, std::string_view payload = "x",
               std::optional<Bytes> metadata = std::nullopt) {
    EngineWriteGuard g = store_.shared().write().value();
    g->engine_lock.assert_held();
    FrameSpec spec;
    spec.created_at = created_at;
    spec.updated_at = created_at;
    spec.payload = as_bytes(payload);
    if (metadata) spec.metadata = ByteSpan(*metadata);
    spec.collection_id = collection;
    auto id = put_frame(*g, spec);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }
  // The check argument is a result that load_and_check produced earlier, and it decides what
  // persist writes: nothing for unchanged, a new frame for not_persisted, and a replacement of the
  // named frame for extended.
  Status persist(std::string_view name, std::string_view text, SchemaCheck check) {
    EngineWriteGuard g = store_.shared().write().value();
    g->engine_lock.assert_held();
    return SchemaStore::persist(*g, name, text, check);
  }
  // Takes only a read guard, so comparing the declared fields with the persisted document cannot
  // write anything.
  Result<SchemaCheck> check(std::string_view name, std::string_view declared_text) {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    return SchemaStore::load_and_check(*g, name, fields_of(declared_text));
  }
  Result<std::vector<std::pair<std::string, SchemaDoc>>> all() {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    return SchemaStore::load_all(*g);
  }
  // The Active frames of the hidden collection.
  std::vector<FrameDesc> schema_frames() {
    EngineReadGuard g = store_.shared().read().value();
    const FileEngine& e = *g;
    e.engine_lock.assert_held_shared();
    std::vector<FrameDesc> out;
    const CollectionDesc* hidden = live_collection(e, kSchemaCollection);
    if (hidden == nullptr) return out;
    EXPECT_TRUE(for_each_frame(
                    e,
                    [&](const FrameDesc& f) {
                      if (f.collection_id == hidden->id) out.push_back(f);
                      return true;
                    },
                    true)
                    .ok());
    return out;
  }
  // Tells whether the hidden collection exists yet; an unchanged persist must not create it.
  bool has_hidden_collection() {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    return live_collection(*g, kSchemaCollection) != nullptr;
  }

  DbStore store_;
};

// The key is the tag byte 0xF5 followed by the name's bytes unchanged, so the empty name gives the
// tag alone.
TEST(SchemaDocKey, TagThenName) {
  EXPECT_EQ(schema_doc_key("news"), (Bytes{0xF5, 'n', 'e', 'w', 's'}));
  EXPECT_EQ(schema_doc_key(""), Bytes{0xF5});
}

TEST_F(SchemaStoreTest, FrameTimeIsTheNewestActiveCreationTime) {
  // No frame at all: 0.
  ASSERT_TRUE(persist("a", kDocA, SchemaCheck::not_persisted()).ok());
  // With no frame anywhere, the stored document's time is 0. It is written as a standalone frame.
  auto frames = schema_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].created_at, 0);
  EXPECT_EQ(frames[0].updated_at, 0);
  EXPECT_EQ(frames[0].role, FrameRole::Standalone);

  // T from whichever collection holds the newest frame, staged or not.
  const uint32_t b = collection("b");
  // Only this frame is committed. The frames at 1800000000 in c and 1750000000 in b stay staged,
  // yet persist("b") takes 1800000000: the newest time over all collections, not just b's.
  put(b, 1700000000);
  ASSERT_TRUE(store_.commit().ok());
  const uint32_t c = collection("c");
  put(c, 1800000000);
  put(b, 1750000000);
  ASSERT_TRUE(persist("b", kDocA, SchemaCheck::not_persisted()).ok());
  frames = schema_frames();
  // The second entry is the document for "b", written after the one for "a".
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].created_at, 1800000000);
  EXPECT_EQ(frames[1].updated_at, 1800000000);
}

TEST_F(SchemaStoreTest, NegativeNewestTimeGivesZero) {
  const uint32_t a = collection("a");
  // The newest time is -7; the document's frame gets 0, so the time never goes below zero.
  put(a, -50);
  put(a, -7);
  ASSERT_TRUE(persist("a", kDocA, SchemaCheck::not_persisted()).ok());
  auto frames = schema_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].created_at, 0);
}

TEST_F(SchemaStoreTest, UnchangedWritesNothingExtendedReplacesTheFrame) {
  // An unchanged result writes nothing, not even the hidden collection, so the name still reads
  // back as not persisted.
  ASSERT_TRUE(persist("a", kDocA, SchemaCheck::unchanged()).ok());
  EXPECT_FALSE(has_hidden_collection());
  EXPECT_EQ(check("a", kDocA).value(), SchemaCheck::not_persisted());

  ASSERT_TRUE(persist("a", kDocA, SchemaCheck::not_persisted()).ok());
  ASSERT_EQ(schema_frames().size(), 1u);
  const uint64_t first = schema_frames()[0].frame_id;
  EXPECT_EQ(check("a", kDocA).value(), SchemaCheck::unchanged());

  const std::string longer =
      R"({"zorbet_schema":1,"fields":[{"name":"v","kind":"vector","space":"~auto/a/v","spec":{"calibrate":{"mode":"auto","sample":5},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":64,"metric":"cosine"}},{"name":"t","kind":"text","space":"x","spec":null}]})";
  // The declared document adds field "t" after the persisted "v". The check reports extended and
  // carries the id of the frame to be replaced.
  const Result<SchemaCheck> extended = check("a", longer);
  ASSERT_EQ(extended.value(), SchemaCheck::extended(first));
  // Replacing keeps a single frame for "a", under a newer id. load_all then sees only the
  // two-field document.
  ASSERT_TRUE(persist("a", longer, *extended).ok());
  const auto frames = schema_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GT(frames[0].frame_id, first);
  EXPECT_EQ(check("a", longer).value(), SchemaCheck::unchanged());
  auto docs = all();
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].second.fields.size(), 2u);
}

TEST_F(SchemaStoreTest, TheFirstMatchingFrameDecides) {
  const uint32_t hidden = collection(kSchemaCollection);
  const char kV2[] = R"({"zorbet_schema":2,"fields":"anything"})";
  // The first frame's metadata is not a schema key. The second holds a version-2 document under
  // "a", and the third holds kDocA under the same key.
  put(hidden, 0, "not a schema key", bytes("\x01key"));
  put(hidden, 0, kV2, schema_doc_key("a"));
  put(hidden, 0, kDocA, schema_doc_key("a"));
  // The version-2 frame comes first: not persisted, though a later frame
  // holds a version 1 document.
  EXPECT_EQ(check("a", kDocA).value(), SchemaCheck::not_persisted());
  // load_all skips the version-2 frame but still lists the later version-1 frame for "a". It does
  // not stop at the first match the way load_and_check does.
  auto docs = all();
  ASSERT_TRUE(docs.ok()) << docs.error().to_string();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].first, "a");
  // A mismatch of the deciding frame is the declaration's error.
  const uint32_t other = collection("other");
  (void)other;
  // The frame for "b" holds one field. Declaring zero fields fails with an error that gives both
  // counts, here 0 and 1, instead of reporting extended or not persisted.
  put(hidden, 0, kDocA, schema_doc_key("b"));
  auto got = check("b", R"({"zorbet_schema":1,"fields":[]})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), Error::schema_mismatch("b", "re-declared with 0 field(s), but 1 are persisted"));
}

TEST_F(SchemaStoreTest, LoadAllNamesAndSkips) {
  const uint32_t hidden = collection(kSchemaCollection);
  // Only frames whose metadata starts with the 0xF5 tag, whose rest is valid UTF-8 and whose
  // payload is a version-1 document are listed. Each comment marks why a frame is kept or passed
  // over.
  put(hidden, 0, kDocA, Bytes{0xF5});             // the empty name
  put(hidden, 0, kDocA, Bytes{0xF5, 0xFF, 'a'});  // not UTF-8: ignored
  put(hidden, 0, kDocA, Bytes{});                 // empty metadata
  put(hidden, 0, kDocA);                          // no metadata
  put(hidden, 0, kDocA,
      bytes("\x02"
            "a"));                                     // a user key's tag
  put(hidden, 0, R"([7])", schema_doc_key("v7"));      // not version 1
  put(hidden, 0, kDocA, schema_doc_key("z\xc3\xa9"));  // UTF-8 name
  put(hidden, 0, kDocA, Bytes{0xF5});                  // the same name again
  auto docs = all();
  ASSERT_TRUE(docs.ok()) << docs.error().to_string();
  std::vector<std::string> names;
  // Names come out in frame order, and a repeated name appears once for each frame that holds it.
  for (const auto& [name, doc] : *docs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "z\xc3\xa9", ""}));
}

TEST_F(SchemaStoreTest, InvalidJsonFailsTheLoad) {
  const uint32_t hidden = collection(kSchemaCollection);
  // A truncated document under a schema key is not skipped. It fails the whole load with a Format
  // error, and load_and_check for that name fails too.
  put(hidden, 0, R"({"zorbet_schema":1,)", schema_doc_key("a"));
  auto docs = all();
  ASSERT_FALSE(docs.ok());
  EXPECT_EQ(docs.error().kind(), ErrorKind::Format);
  EXPECT_TRUE(docs.error().message().starts_with("schema doc: invalid JSON: ")) << docs.error().message();
  EXPECT_FALSE(check("a", kDocA).ok());
  // And with it every open of the store, once committed.
  ASSERT_TRUE(store_.commit().ok());
  DbCatalog catalog;
  EngineReadGuard g = store_.shared().read().value();
  g->engine_lock.assert_held_shared();
  const Status loaded = load_persisted_schemas(catalog, *g);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), docs.error());
}

}  // namespace
}  // namespace zorbet::db
