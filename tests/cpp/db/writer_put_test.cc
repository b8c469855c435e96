// The write path: put, put_auto and delete_key against a collection with a
// text field, a vector field of a registered space (dim 8) and one of a
// planned space (dim 64). Refusals come in check order with nothing staged;
// replaced and deleted records are tombstoned with their vectors; vectors
// of the planned space wait in the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/writer_fixture.h"
#include "support/fault_layer.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;

// Key index lookups and stored metadata use the encoded key bytes, so every comparison in these
// tests goes through encode().
Bytes enc(const Key& k) { return k.encode(); }

// Describes one refused put. The record builder gets the 8-dim and 64-dim vectors, though every
// lambda below ignores them and uses captures instead. kind and message must match exactly.
struct Refusal {
  const char* name;
  std::string collection;
  std::function<Record(const std::vector<float>&, const std::vector<float>&)> record;
  ErrorKind kind;
  std::string message;
};

TEST(WriterPut, RefusalsComeInCheckOrderAndStageNothing) {
  WriterFile file;
  OwnedWriter w = file.writer();
  // A committed key with a vector, so that a replacement is allowed.
  const std::vector<float> e8 = vec(1, kEmbDim);
  // A 64-dim vector serves two cases: the wrong-dim case against 'emb', and the otherwise valid
  // record in the created_at case.
  const std::vector<float> e64 = vec(2, kLateDim);
  std::vector<float> nan8 = e8;
  // The NaN and the negative infinity sit at different indices, so the finiteness check must scan
  // the whole vector rather than one slot.
  nan8[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf8 = e8;
  inf8[0] = -std::numeric_limits<float>::infinity();
  // An empty vector has dim 0, which is compared against the 64 expected by 'late'.
  const std::vector<float> empty;
  {
    // The state snapshot is held while the catalog mutex is locked; the lock is released at the
    // end of this block, before any put takes it.
    const std::shared_ptr<const StoreState> state = file.store().state();
    MutexLock lock(state->catalog->mutex);
    DbCatalog& c = state->catalog->catalog;
    // With no field bindings (nullopt), this collection reaches the 'no shape' refusal rather than
    // a field check.
    c.collections["shapeless"] = CollectionEntry{file.other(), std::nullopt, std::nullopt};
    // The fields here are valid but bound to a space 'gone' that is never registered, so only the
    // space lookup can refuse them.
    c.collections["lost_text"] =
        CollectionEntry{file.other(), std::vector<FieldBinding>{{"t", FieldKind::Text, "gone", 0}}, std::nullopt};
    c.collections["lost_vec"] = CollectionEntry{
        file.other(), std::vector<FieldBinding>{{"v", FieldKind::Vector, "gone", kEmbDim}}, std::nullopt};
  }
  // Cases run roughly in the writer's check order: collection, shape, field name, kind, dim,
  // finiteness, registered spaces, parent, created_at.
  const std::vector<Refusal> cases = {
      {"unknown collection", "nope", [](auto&, auto&) { return Record().text("body", "x"); }, ErrorKind::Format,
       "put: unknown collection 'nope'"},
      {"no shape", "shapeless", [](auto&, auto&) { return Record().text("zzz", "x"); }, ErrorKind::Format,
       "put: collection 'shapeless' has no shape in this process; call store.collection(name, shape) first"},
      {"unknown field", "docs", [](auto&, auto&) { return Record().text("title", "x"); }, ErrorKind::Format,
       "put: field 'title' is not in collection 'docs'"},
      {"text for a vector field", "docs", [](auto&, auto&) { return Record().text("emb", "x"); }, ErrorKind::Format,
       "put: field 'emb' kind does not match the shape"},
      {"vector for the text field", "docs", [&](auto&, auto&) { return Record().vector("body", e8); },
       ErrorKind::Format, "put: field 'body' kind does not match the shape"},
      {"dim 0 against 64", "docs", [&](auto&, auto&) { return Record().vector("late", empty); }, ErrorKind::Format,
       "put: field 'late' expects dim 64, got 0"},
      {"a NaN", "docs", [&](auto&, auto&) { return Record().text("body", "x").vector("emb", nan8); }, ErrorKind::Format,
       "put: field 'emb' in collection 'docs' has non-finite values (NaN/Inf)"},
      {"an infinity", "docs", [&](auto&, auto&) { return Record().vector("emb", inf8); }, ErrorKind::Format,
       "put: field 'emb' in collection 'docs' has non-finite values (NaN/Inf)"},
      // Each entry is checked in full before the next: a wrong dim before a
      // later unknown field, a NaN before a later kind mismatch.
      {"entries in order", "docs", [&](auto&, auto&) { return Record().vector("emb", e64).text("title", "x"); },
       ErrorKind::Format, "put: field 'emb' expects dim 8, got 64"},
      {"NaN before a later mismatch", "docs",
       [&](auto&, auto&) { return Record().vector("emb", nan8).vector("body", e8); }, ErrorKind::Format,
       "put: field 'emb' in collection 'docs' has non-finite values (NaN/Inf)"},
      {"field checks before the spaces", "lost_text",
       [&](auto&, auto&) { return Record().text("t", "x").text("u", "y"); }, ErrorKind::Format,
       "put: field 'u' is not in collection 'lost_text'"},
      {"text space not registered", "lost_text", [&](auto&, auto&) { return Record().text("t", "x"); },
       ErrorKind::Format, "put: text space 'gone' not registered"},
      {"vector space not registered", "lost_vec", [&](auto&, auto&) { return Record().vector("v", e8); },
       ErrorKind::Format, "put: vector space 'gone' not registered"},
      {"parent missing", "docs",
       [&](auto&, auto&) {
         Record r = Record().text("body", "x");
         r.parent = Key::str("no parent");
         return r;
       },
       ErrorKind::Format, "put: parent key not found in collection 'docs'"},
      {"created_at out of range", "docs",
       [&](auto&, auto&) {
         // Every field is valid, so only the range check can fail. 2^60 is 1152921504606846976;
         // adding one gives 1152921504606846977, one past the upper bound. The message comes from
         // put_frame, yet nothing may be staged.
         Record r = Record().text("body", "x").vector("emb", e8).vector("late", e64);
         r.created_at = (int64_t{1} << 60) + 1;
         return r;
       },
       ErrorKind::Format,
       "put_frame: created_at 1152921504606846977 is outside the supported range of -2^60..=2^60 seconds"},
  };
  // These snapshots show that no refusal wrote a frame row or advanced the frame id counter.
  const RowCounts frames_before = file.frames();
  const uint64_t next_before = file.next_frame();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same key "k". This works only because each refusal leaves the key index
    // untouched, as checked just below.
    const Status got = w.put(c.collection, Key::str("k"), c.record(e8, e64));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(file.frames(), frames_before);
    EXPECT_TRUE(w.waiting().empty());
    // An empty by_collection map means no refused put left even a pending key entry.
    EXPECT_TRUE(file.keys_of(file.store()).by_collection.empty());
  }
  // No row drew a frame id.
  EXPECT_EQ(file.next_frame(), next_before);
  // Not even the finite vectors of the refused records reached the vector table.
  EXPECT_EQ(file.vectors().total, 0u);
}

TEST(WriterPut, AReadOnlyFileRefusesThePutAndTheDelete) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::u64(1), Record().text("body", "one")).ok());
  ASSERT_TRUE(w.commit().ok());
  const RowCounts before = file.frames();
  {
    // The engine write guard is held only while the flag is cleared. It is released at the block
    // end, so the puts below can reach their own check.
    EngineWriteGuard g = file.engine().write().value();
    g->io.writable = false;
  }
  // A new key, a replacement of the committed key and a delete all get the same unsupported error.
  EXPECT_EQ(w.put("docs", Key::u64(2), Record().text("body", "two")).error(),
            Error::unsupported("file opened read-only"));
  EXPECT_EQ(w.put("docs", Key::u64(1), Record().text("body", "again")).error(),
            Error::unsupported("file opened read-only"));
  EXPECT_EQ(w.delete_key("docs", Key::u64(1)).error(), Error::unsupported("file opened read-only"));
  EXPECT_EQ(file.frames(), before);
  // Key 1 is still committed and key 2 was never entered, so the refusals changed no index state.
  EXPECT_TRUE(file.keys_of(file.store()).lookup(file.docs(), enc(Key::u64(1)))->committed);
  EXPECT_EQ(file.keys_of(file.store()).lookup(file.docs(), enc(Key::u64(2))), nullptr);
}

TEST(WriterPut, TheFrameCarriesTheFirstTextTheKeyAndTheParent) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("p"), Record().text("body", "parent text")).ok());
  // The same text field appears twice; the frame payload must be the first entry, "first".
  Record child = Record().text("body", "first").text("body", "second");
  child.parent = Key::str("p");
  child.created_at = 1234;
  ASSERT_TRUE(w.put("docs", Key::bytes({7, 8}), child).ok());
  // A parent of another collection is not found.
  Record stray = Record().text("body", "x");
  stray.parent = Key::str("p");
  // Parents are looked up only within the target collection, and "p" exists only in docs.
  EXPECT_EQ(w.put("other", Key::str("c"), stray).error(),
            Error::format("put: parent key not found in collection 'other'"));

  const KeyIndex keys = file.keys_of(file.store());
  const KeyEntry* parent = keys.lookup(file.docs(), enc(Key::str("p")));
  const KeyEntry* entry = keys.lookup(file.docs(), enc(Key::bytes({7, 8})));
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(entry, nullptr);
  // No commit has run, so the entry is still pending.
  EXPECT_FALSE(entry->committed);
  EngineReadGuard g = file.engine().read().value();
  // frame_full, frame_payload and read_metadata_ref read under the shared engine lock, which is
  // asserted here.
  g->engine_lock.assert_held_shared();
  const FrameDesc row = frame_full(*g, entry->frame).value();
  // A record with a parent gets the Child role and points at the parent's frame id. The parent,
  // put without one, is Standalone.
  EXPECT_EQ(row.parent_frame_id, parent->frame);
  EXPECT_EQ(row.role, FrameRole::Child);
  EXPECT_EQ(row.created_at, 1234);
  EXPECT_EQ(frame_full(*g, parent->frame)->role, FrameRole::Standalone);
  const Bytes payload = frame_payload(*g, entry->frame).value();
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "first");
  // The frame's metadata reference holds the encoded key, bytes {7, 8}.
  EXPECT_EQ(read_metadata_ref(*g, entry->frame).value(), enc(Key::bytes({7, 8})));
}

TEST(WriterPut, PuttingAKeyTwiceBeforeACommitLeavesOneLiveFrame) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "one")).ok());
  const uint64_t first = file.keys_of(file.store()).lookup(file.docs(), enc(Key::str("a")))->frame;
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "two")).ok());
  KeyIndex keys = file.keys_of(file.store());
  // Both puts are kept in pending, one per staged frame, while lookup resolves to the newer one.
  EXPECT_EQ(keys.pending.size(), 2u);
  const uint64_t second = keys.lookup(file.docs(), enc(Key::str("a")))->frame;
  EXPECT_NE(first, second);
  // The first frame is no longer live; only the second frame is listed for key "a".
  EXPECT_EQ(file.live(file.docs()), (std::vector<std::pair<uint64_t, Bytes>>{{second, enc(Key::str("a"))}}));
  ASSERT_TRUE(w.commit().ok());
  keys = file.keys_of(file.store());
  // Commit empties pending and marks the surviving entry committed.
  EXPECT_TRUE(keys.pending.empty());
  EXPECT_TRUE(keys.lookup(file.docs(), enc(Key::str("a")))->committed);
  EXPECT_EQ(file.live(file.docs()).size(), 1u);
}

TEST(WriterPut, ReplacingAKeyWithUncommittedVectorsWaitsForTheCommit) {
  WriterFile file;
  OwnedWriter w = file.writer();
  const std::vector<float> a = vec(3, kEmbDim);
  const std::vector<float> b = vec(4, kEmbDim);
  ASSERT_TRUE(w.put("docs", Key::u64(5), Record().text("body", "one").vector("emb", a)).ok());
  // The entry is copied by value so that its vector ids survive the later replacement.
  const KeyEntry old = *file.keys_of(file.store()).lookup(file.docs(), enc(Key::u64(5)));
  ASSERT_EQ(old.vectors.size(), 1u);
  // The key's only vector is still uncommitted, so both the replacement and the delete are
  // refused.
  EXPECT_EQ(w.put("docs", Key::u64(5), Record().vector("emb", b)).error(),
            Error::unsupported("put: cannot update a key whose vectors are not yet committed; commit() first"));
  EXPECT_EQ(w.delete_key("docs", Key::u64(5)).error(),
            Error::unsupported("delete: cannot remove a key whose vectors are not yet committed; commit() first"));
  // RowCounts{1, 1} means one vector in total and one active, so the refusals staged nothing.
  EXPECT_EQ(file.vectors(), (RowCounts{1, 1}));
  ASSERT_TRUE(w.commit().ok());

  // After the commit the same key may be replaced, here with two 'emb' entries for one field.
  ASSERT_TRUE(w.put("docs", Key::u64(5), Record().vector("emb", b).vector("emb", a)).ok());
  const KeyEntry now = *file.keys_of(file.store()).lookup(file.docs(), enc(Key::u64(5)));
  EXPECT_EQ(now.vectors.size(), 2u);
  // Three vectors in total (old plus two new) but two active: the old vector was tombstoned along
  // with its key.
  EXPECT_EQ(file.vectors(), (RowCounts{3, 2}));
  // The replaced frame stays in the file as a tombstone, giving two frames in total and one live.
  EXPECT_EQ(file.frames(), (RowCounts{2, 1}));
  ASSERT_TRUE(w.commit().ok());
  EngineReadGuard g = file.engine().read().value();
  g->engine_lock.assert_held_shared();
  // Reading the old vector id after commit reports it as tombstoned instead of returning values.
  EXPECT_EQ(read_vector(*g, old.vectors[0].second, true).error().message(),
            "read_vector: vector " + std::to_string(old.vectors[0].second) + " is tombstoned");
}

TEST(WriterPut, APlannedVectorWaitsInTheFileAndAReplacementDropsIt) {
  WriterFile file;
  OwnedWriter w = file.writer();
  const std::vector<float> a = vec(5, kLateDim);
  const std::vector<float> b = vec(6, kLateDim);
  // 'late' belongs to a planned space, so its vector waits in the writer instead of going to the
  // vector table.
  ASSERT_TRUE(w.put("docs", Key::str("x"), Record().vector("late", a)).ok());
  ASSERT_EQ(w.waiting().size(), 1u);
  const uint64_t first = w.waiting()[0].frame;
  const std::shared_ptr<const StagedOrigin> origin = w.waiting()[0].origin;
  ASSERT_NE(origin, nullptr);
  // The staged origin refers back to this store's key index and records the space it was staged
  // against.
  EXPECT_EQ(origin->keys.lock(), file.store().state()->keys);
  EXPECT_TRUE(origin->spaces.contains("late"));
  EXPECT_EQ(w.waiting()[0], (StagedVector{"late", enc(Key::str("x")), a, first, file.docs(), origin}));
  // The key entry lists no vectors, because a waiting vector has no vector id yet.
  EXPECT_TRUE(file.keys_of(file.store()).lookup(file.docs(), enc(Key::str("x")))->vectors.empty());
  // Only planned vectors: the key may be put again before the commit.
  ASSERT_TRUE(w.put("docs", Key::str("x"), Record().vector("late", b)).ok());
  // The replacement drops the old waiting vector, leaving exactly one, with the new values and the
  // new frame.
  ASSERT_EQ(w.waiting().size(), 1u);
  EXPECT_EQ(w.waiting()[0].values, b);
  EXPECT_NE(w.waiting()[0].frame, first);
  // Nothing has reached the vector table through any of these puts.
  EXPECT_EQ(file.vectors().total, 0u);
  // A delete drops it too.
  ASSERT_TRUE(w.put("docs", Key::str("y"), Record().vector("late", a)).ok());
  // Deleting an existing key returns true and removes y's waiting vector, so only x's remains.
  EXPECT_EQ(w.delete_key("docs", Key::str("y")).value(), true);
  ASSERT_EQ(w.waiting().size(), 1u);
  EXPECT_EQ(w.waiting()[0].values, b);
}

TEST(WriterDelete, AMissingKeyIsFalseTwiceAndAnUnknownCollectionIsRefused) {
  WriterFile file;
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("k"), Record().text("body", "v").vector("emb", vec(7, kEmbDim))).ok());
  ASSERT_TRUE(w.commit().ok());
  const RowCounts frames = file.frames();
  // A missing key is reported as false, not as an error. Repeating the call changes nothing and
  // writes no frame.
  EXPECT_EQ(w.delete_key("docs", Key::str("missing")).value(), false);
  EXPECT_EQ(w.delete_key("docs", Key::str("missing")).value(), false);
  EXPECT_EQ(file.frames(), frames);
  EXPECT_EQ(w.delete_key("nope", Key::str("k")).error(), Error::format("delete: unknown collection 'nope'"));

  // The first delete of a live key is true. A second one is false, because the key is already
  // gone.
  EXPECT_EQ(w.delete_key("docs", Key::str("k")).value(), true);
  EXPECT_EQ(w.delete_key("docs", Key::str("k")).value(), false);
  // The deleted frame is tombstoned, not erased: the total is unchanged and the active count drops
  // by one.
  EXPECT_EQ(file.frames(), (RowCounts{frames.total, frames.active - 1}));
  // The key's committed vector is tombstoned with it.
  EXPECT_EQ(file.vectors(), (RowCounts{1, 0}));
  EXPECT_TRUE(file.live(file.docs()).empty());
  // A delete needs no shape.
  {
    const std::shared_ptr<const StoreState> state = file.store().state();
    MutexLock lock(state->catalog->mutex);
    // Resetting fields leaves 'docs' without a shape, the same state as "shapeless" above.
    state->catalog->catalog.collections["docs"].fields.reset();
  }
  // False here because "k" was already deleted, not because of a refusal.
  EXPECT_EQ(w.delete_key("docs", Key::str("k")).value(), false);
}

TEST(WriterPutAuto, TheKeyIsAVersion4UuidAndAnEntropyFailureIsIo) {
  WriterFile file;
  OwnedWriter w = file.writer();
  // Repeating the check twenty times exercises several random keys against the same layout.
  for (int i = 0; i < 20; ++i) {
    Result<Key> key = w.put_auto("docs", Record().text("body", "auto"));
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    ASSERT_EQ(key->kind(), Key::Kind::Str);
    const std::string& s = key->str_value();
    // A UUID string has 36 characters: 32 hex digits plus 4 dashes at offsets 8, 13, 18 and 23.
    ASSERT_EQ(s.size(), 36u);
    // Offset 14 holds the version nibble, which must be '4'. Offset 19 holds the variant, one of
    // '8', '9', 'a' or 'b' in lowercase.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (size_t at : {8, 13, 18, 23}) EXPECT_EQ(s[at], '-');
    EXPECT_NE(file.keys_of(file.store()).lookup(file.docs(), key->encode()), nullptr);
  }
  const RowCounts frames = file.frames();
  zorbet::test::FaultLayer layer;
  // The fault layer makes getentropy fail with EIO, so put_auto cannot draw random bytes.
  layer.fail(zorbet::test::Call::Getentropy, 0, EIO);
  Result<Key> failed = w.put_auto("docs", Record().text("body", "auto"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // An entropy failure surfaces as an Io error and writes no frame.
  EXPECT_EQ(file.frames(), frames);
}

}  // namespace
}  // namespace zorbet::db
