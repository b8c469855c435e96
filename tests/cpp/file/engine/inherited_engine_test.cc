// An engine inherited across fork() refuses every call before any lock: a
// parent thread may have held that lock at the fork, and nobody releases it
// in the child. The open registry's mutex is never inherited held, and the
// worker pool is not the child's: a fresh open there searches serially.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "support/fault_layer.h"
#include "support/sanitizer.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

constexpr const char* kInherited = "store handle was inherited across fork; open the store again in this process";

Result<std::vector<VectorHit>> search(SharedEngine& shared, uint32_t space, const std::vector<float>& q,
                                      VectorSearchTrace* trace) {
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
  VectorQuery query;
  query.embedding_space_id = space;
  query.query = q;
  query.k = 10;
  VectorSearchOptions options;
  options.trace = trace;
  return vector_search(*guard, query, options);
}

// A committed store of 600 vectors in one cosine space, opened through the
// process's registry.
struct SearchFile {
  test::SearchStore built;
  uint32_t space = 0;
  std::vector<float> query;
  std::shared_ptr<SharedEngine> shared;

  SearchFile() {
    const auto rows = test::spread_length_vectors(7, 600);
    query = test::spread_length_vectors(8, 1)[0];
    const uint32_t c = built.collection("a");
    space = built.space("cos", built.qam_codec(rows, true), Metric::Cosine);
    for (const auto& row : rows) built.put(space, c, row);
    built.commit();
    built.close();
    auto opened = open_store_file(built.path());
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (opened.ok()) shared = *opened;
  }
};

Status refused_status(const Status& s) {
  if (s.ok()) return Error::other("not refused");
  if (s.error().kind() != ErrorKind::Unsupported || s.error().message() != kInherited) return s;
  return ok_status();
}
template <class T>
Status refused(const Result<T>& r) {
  return refused_status(r.ok() ? ok_status() : Status(r.error()));
}

// Every entry point that takes a lock of the engine, in a process that is
// not the engine's (played by the fault layer's getpid): refused, at once.
TEST(InheritedEngine, EveryLockingEntryRefusesInAnotherProcess) {
  SearchFile f;
  ASSERT_TRUE(f.shared);
  SharedEngine& shared = *f.shared;
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"read guard", [&] { return refused(shared.read()); }},
      {"write guard", [&] { return refused(shared.write()); }},
      {"owner check", [&] { return refused_status(shared.check_owner()); }},
      {"commit", [&] { return refused(commit_with_group_sync(shared)); }},
      {"search through a read guard", [&] { return refused(search(shared, f.space, f.query, nullptr)); }},
  };
  // Each lock held by another thread of the parent: a call that took it
  // would never return.
  WriterLock engine_held(shared.engine().engine_lock);
  MutexLock commit_held(shared.engine().commit_mutex);
  test::FaultLayer layer;
  layer.always(test::Call::Getpid, test::Fault::returns(::getpid() + 1));
  for (const Case& c : cases) {
    const Status s = c.run();
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().to_string();
  }
  int made = 0;
  std::shared_ptr<int> got = shared.attachment<int>([&] {
    ++made;
    return std::make_shared<int>(1);
  });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(made, 0);
}

// Real forks while parent threads hold the engine's write lock, search on
// the worker pool and open the file through the registry: the child's
// guards and commit refuse at once, and a fresh open there gives the
// parent's hits without the pool. A child that hangs is killed and fails.
TEST(InheritedEngine, ForkedChildrenRefuseTheInheritedEngineAndOpenAnew) {
#if ZORBET_ADDRESS_SANITIZER
  // The sanitizer's own allocator keeps its locks across fork() (clang 14's
  // runtime has no fork handlers), so a child's first allocation can wait
  // forever on a lock a parent thread held: a hang that is not ours.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
  SearchFile f;
  ASSERT_TRUE(f.shared);
  VectorSearchTrace parent_trace;
  auto want = search(*f.shared, f.space, f.query, &parent_trace);
  ASSERT_TRUE(want.ok()) << want.error().to_string();
  ASSERT_EQ(want->size(), 10u);
  ASSERT_TRUE(parent_trace.pooled);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0}, searches{0}, opens{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) {
      {
        EngineWriteGuard held = f.shared->write().value();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ++writes;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (search(*f.shared, f.space, f.query, nullptr).ok()) ++searches;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      if (open_store_file(f.built.path()).ok()) ++opens;
    }
  });
  while (writes.load() < 5 || searches.load() < 5 || opens.load() < 5) std::this_thread::yield();

  enum : int { kReadNotRefused = 1, kWriteNotRefused = 2, kCommitNotRefused = 4, kOpenFailed = 8, kHitsDiffer = 16 };
  for (int round = 0; round < 50; ++round) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);  // the watchdog: a hang ends the child by a signal
      int failed = 0;
      if (!refused(f.shared->read()).ok()) failed |= kReadNotRefused;
      if (!refused(f.shared->write()).ok()) failed |= kWriteNotRefused;
      if (!refused(commit_with_group_sync(*f.shared)).ok()) failed |= kCommitNotRefused;
      auto fresh = open_store_file(f.built.path());
      if (!fresh.ok() || fresh->get() == f.shared.get()) {
        failed |= kOpenFailed;
      } else {
        VectorSearchTrace trace;
        auto hits = search(**fresh, f.space, f.query, &trace);
        if (!hits.ok() || *hits != *want || trace.pooled) failed |= kHitsDiffer;
      }
      _exit(failed);
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "round " << round << ": the child hung";
      continue;
    }
    ASSERT_EQ(done, child);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "round " << round << ": the child ended by signal " << WTERMSIG(status) << " (a hang)";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": failed checks (bits: 1 read, 2 write, 4 commit, "
                                      << "8 open, 16 hits)";
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace zorbet
