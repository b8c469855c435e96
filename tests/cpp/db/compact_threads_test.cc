// Compaction under load, the case `make tsan` runs under ThreadSanitizer:
// eight reader threads searching and reading by key, a writer committing
// tagged batches, compactions, and a second process committing tagged
// batches of its own. No commit that returned a generation is lost, and the
// readers never fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/compact.h"
#include "db/compact_fixture.h"
#include "db/search.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/db_store.h"
#include "support/sanitizer.h"

namespace zorbet::db {
namespace {

using test::CompactFile;

std::optional<Store> open_in(const std::string& path, OpenRegistry& registry) {
  auto engine = open_store_file(path, registry);
  if (!engine.ok()) return std::nullopt;
  auto store = Store::from_engine(*engine, Durability::Buffered, true);
  if (!store.ok()) return std::nullopt;
  return std::move(store).value();
}

// A batch of three records under the tag, replacing key 0 of the tag's
// owner (so every batch leaves a tombstone); true once committed.
bool commit_batch(Store& store, const std::string& owner, uint64_t tag) {
  std::optional<OwnedWriter> w = store.try_writer();
  if (!w) return false;
  for (uint64_t i = 0; i < 3; ++i) {
    const Key key =
        i == 0 ? Key::str(owner + " latest") : Key::str(owner + " " + std::to_string(tag) + "/" + std::to_string(i));
    if (!CompactFile::put(*w, key, tag * 10 + i).ok()) return false;
  }
  return w->commit().ok();
}

TEST(CompactThreads, ReadersAWriterCompactionsAndAnotherProcess) {
#if ZORBET_ADDRESS_SANITIZER
  // Eight readers under the sanitizer slow every call so much that the
  // writer's commits keep every compaction behind them (minutes, and none
  // may get through); the thread sanitizer's build runs this test.
  GTEST_SKIP() << "too slow under AddressSanitizer to let a compaction through";
#endif
  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  file.fill(20);
  const bool fork_ok = !ZORBET_ADDRESS_SANITIZER;

  // The second process, made before this test starts threads: it waits for
  // the go byte, commits tagged batches and reports each committed tag.
  int go[2], tags[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(tags), 0);
  pid_t child = -1;
  if (fork_ok) {
    std::fflush(nullptr);
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(tags[0]);
      alarm(120);
      char byte;
      if (::read(go[0], &byte, 1) != 1) _exit(3);
      OpenRegistry registry;
      std::optional<Store> store = open_in(file.path(), registry);
      for (uint64_t tag = 1; tag <= 20; ++tag) {
        if (store && commit_batch(*store, "child", tag)) {
          if (::write(tags[1], &tag, sizeof tag) != sizeof tag) _exit(2);
        } else {
          store.reset();
          store = open_in(file.path(), registry);
        }
      }
      _exit(0);
    }
  }
  ::close(go[0]);
  ::close(tags[1]);

  // The Store the readers and the compactions share; replaced by a fresh
  // open when the other process committed since it was opened.
  std::mutex current_mu;
  Store current = file.open();
  auto current_store = [&] {
    std::lock_guard<std::mutex> lock(current_mu);
    return current;
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> reader_failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        const Store store = current_store();
        Reader reader = store.reader();
        Search s;
        s.text("body", "topic " + std::to_string(r % 7), TextScorer{});
        auto hits = reader.search("docs", s);
        auto got = reader.get("docs", Key::u64(static_cast<uint64_t>(r)));
        auto stats = store.stats();
        if (!hits.ok() || !got.ok() || !stats.ok()) {
          // A search meeting texts staged since the last commit is refused
          // until that commit; nothing else may fail.
          if (hits.ok() || hits.error().message().find("uncommitted") == std::string::npos) ++reader_failures;
        }
        ++reads;
      }
    });
  }
  std::set<uint64_t> parent_tags;
  std::thread writer([&] {
    // The writer is another Store of the same engine (the compacting
    // Store's writer slot would refuse the compaction): it opens again
    // when the file was replaced.
    Store store = file.open();
    for (uint64_t tag = 1; tag <= 20; ++tag) {
      if (commit_batch(store, "parent", tag)) {
        parent_tags.insert(tag);
      } else {
        store = file.open();
      }
    }
  });
  if (fork_ok) {
    ASSERT_EQ(::write(go[1], "g", 1), 1);
  }
  ::close(go[1]);

  int compactions = 0;
  for (int round = 0; round < 200 && compactions < 4; ++round) {
    Result<CompactReport> report = current_store().compact(false);
    if (report.ok()) {
      compactions += report->compacted ? 1 : 0;
    } else if (report.error().kind() == ErrorKind::Busy ||
               report.error().message().find("not yet committed") != std::string::npos) {
      // Another writer committed since the Store was opened, or the writer's
      // refused commit left vectors staged in this engine: open anew.
      if (report.error().kind() != ErrorKind::Busy ||
          report.error().message().find("changed by another writer") != std::string::npos) {
        Store fresh = file.open();
        std::lock_guard<std::mutex> lock(current_mu);
        current = fresh;
      }
    } else {
      ADD_FAILURE() << report.error().to_string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  std::set<uint64_t> child_tags;
  uint64_t tag;
  while (::read(tags[0], &tag, sizeof tag) == sizeof tag) child_tags.insert(tag);
  ::close(tags[0]);
  if (fork_ok) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  while (reads.load() < 16) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(reader_failures.load(), 0);
  EXPECT_GT(compactions, 0);
  EXPECT_FALSE(parent_tags.empty());

  OpenRegistry fresh;
  std::optional<Store> check = open_in(file.path(), fresh);
  ASSERT_TRUE(check.has_value());
  Reader reader = check->reader();
  for (const auto& [owner, committed] :
       {std::make_pair(std::string("parent"), parent_tags), std::make_pair(std::string("child"), child_tags)}) {
    for (uint64_t t : committed) {
      for (uint64_t i = 1; i < 3; ++i) {
        auto got = reader.get("docs", Key::str(owner + " " + std::to_string(t) + "/" + std::to_string(i)));
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->has_value()) << owner << " tag " << t << " record " << i << " lost";
      }
    }
  }
}

}  // namespace
}  // namespace zorbet::db
