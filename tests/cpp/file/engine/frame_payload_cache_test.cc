// Frame payload reads through the engine's payload cache: whatever the
// budget, every read gives what was put; the decode count shows which reads
// hit. And readers beside a writer that puts, flushes and commits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/engine/catalog_views.h"
#include "file/engine/frame_ops.h"
#include "support/commit_store.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

// The payload of frame `id`: its size varies, and the bytes say which frame.
Bytes payload_of(uint64_t id) { return test::text_like_payload(id, 200 + (id * 37) % 1500); }

Result<Bytes> read_payload(SharedEngine& shared, uint64_t id) {
  EngineReadGuard guard = shared.read().value();
  return frame_payload(*guard, id);
}

Status flush(SharedEngine& shared) {
  EngineWriteGuard guard = shared.write().value();
  return flush_pending_payloads(*guard);
}

// 12 segments of 50 frames each, committed.
struct ManySegments {
  test::CommitStore store;
  std::vector<uint64_t> ids;

  ManySegments() {
    const uint32_t c = store.collection("c");
    // Each flush in one segment, whatever its length.
    store.e().staging.payload_segment_bytes = UINT64_MAX;
    for (int segment = 0; segment < 12; ++segment) {
      for (int i = 0; i < 50; ++i) {
        const uint64_t id = store.put(c, payload_of(next_frame_id(store.e())));
        ids.push_back(id);
      }
      EXPECT_TRUE(flush(store.shared()).ok());
    }
    EXPECT_TRUE(store.commit().ok());
  }
};

TEST(FramePayloadCache, RandomReadsGiveWhatWasPutWhateverTheBudget) {
  ManySegments s;
  // The budget of the longest segment, and of them all.
  uint64_t longest = 0, all = 0;
  std::map<uint64_t, uint64_t> lengths;
  for (uint64_t id : s.ids) {
    lengths[s.store.e().catalog.tables.frames.get(id)->payload_ref->segment_id] += payload_of(id).size();
  }
  ASSERT_EQ(lengths.size(), 12u);
  for (const auto& [segment, length] : lengths) {
    longest = std::max(longest, length);
    all += length;
  }
  const struct {
    const char* name;
    uint64_t budget;
  } cases[] = {{"nothing", 0}, {"one segment", longest}, {"all", all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine: nothing kept from the flushes.
    s.store.reopen();
    set_payload_cache_budget(s.store.e(), c.budget);
    std::mt19937_64 rng(7);
    const size_t reads = 2000;
    size_t same_segment_as_before = 0;
    uint64_t last_segment = 0;
    for (size_t n = 0; n < reads; ++n) {
      const uint64_t id = s.ids[rng() % s.ids.size()];
      const uint64_t segment = s.store.e().catalog.tables.frames.get(id)->payload_ref->segment_id;
      same_segment_as_before += segment == last_segment;
      last_segment = segment;
      Result<Bytes> got = read_payload(s.store.shared(), id);
      ASSERT_TRUE(got.ok()) << id << ": " << got.error().to_string();
      ASSERT_EQ(*got, payload_of(id)) << id;
    }
    const uint64_t decodes = s.store.e().payload_cache->decodes();
    if (c.budget == 0) {
      EXPECT_EQ(decodes, reads);
    } else if (c.budget == all) {
      EXPECT_EQ(decodes, 12u);
    } else {
      // One segment kept: a read of the segment read just before hits.
      EXPECT_EQ(decodes, reads - same_segment_as_before);
    }
    EXPECT_LE(s.store.e().payload_cache->kept_bytes(), c.budget);
  }
}

// Readers under the shared lock beside a writer that puts, flushes, commits
// and changes the budget: every read of a frame put so far gives its
// payload (staged, just flushed, committed, evicted or not).
TEST(FramePayloadCache, ReadersBesideAWriterSeeWhatWasPut) {
  test::CommitStore store;
  const uint32_t c = store.collection("c");
  set_payload_cache_budget(store.e(), 64 << 10);
  std::atomic<uint64_t> last_put{0};
  std::atomic<bool> done{false};
  const uint64_t first = next_frame_id(store.e());

  std::vector<std::thread> readers;
  std::vector<uint64_t> reads(8, 0);
  std::vector<std::string> failures(8);
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<uint64_t>(r));
      while (!done.load() && failures[r].empty()) {
        const uint64_t upto = last_put.load();
        if (upto < first) {
          std::this_thread::yield();
          continue;
        }
        const uint64_t id = first + rng() % (upto - first + 1);
        Result<Bytes> got = read_payload(store.shared(), id);
        if (!got.ok()) {
          failures[r] = std::to_string(id) + ": " + got.error().to_string();
        } else if (*got != payload_of(id)) {
          failures[r] = std::to_string(id) + ": other bytes";
        }
        ++reads[r];
        // The engine lock lets readers in while a writer waits: leave it
        // free now and then, or the writer may never get it.
        if (reads[r] % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 40; ++i) {
      const uint64_t id = store.put(c, payload_of(next_frame_id(store.e())));
      ASSERT_NE(id, 0u);
      last_put.store(id);
    }
    if (round % 3 == 0) {
      ASSERT_TRUE(flush(store.shared()).ok());
    }
    if (round % 5 == 4) {
      ASSERT_TRUE(store.commit().ok());
    }
    if (round == 15) set_payload_cache_budget(store.e(), 0);
    if (round == 20) set_payload_cache_budget(store.e(), PayloadCache::kDefaultBudget);
  }
  ASSERT_TRUE(store.commit().ok());
  done.store(true);
  for (std::thread& t : readers) t.join();
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(failures[r], "") << "reader " << r;
    EXPECT_GT(reads[r], 0u) << "reader " << r;
  }
}

}  // namespace
}  // namespace zorbet
