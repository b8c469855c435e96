// Compaction under load, the case `make tsan` runs under ThreadSanitizer:
// eight reader threads searching and reading by key, a writer committing
// tagged batches, compactions, and a second process committing tagged
// batches of its own. No commit that returned a generation is lost, and the
// readers never fail.
//
// The writer and the compactions take turns at fixed points, so that the
// test counts rounds, not time: after every fourth committed batch the
// writer waits while one compaction succeeds (a compaction meeting vectors
// the writer staged and has not committed yet fails with read_vector's
// error, which a slow build would otherwise hit at every try). Between
// those windows compactions run freely against the writer's puts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

namespace zorbet::db {
namespace {

using test::CompactFile;
using test::open_in;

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

// The writer's windows: the writer asks for one and waits until the
// compacting thread has served it.
class Windows {
 public:
  enum class Next { Serve, Free, Done };

  // Writer side.
  void open_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const int mine = ++requested_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return served_ >= mine; });
  }
  void writer_done() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // Compacting side: what to do next; waits up to `free_pause` when there
  // is no window to serve.
  Next next(std::chrono::milliseconds free_pause) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, free_pause, [&] { return served_ < requested_ || done_; });
    if (served_ < requested_) return Next::Serve;
    return done_ ? Next::Done : Next::Free;
  }
  void served() {
    std::lock_guard<std::mutex> lock(mu_);
    ++served_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int requested_ = 0;
  int served_ = 0;
  bool done_ = false;
};

bool has(const Error& e, const char* text) { return e.message().find(text) != std::string::npos; }

TEST(CompactThreads, ReadersAWriterCompactionsAndAnotherProcess) {
  constexpr int kWriterBatches = 12;
  constexpr int kBatchesPerWindow = 4;

  // The second process, made first, before anything of this test could
  // start a thread (the worker pool's included; a sanitizer's allocator may
  // not survive a fork in a threaded process): it reads the store's path
  // from the go pipe, commits tagged batches and reports each committed tag.
  int go[2], tags[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(tags), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(tags[0]);
    alarm(300);
    std::string path;
    char byte;
    while (::read(go[0], &byte, 1) == 1 && byte != '\0') path.push_back(byte);
    if (path.empty()) _exit(3);
    OpenRegistry registry;
    std::optional<Store> store = open_in(path, registry);
    for (uint64_t tag = 1; tag <= 20; ++tag) {
      if (store && commit_batch(*store, "child", tag)) {
        if (::write(tags[1], &tag, sizeof tag) != sizeof tag) _exit(2);
      } else {
        store.reset();
        store = open_in(path, registry);
      }
    }
    _exit(0);
  }
  ::close(go[0]);
  ::close(tags[1]);

  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  file.fill(20);

  // The Store the readers and the compactions share; replaced by a fresh
  // open when another writer committed since it was opened.
  std::mutex current_mu;
  Store current = file.open();
  auto current_store = [&] {
    std::lock_guard<std::mutex> lock(current_mu);
    return current;
  };
  auto open_current_anew = [&] {
    Store fresh = file.open();
    std::lock_guard<std::mutex> lock(current_mu);
    current = fresh;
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
          if (hits.ok() || !has(hits.error(), "uncommitted")) ++reader_failures;
        }
        ++reads;
      }
    });
  }
  Windows windows;
  std::set<uint64_t> parent_tags;
  std::thread writer([&] {
    // The writer is another Store of the same engine (the compacting
    // Store's writer slot would refuse the compaction): it opens again
    // when its batch failed (the file was replaced, or another writer
    // committed since it opened). A window follows a committed batch only,
    // so that nothing of the writer's is staged while it lasts.
    Store store = file.open();
    int committed = 0;
    for (uint64_t tag = 1; committed < kWriterBatches && tag <= 20 * kWriterBatches; ++tag) {
      if (!commit_batch(store, "parent", tag)) {
        store = file.open();
        continue;
      }
      parent_tags.insert(tag);
      if (++committed % kBatchesPerWindow == 0) windows.open_and_wait();
    }
    windows.writer_done();
  });
  const std::string go_path = file.path() + std::string(1, '\0');
  EXPECT_EQ(::write(go[1], go_path.data(), go_path.size()), static_cast<ssize_t>(go_path.size()));
  ::close(go[1]);

  // In a window a compaction may only meet another writer's commit (Busy:
  // the file changed since the Store opened, or that writer holds the
  // file's writer slot): it opens anew and tries again. Free compactions
  // may also meet the writer's staged vectors.
  int compactions = 0, served = 0, free_tries = 0, free_staged = 0;
  for (;;) {
    const Windows::Next next = windows.next(std::chrono::milliseconds(2));
    if (next == Windows::Next::Done) break;
    const bool serving = next == Windows::Next::Serve;
    if (!serving && free_tries >= 200) continue;
    free_tries += serving ? 0 : 1;
    for (int attempt = 0;; ++attempt) {
      Result<CompactReport> report = current_store().compact(false);
      if (report.ok()) {
        compactions += report->compacted ? 1 : 0;
        served += serving ? 1 : 0;
        break;
      }
      const Error& e = report.error();
      if (has(e, "changed by another writer")) open_current_anew();
      free_staged += !serving && has(e, "not yet committed") ? 1 : 0;
      if (e.kind() != ErrorKind::Busy && !(!serving && has(e, "not yet committed"))) {
        ADD_FAILURE() << (serving ? "in a window: " : "") << e.to_string();
        break;
      }
      if (!serving) break;
      if (attempt == 2000) {
        ADD_FAILURE() << "no compaction got through in a window: " << e.to_string();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (serving) windows.served();
  }
  writer.join();
  std::set<uint64_t> child_tags;
  uint64_t tag;
  while (::read(tags[0], &tag, sizeof tag) == sizeof tag) child_tags.insert(tag);
  ::close(tags[0]);
  while (reads.load() < 16) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reader_failures.load(), 0);
  EXPECT_EQ(served, kWriterBatches / kBatchesPerWindow);
  RecordProperty("compactions", compactions);
  RecordProperty("free_tries", free_tries);
  RecordProperty("free_tries_meeting_staged_vectors", free_staged);
  EXPECT_GT(compactions, 0);
  EXPECT_EQ(parent_tags.size(), static_cast<size_t>(kWriterBatches));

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
