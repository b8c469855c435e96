// Store::stats: the counts move with staged puts, replacements and deletes,
// leave out the frames of the hidden schema collection, count vectors of a
// planned space only from the commit that calibrates it, and survive the
// loss of the file (file_bytes 0); a legacy frame catalog counts alike.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/key.h"
#include "db/store.h"
#include "db/writer_fixture.h"
#include "support/frame_store.h"
#include "support/legacy_keyed_store.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;

uint64_t size_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

StoreStats counts(uint64_t ft, uint64_t fa, uint64_t vt, uint64_t va, uint64_t bytes) {
  return StoreStats{ft, fa, vt, va, bytes};
}

TEST(StoreStats, ANewStoreCountsNothingAndGivesTheFileSize) {
  zorbet::test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  auto made = create_store_file(path, CreateOptions{});
  ASSERT_TRUE(made.ok());
  OpenRegistry registry;
  auto shared = registry.register_engine(*file_identity(path), std::move(made).value());
  ASSERT_TRUE(shared.ok());
  auto store = Store::from_engine(*shared, Durability::Buffered, false);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->stats().value(), counts(0, 0, 0, 0, size_of(path)));
}

TEST(StoreStats, StagedPutsReplacementsAndDeletesMoveTheCounts) {
  WriterFile file;
  OwnedWriter w = file.writer();
  const uint64_t bytes = size_of(file.path());
  EXPECT_EQ(file.store().stats().value(), counts(0, 0, 0, 0, bytes));

  // A schema document's frame is not a record.
  {
    EngineWriteGuard g = file.engine().write().value();
    FileEngine& e = *g;
    e.engine_lock.assert_held();
    const uint32_t hidden = create_collection(e, "~zorbet.schema").value();
    const Bytes key = {0xF5, 'd', 'o', 'c', 's'};
    FrameSpec spec;
    spec.collection_id = hidden;
    spec.metadata = ByteSpan(key);
    ASSERT_TRUE(put_frame(e, spec).ok());
  }
  EXPECT_EQ(file.store().stats().value(), counts(0, 0, 0, 0, bytes));

  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "one")).ok());
  EXPECT_EQ(file.store().stats().value(), counts(1, 1, 0, 0, bytes));
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "two")).ok());
  EXPECT_EQ(file.store().stats().value(), counts(2, 1, 0, 0, bytes));
  ASSERT_TRUE(w.delete_key("docs", Key::str("a")).value());
  EXPECT_EQ(file.store().stats().value(), counts(2, 0, 0, 0, bytes));

  // Two calibrated vectors count at once; the planned one only after the
  // commit that calibrates its space.
  ASSERT_TRUE(
      w.put("docs", Key::str("b"),
            Record().vector("emb", vec(1, kEmbDim)).vector("emb", vec(2, kEmbDim)).vector("late", vec(3, kLateDim)))
          .ok());
  EXPECT_EQ(file.store().stats().value(), counts(3, 1, 2, 2, bytes));
  ASSERT_TRUE(w.commit().ok());
  const uint64_t committed = size_of(file.path());
  EXPECT_GT(committed, bytes);
  EXPECT_EQ(file.store().stats().value(), counts(3, 1, 3, 3, committed));
  // Replacing it with two vectors adds two rows and tombstones three.
  ASSERT_TRUE(
      w.put("docs", Key::str("b"), Record().vector("emb", vec(4, kEmbDim)).vector("late", vec(5, kLateDim))).ok());
  EXPECT_EQ(file.store().stats().value(), counts(4, 1, 5, 2, committed));

  // A file removed from under the store: the counts stay, the size is 0.
  ASSERT_EQ(::unlink(file.path().c_str()), 0);
  EXPECT_EQ(file.store().stats().value(), counts(4, 1, 5, 2, 0));
}

// Frames as legacy records: two collections, three frames of which one is
// deleted, and a third collection named as the hidden one holding a frame
// (keyed so that the schema load passes it over).
TEST(StoreStats, ALegacyFrameCatalogCountsAlike) {
  zorbet::test::ScratchDir dir;
  const std::string path = dir.path("legacy.zbs");
  zorbet::test::create_store(path);
  zorbet::test::CommitPlan first = zorbet::test::two_collections();
  first.collections.push_back(zorbet::test::test_collection(3, "~zorbet.schema"));
  const std::vector<Bytes> keys = {Key::str("one").encode(), Key::u64(2).encode(), Key::bytes({3}).encode(),
                                   Bytes{0xF6, 'a'}};
  auto written = zorbet::test::write_legacy_keyed_store(
      path, first, keys, [](uint64_t i) { return i == 3 ? 3u : 1 + static_cast<uint32_t>(i % 2); }, 2);
  ASSERT_TRUE(written.ok()) << written.error().to_string();

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->stats().value(), counts(3, 2, 0, 0, size_of(path)));
}

}  // namespace
}  // namespace zorbet::db
