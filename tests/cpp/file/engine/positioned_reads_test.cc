// Reads through the store descriptor are positioned: interrupted and short
// preads give the same bytes, nothing reads or seeks at the file position,
// and no read waits for the fd mutex (which appends and syncs hold).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "file/engine/engine_currency.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

using test::Call;
using test::Fault;
using test::FaultLayer;

Bytes repeated(const std::string& s, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Three generations of frames (so three footers, registry segments and
// catalog deltas), with and without metadata, one deleted.
void fill(test::CommitStore& store) {
  const uint32_t c = store.collection("c");
  for (int gen = 0; gen < 3; ++gen) {
    for (int i = 0; i < 20; ++i) {
      const std::string tag = std::to_string(gen) + "/" + std::to_string(i);
      const uint64_t id = store.put(c, repeated("payload " + tag + " ", static_cast<size_t>(i * 7)),
                                    i % 3 == 0 ? std::nullopt : std::optional<Bytes>(repeated(tag, 2)));
      if (gen == 1 && i == 5) store.remove(id);
    }
    ASSERT_TRUE(store.commit().ok());
  }
}

TEST(PositionedReads, InterruptedAndShortPreadsGiveTheSameBytesAndNothingSeeks) {
  test::CommitStore store;
  fill(store);
  const std::optional<test::SeenFrames> plain = store.reopened_frames();
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 60u);
  const struct {
    const char* name;
    std::vector<Fault> answers;
  } cases[] = {
      {"EINTR then one byte", {Fault::interrupt(), Fault::limit(1)}},
      {"seven bytes at a time", {Fault::limit(7)}},
      {"every other call interrupted", {Fault::interrupt(), Fault::pass()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultLayer layer;
    layer.cycle(Call::Pread, c.answers);
    // The open (header, footer, catalog chains, registry) and every payload
    // and metadata read of a fresh engine.
    EXPECT_EQ(store.reopened_frames(), plain);
    EXPECT_GT(layer.count(Call::Pread), 0u);
    EXPECT_EQ(layer.count(Call::Read), 0u);
    EXPECT_EQ(layer.count(Call::Lseek), 0u);
  }
}

TEST(PositionedReads, ReadsDoNotWaitForTheFdMutex) {
  test::CommitStore store;
  fill(store);
  // A fresh engine: its registry is not loaded and no payload is kept, so
  // the reads below go through the descriptor.
  store.reopen();
  const std::optional<test::SeenFrames> expected = store.reopened_frames();
  ASSERT_TRUE(expected.has_value());
  std::future<std::pair<test::SeenFrames, bool>> reads;
  {
    MutexLock held(store.e().fd_mutex);
    reads = std::async(std::launch::async, [&store] {
      EngineReadGuard guard = store.shared().read().value();
      Result<EngineCurrency> currency = check_engine_current(*guard);
      const bool current = currency.ok() && *currency == EngineCurrency::Current;
      return std::make_pair(test::seen_frames(store.e()), current);
    });
    // Released on a timeout too, so that a failing read ends the test.
    EXPECT_EQ(reads.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a read waited for the fd mutex";
  }
  const auto [seen, current] = reads.get();
  EXPECT_EQ(seen, *expected);
  EXPECT_TRUE(current);
}

}  // namespace
}  // namespace zorbet
