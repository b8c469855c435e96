// The commit of one engine: what a commit writes, what a reopen shows, and
// what the engine keeps in memory afterwards.
#include "file/engine/commit.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "file/engine/commit/commit_hooks.h"
#include "file/engine/registration.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

using test::Call;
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
  // The owner check's process id is the one question asked.
  std::vector<test::CallRecord> calls;
  for (const test::CallRecord& r : layer.log()) {
    if (r.call != test::Call::Getpid) calls.push_back(r);
  }
  EXPECT_TRUE(calls.empty()) << calls.size() << " calls, the first " << test::call_name(calls[0].call);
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

// Syncs of one commit, by mode and by what it writes: the final sync is
// always the file then its directory; SyncAll and FullSync add one after the
// Payload and one after the Metadata segment; Buffered adds none (the open
// checks what a power cut could have left unsynced).
TEST(Commit, SyncsPerCommitByMode) {
  struct Case {
    Durability mode;
    bool frame;     // a staged frame (a Payload segment)
    bool metadata;  // with metadata (a Metadata segment)
    uint64_t file_syncs;
  };
  const Case cases[] = {
      {Durability::Buffered, false, false, 1}, {Durability::Buffered, true, false, 1},
      {Durability::Buffered, true, true, 1},   {Durability::SyncAll, false, false, 1},
      {Durability::SyncAll, true, false, 2},   {Durability::SyncAll, true, true, 3},
      {Durability::FullSync, true, false, 2},  {Durability::FullSync, true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(durability_name(c.mode)) + (c.frame ? " frame" : "") + (c.metadata ? " metadata" : ""));
    CommitStore store(c.mode);
    const uint32_t coll = store.collection("a");
    if (c.frame) store.put(coll, bytes_of("payload"), c.metadata ? std::optional<Bytes>(bytes_of("m")) : std::nullopt);
    FaultLayer layer;
    auto result = store.commit();
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_TRUE(result->committed);
    EXPECT_EQ(layer.count(Call::Fsync), c.file_syncs);
    EXPECT_EQ(layer.count(Call::FsyncDir), 1u);
    // The file's last sync comes before the directory's.
    auto syncs = layer.log(test::kSyncCalls);
    ASSERT_GE(syncs.size(), 2u);
    EXPECT_EQ(syncs[syncs.size() - 2].call, Call::Fsync);
    EXPECT_EQ(syncs.back().call, Call::FsyncDir);
  }
}

// Staging between the writing half and the refresh (the database layer
// releases the engine lock for the sync) stays staged: the refresh drops
// only what the writing half wrote, and the next commit writes the rest.
TEST(Commit, StagingDuringTheSyncWindowSurvivesTheRefreshAndAReopen) {
  CommitStore store;
  const uint32_t coll = store.collection("a");
  const uint64_t first = store.put(coll, bytes_of("first"));
  CommitReport report;
  auto outcome = store.e().commit(report);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_TRUE(outcome->committed);
  EXPECT_FALSE(store.e().staging.dirty);

  const uint64_t window = store.put(coll, bytes_of("window"), bytes_of("w"));
  ASSERT_TRUE(group_sync(store.e()).ok());
  auto refreshed = refresh_after_commit(store.e(), std::move(*outcome), report);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_TRUE(store.e().staging.dirty);
  EXPECT_EQ(store.e().staging.dirty_frame_ids, (DirtyIds64{window}));
  // The committed caches show the first frame only.
  EXPECT_EQ(store.e().caches.collection_filters[coll].frame_ids, (std::vector<uint64_t>{first}));

  auto next = store.commit();
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_TRUE(next->committed);
  EXPECT_EQ(store.e().caches.collection_filters[coll].frame_ids, (std::vector<uint64_t>{first, window}));
  auto seen = store.reopened_frames();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_EQ(seen->at(window).payload, bytes_of("window"));
  EXPECT_EQ(seen->at(window).metadata, bytes_of("w"));
}

// A second commit of the engine while an outcome is neither refreshed nor
// abandoned (a nested call: the writer slot hold would let it through) is
// refused before any system call, and the frames it would have written stay
// staged.
TEST(Commit, CommitBeforeTheRefreshIsRefusedAndWritesNothing) {
  CommitStore store;
  const uint32_t coll = store.collection("a");
  store.put(coll, bytes_of("first"));
  CommitReport report;
  auto outcome = store.e().commit(report);
  ASSERT_TRUE(outcome.ok() && outcome->committed);
  const uint64_t second = store.put(coll, bytes_of("second"));
  {
    FaultLayer layer;
    CommitReport nested_report;
    auto nested = store.e().commit(nested_report);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(nested.error().message(), "commit: the previous commit of this store is not refreshed yet");
    EXPECT_TRUE(layer.log().empty());
  }
  ASSERT_TRUE(group_sync(store.e()).ok());
  ASSERT_TRUE(refresh_after_commit(store.e(), std::move(*outcome), report).ok());
  EXPECT_TRUE(test::writer_byte_free(store.path()));
  auto after = store.commit();
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  auto seen = store.reopened_frames();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->count(second), 1u);
}

// Two threads stage and commit on one shared engine at once. Every writing
// half must start after the previous commit's refresh: the batch hook, which
// runs inside the writing half, checks that the engine's current footer is
// the generation its header names (a writing half in between would have
// moved the header on alone). Every frame lands once, generations are
// consecutive.
TEST(Commit, CommitsOfOneEngineFromTwoThreadsAreSerialised) {
  CommitStore store;
  const uint32_t coll = store.collection("a");
  ASSERT_TRUE(store.commit().ok());
  std::atomic<int> overlaps{0};
  std::atomic<int> writing_halves{0};
  CommitHooks hooks;
  hooks.flush_pending_batches = [&](FileEngine& engine, CommitReport&) -> Status {
    if (engine.io.footer.body.generation != engine.io.header.generation) ++overlaps;
    ++writing_halves;
    return ok_status();
  };
  ScopedCommitHooks scoped(hooks);
  const uint64_t start = store.e().generation();
  constexpr int kRounds = 25;
  std::vector<uint64_t> generations[2];
  std::vector<uint64_t> ids[2];
  auto run = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      ids[t].push_back(store.put(coll, bytes_of("t" + std::to_string(t) + "-" + std::to_string(i))));
      auto result = store.commit();
      ASSERT_TRUE(result.ok()) << result.error().to_string();
      if (result->committed) generations[t].push_back(result->generation);
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  std::set<uint64_t> all(generations[0].begin(), generations[0].end());
  all.insert(generations[1].begin(), generations[1].end());
  EXPECT_EQ(all.size(), generations[0].size() + generations[1].size());
  EXPECT_EQ(static_cast<int>(all.size()), writing_halves.load());
  EXPECT_EQ(*all.rbegin(), start + all.size());
  EXPECT_EQ(store.e().generation(), start + all.size());
  auto seen = store.reopened_frames();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->size(), 2u * kRounds);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(seen->count(ids[t][i]), 1u);
      EXPECT_EQ(seen->at(ids[t][i]).payload, bytes_of("t" + std::to_string(t) + "-" + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace zorbet
