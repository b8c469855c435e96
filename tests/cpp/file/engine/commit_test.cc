// The commit of one engine: what a commit writes, what a reopen shows, and
// what the engine keeps in memory afterwards.
#include "file/engine/commit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

using test::CommitStore;
using test::FaultLayer;
using test::SeenFrame;
using test::SeenFrames;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Commit, NothingStagedIsUnchangedWithoutAnySystemCall) {
  CommitStore store;
  const uint64_t generation = store.e().generation();
  FaultLayer layer;
  auto result = store.commit();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_FALSE(result->committed);
  EXPECT_EQ(result->generation, generation);
  EXPECT_TRUE(layer.log().empty()) << layer.log().size() << " calls, the first "
                                   << test::call_name(layer.log()[0].call);
}

TEST(Commit, StagedFramesReachTheFileAndAReopenShowsThem) {
  CommitStore store;
  const uint32_t a = store.collection("a");
  const uint32_t b = store.collection("b");
  const uint64_t f1 = store.put(a, bytes_of("one"), bytes_of("key-1"), 1000);
  const uint64_t f2 = store.put(a, bytes_of("two"), std::nullopt, 1000);
  const uint64_t f3 = store.put(b, bytes_of("three"), bytes_of("key-3"), 900);
  const uint64_t start = store.e().generation();
  auto first = store.commit();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(first->committed);
  EXPECT_EQ(first->generation, start + 1);
  EXPECT_EQ(store.e().generation(), start + 1);
  EXPECT_FALSE(store.e().staging.dirty);

  store.remove(f2);
  const uint64_t f4 = store.put(b, bytes_of("four"), bytes_of("key-4"), 1100);
  auto second = store.commit();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->generation, start + 2);

  // The engine's own caches follow the commit.
  EXPECT_EQ(store.e().caches.collection_filters[a].frame_ids, (std::vector<uint64_t>{f1}));
  EXPECT_EQ(store.e().caches.collection_filters[b].frame_ids, (std::vector<uint64_t>{f3, f4}));
  std::vector<uint64_t> by_time;
  for (const TimeIndexEntry& t : store.e().caches.time_index) by_time.push_back(t.frame_id);
  EXPECT_EQ(by_time, (std::vector<uint64_t>{f3, f1, f4}));

  const SeenFrames expected = {
      {f1, SeenFrame{a, FrameStatus::Active, bytes_of("one"), bytes_of("key-1")}},
      {f2, SeenFrame{a, FrameStatus::Deleted, bytes_of("two"), std::nullopt}},
      {f3, SeenFrame{b, FrameStatus::Active, bytes_of("three"), bytes_of("key-3")}},
      {f4, SeenFrame{b, FrameStatus::Active, bytes_of("four"), bytes_of("key-4")}},
  };
  EXPECT_EQ(test::seen_frames(store.e()), expected);
  uint64_t reopened_generation = 0;
  EXPECT_EQ(store.reopened_frames(&reopened_generation), expected);
  EXPECT_EQ(reopened_generation, start + 2);

  // Header and coordination words name the new footer.
  Bytes file = test::read_file(store.path());
  EXPECT_EQ(load_le64(file.data() + kHeaderGenerationOffset), start + 2);
  EXPECT_EQ(load_le64(file.data() + kCoordinationGenerationOffset), start + 2);
  EXPECT_EQ(load_le64(file.data() + kHeaderFooterOffsetOffset), store.e().io.header.footer_offset);
  EXPECT_EQ(load_le64(file.data() + kCoordinationFooterOffsetOffset), store.e().io.header.footer_offset);
}

}  // namespace
}  // namespace zorbet
