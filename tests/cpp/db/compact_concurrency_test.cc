// Compaction beside other writers of the file: another description of this
// process (a private registry), another process, another store sharing the
// work file's stem, and children forked while the parent commits and
// searches. A commit made meanwhile waits or fails, and is never lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/compact.h"
#include "db/compact_fixture.h"
#include "db/compact_work_file.h"
#include "db/search.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/db_store.h"
#include "support/sanitizer.h"
#include "support/store_fixture.h"

namespace zorbet::db {
namespace {

using test::CompactFile;
using test::exists;
using test::open_in;

std::string text_of(uint64_t seed) {
  return "record " + std::to_string(seed) + " about topic " + std::to_string(seed % 7);
}

// Replaces key `seed % keys` with the record of `seed` and commits; false
// on any error (the writer's staging then dies with its Store).
bool replace_and_commit(Store& store, uint64_t seed, uint64_t keys) {
  std::optional<OwnedWriter> w = store.try_writer();
  if (!w) return false;
  if (!CompactFile::put(*w, Key::u64(seed % keys), seed).ok()) return false;
  return w->commit().ok();
}

// Compacts until it succeeds, reopening when another writer committed since
// the Store was opened and retrying when the writer slot or the work file
// is busy.
Result<CompactReport> compact_until_done(CompactFile& file) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Result<CompactReport> report = file.store().compact(false);
    if (report.ok() || report.error().kind() != ErrorKind::Busy) return report;
    if (report.error().message().find("changed by another writer") != std::string::npos) file.reopen();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Error::other("compaction never got through");
}

// What the last successful commit of each key wrote must be there.
void expect_texts(Store& store, const std::map<uint64_t, uint64_t>& last) {
  Reader reader = store.reader();
  for (const auto& [key, seed] : last) {
    auto got = reader.get("docs", Key::u64(key));
    ASSERT_TRUE(got.ok() && got->has_value()) << key;
    EXPECT_EQ((*got)->text, text_of(seed)) << "key " << key;
  }
}

TEST(CompactConcurrency, CommitsOfAnotherDescriptionAreNeverLost) {
  constexpr uint64_t kKeys = 20;
  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  file.fill(kKeys);
  std::map<uint64_t, uint64_t> last;
  for (uint64_t k = 0; k < kKeys; ++k) last[k] = k;
  std::atomic<bool> done{false};
  std::thread other([&] {
    OpenRegistry registry;
    std::optional<Store> store = open_in(file.path(), registry);
    for (uint64_t seed = 100; seed < 260; ++seed) {
      if (store && replace_and_commit(*store, seed, kKeys)) {
        last[seed % kKeys] = seed;
      } else {
        store.reset();
        store = open_in(file.path(), registry);
      }
    }
    done.store(true);
  });
  int compactions = 0;
  while (!done.load()) {
    Result<CompactReport> report = compact_until_done(file);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    compactions += report->compacted ? 1 : 0;
  }
  other.join();
  EXPECT_GT(compactions, 0);
  OpenRegistry fresh;
  std::optional<Store> check = open_in(file.path(), fresh);
  ASSERT_TRUE(check.has_value());
  expect_texts(*check, last);
}

// Another process commits while this one compacts; an open here after its
// commits (through the registry that holds the stale engine) sees them.
TEST(CompactConcurrency, CommitsOfAnotherProcessAreNeverLost) {
#if ZORBET_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
  constexpr uint64_t kKeys = 10;
  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  file.fill(kKeys);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    alarm(60);
    OpenRegistry registry;
    std::optional<Store> store = open_in(file.path(), registry);
    for (uint64_t seed = 100; seed < 200; ++seed) {
      if (store && replace_and_commit(*store, seed, kKeys)) {
        const uint64_t line[1] = {seed};
        if (::write(fds[1], line, sizeof line) != sizeof line) _exit(2);
      } else {
        store.reset();
        store = open_in(file.path(), registry);
      }
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::atomic<bool> child_done{false};
  std::map<uint64_t, uint64_t> last;
  for (uint64_t k = 0; k < kKeys; ++k) last[k] = k;
  std::thread reader([&] {
    uint64_t seed;
    while (::read(fds[0], &seed, sizeof seed) == sizeof seed) last[seed % kKeys] = seed;
    child_done.store(true);
  });
  int compactions = 0;
  while (!child_done.load()) {
    Result<CompactReport> report = compact_until_done(file);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    compactions += report->compacted ? 1 : 0;
  }
  reader.join();
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(compactions, 0);
  Store check = file.open();
  expect_texts(check, last);
}

// Two stores whose names share a stem ("a.zbs", "a.db") share the work
// path; compacting both at once, round after round, each keeps its own
// content.
TEST(CompactConcurrency, StoresSharingAStemKeepTheirOwnContent) {
  CompactFile zbs("a.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  zbs.declare();
  zbs.fill(8, 0);
  // The second store in the same directory.
  const std::string db_path = zbs.dir_path("a.db");
  zorbet::test::create_store(db_path, zorbet::test::buffered_create());
  OpenRegistry registry;
  std::optional<Store> db = open_in(db_path, registry);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->collection("docs", test::docs_schema()).ok());
  {
    std::optional<OwnedWriter> w = db->try_writer();
    for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(CompactFile::put(*w, Key::u64(i), 1000 + i).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  std::map<uint64_t, uint64_t> zbs_last, db_last;
  for (uint64_t i = 0; i < 8; ++i) {
    zbs_last[i] = i;
    db_last[i] = 1000 + i;
  }
  // Both compacting threads count their waits.
  std::atomic<int> busy{0};
  for (uint64_t round = 0; round < 20; ++round) {
    ASSERT_TRUE(replace_and_commit(zbs.store(), 100 + round, 8));
    zbs_last[(100 + round) % 8] = 100 + round;
    ASSERT_TRUE(replace_and_commit(*db, 2000 + round, 8));
    db_last[(2000 + round) % 8] = 2000 + round;
    std::atomic<int> ready{0};
    auto run = [&](const Store& store) -> bool {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int attempt = 0; attempt < 1000; ++attempt) {
        Result<CompactReport> report = store.compact(false);
        if (report.ok()) return report->compacted;
        if (report.error().message() != "compact: another compaction is using the work file") {
          ADD_FAILURE() << report.error().to_string();
          return false;
        }
        busy.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return false;
    };
    bool zbs_done = false;
    std::thread t([&] { zbs_done = run(zbs.store()); });
    const bool db_done = run(*db);
    t.join();
    EXPECT_TRUE(zbs_done);
    EXPECT_TRUE(db_done);
  }
  EXPECT_FALSE(exists(compaction_work_path(db_path)));
  expect_texts(zbs.store(), zbs_last);
  expect_texts(*db, db_last);
  OpenRegistry fresh;
  std::optional<Store> zbs_again = open_in(zbs.path(), fresh);
  std::optional<Store> db_again = open_in(db_path, fresh);
  ASSERT_TRUE(zbs_again && db_again);
  expect_texts(*zbs_again, zbs_last);
  expect_texts(*db_again, db_last);
  RecordProperty("work_file_busy", busy.load());
}

// Children forked while a parent thread commits and searches: every
// inherited handle gives the fork refusal, and a fresh open in the child
// searches, commits and compacts. A child that hangs for 10 s fails.
TEST(CompactConcurrency, ForkedChildrenOpenAnewAndCompact) {
#if ZORBET_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
#if ZORBET_THREAD_SANITIZER
  // Its runtime keeps its own locks and its symbolizer's pipes across
  // fork(): children forked while parent threads run may hang in it.
  GTEST_SKIP() << "the thread sanitizer's runtime is not fork-safe in a threaded process";
#endif
  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  file.fill(30);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0}, searches{0};
  std::thread committer([&] {
    OpenRegistry registry;
    std::optional<Store> store = open_in(file.path(), registry);
    for (uint64_t seed = 100; !stop.load(); ++seed) {
      if (store && replace_and_commit(*store, seed, 30)) {
        ++commits;
        // Paced, so that a child's open and commit fit between two.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        store.reset();
        store = open_in(file.path(), registry);
      }
    }
  });
  std::thread searcher([&] {
    Reader reader = file.store().reader();
    while (!stop.load()) {
      Search s;
      s.text("body", "topic 3", TextScorer{});
      if (reader.search("docs", s).ok()) ++searches;
    }
  });
  while (commits.load() < 3 || searches.load() < 3) std::this_thread::yield();

  constexpr const char* kInherited = "store handle was inherited across fork; open the store again in this process";
  enum : int { kInheritedServed = 1, kOpenFailed = 2, kSearchFailed = 4, kCommitFailed = 8, kCompactFailed = 16 };
  for (int round = 0; round < 50; ++round) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed: " << errno;
      break;
    }
    if (child == 0) {
      // The watchdog is for hangs: a child on a loaded two-core runner can
      // take several seconds for its open, commit and compaction.
      alarm(30);
      int failed = 0;
      auto inherited_compact = file.store().compact(false);
      auto found = file.store().reader().search("docs", Search().text("body", "topic", TextScorer{}));
      auto stats = file.store().stats();
      std::optional<OwnedWriter> inherited = file.store().try_writer();
      Status put = inherited ? CompactFile::put(*inherited, Key::u64(1), 1) : Status(Error::other("no writer"));
      int which = 0;
      for (const Error* e :
           {inherited_compact.ok() ? nullptr : &inherited_compact.error(), found.ok() ? nullptr : &found.error(),
            stats.ok() ? nullptr : &stats.error(), put.ok() ? nullptr : &put.error()}) {
        if (e == nullptr || e->message() != kInherited) {
          failed |= kInheritedServed;
          std::fprintf(stderr, "inherited call %d: %s\n", which, e == nullptr ? "served" : e->to_string().c_str());
        }
        ++which;
      }
      inherited.reset();
      // The parent goes on committing: a commit or compaction that meets
      // one of its commits is refused and tried again on a fresh open.
      OpenRegistry registry;
      std::optional<Store> fresh = open_in(file.path(), registry);
      if (!fresh) _exit(failed | kOpenFailed);
      auto hits = fresh->reader().search("docs", Search().text("body", "topic", TextScorer{}));
      if (!hits.ok() || hits->empty()) failed |= kSearchFailed;
      bool committed = false;
      for (int attempt = 0; attempt < 200 && !committed; ++attempt) {
        committed = replace_and_commit(*fresh, 5000 + static_cast<uint64_t>(round), 30);
        if (!committed) {
          fresh.reset();
          fresh = open_in(file.path(), registry);
          if (!fresh) _exit(failed | kOpenFailed);
        }
      }
      if (!committed) failed |= kCommitFailed;
      bool compacted = false;
      for (int attempt = 0; attempt < 200 && !compacted; ++attempt) {
        auto report = fresh->compact(false);
        compacted = report.ok();
        if (!compacted) {
          fresh.reset();
          fresh = open_in(file.path(), registry);
          if (!fresh) _exit(failed | kOpenFailed);
        }
      }
      if (!compacted) failed |= kCompactFailed;
      _exit(failed);
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "round " << round << ": the child hung";
      continue;
    }
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "round " << round << ": the child ended by signal " << WTERMSIG(status);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round
                                      << ": failed checks (bits: 1 inherited, 2 open, 4 search, 8 commit, 16 compact)";
  }
  stop.store(true);
  committer.join();
  searcher.join();
}

}  // namespace
}  // namespace zorbet::db
