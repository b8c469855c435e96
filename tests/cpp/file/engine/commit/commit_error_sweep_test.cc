// Every system call of a commit, failed in each way it can fail: an error
// (EIO, and ENOSPC for writes), a short transfer followed by an error, and an
// interruption (EINTR), which must be retried to success. After each failed
// commit the writer slot byte is free as another open file description sees
// it, and either
//   - the engine is not poisoned: with the fault gone, the next commit of the
//     same engine succeeds and a reopen shows every staged record once, or
//   - it is poisoned (or its sync latch failed): it refuses to commit again,
//     and a reopen shows the previous generation or the whole new one.
//
// The commit is a script commit of a store made by real commits
// (real_commits.h), staged before the fault layer counts. ctest sweeps one
// script commit in two modes; ZORBET_COMMIT_SWEEP=full every script commit
// in every mode.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "file/engine/commit.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "support/fault_layer.h"
#include "support/real_commits.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::Call;
using test::CallRecord;
using test::Fault;
using test::FaultLayer;
using test::GenerationModel;
using test::OpenedCheck;
using test::RealCommitStore;
using test::ScratchDir;

bool full_sweep() {
  const char* mode = std::getenv("ZORBET_COMMIT_SWEEP");
  return mode != nullptr && std::string(mode) == "full";
}

// Whether byte 192 can be locked through a new open file description.
bool writer_byte_free(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 192;
  lk.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
  ::close(fd);  // ends the lock
  return free;
}

struct Injection {
  std::string name;
  std::vector<Fault> answers;  // from the call on, in turn
  bool must_succeed = false;   // an interruption that is retried
};

std::vector<Injection> injections_for(const CallRecord& call) {
  const bool transfer = test::kTransferCalls.contains(call.call);
  const bool write = test::kWriteCalls.contains(call.call);
  std::vector<Injection> out = {{"EIO", {Fault::fail(EIO)}, false}};
  if (write) out.push_back({"ENOSPC", {Fault::fail(ENOSPC)}, false});
  if (transfer && call.size >= 2) {
    out.push_back({"short then EIO", {Fault::limit(call.size / 2), Fault::fail(EIO)}, false});
  }
  // Interrupted transfers and syncs are retried; other calls may give up.
  const bool retried = transfer || test::kSyncCalls.contains(call.call);
  out.push_back({"EINTR", {Fault::interrupt()}, retried});
  return out;
}

// The store before the swept commit, the model after it, and the calls the
// commit makes when nothing fails.
struct SweptCommit {
  ScratchDir dir{"/dev/shm"};
  RealCommitStore store;
  Bytes pristine;
  uint64_t c = 0;
  Durability mode = Durability::FullSync;
  std::vector<CallRecord> calls;
};

std::unique_ptr<test::StagedCommit> open_and_stage(const SweptCommit& s, GenerationModel& into) {
  auto staged = test::stage_script_commit(s.store.path(), s.c, s.mode, into);
  EXPECT_TRUE(staged.ok()) << staged.error().to_string();
  if (!staged.ok()) return nullptr;
  return std::move(staged).value();
}

void prepare(SweptCommit& s, uint64_t c, Durability mode) {
  s.c = c;
  s.mode = mode;
  s.store.build(s.dir.path("s.zbs"), c - 1, mode);
  if (::testing::Test::HasFatalFailure()) return;
  s.pristine = test::read_file(s.store.path());
  GenerationModel next = s.store.model(s.store.newest());
  {
    auto staged = open_and_stage(s, next);
    ASSERT_NE(staged, nullptr);
    FaultLayer layer;
    auto done = test::commit_durably(staged->e());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    s.calls = layer.log();
  }
  s.store.add_model(std::move(next));
  test::write_file(s.store.path(), s.pristine);
}

TEST(CommitErrorSweep, EveryCallFailedEveryWayLeavesARetryOrAWholeGeneration) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  const bool full = full_sweep();
  std::vector<Durability> modes = {Durability::Buffered, Durability::FullSync};
  std::vector<uint64_t> commits = {2};
  if (full) {
    modes = {Durability::Buffered, Durability::SyncAll, Durability::FullSync};
    commits = {1, 2, 3, 4, 5, 6};
  }
  for (Durability mode : modes) {
    for (uint64_t c : commits) {
      SCOPED_TRACE(std::string(durability_name(mode)) + ", commit " + std::to_string(c));
      SweptCommit s;
      prepare(s, c, mode);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      const uint64_t old_gen = c;
      std::map<std::string, size_t> outcomes;
      std::map<Call, uint64_t> seen_of_kind;
      for (size_t i = 0; i < s.calls.size(); ++i) {
        const CallRecord& call = s.calls[i];
        const uint64_t nth = seen_of_kind[call.call]++;
        for (const Injection& inj : injections_for(call)) {
          const std::string what = inj.name + " at call " + std::to_string(i) + " (" + test::call_name(call.call) +
                                   " " + std::to_string(nth) + ")";
          test::write_file(s.store.path(), s.pristine);
          GenerationModel next = s.store.model(old_gen);
          auto staged = open_and_stage(s, next);
          ASSERT_NE(staged, nullptr) << what;
          Result<uint64_t> first = Error::other("not run");
          {
            FaultLayer layer;
            layer.script(call.call, inj.answers, nth);
            first = test::commit_durably(staged->e());
          }
          if (inj.must_succeed) {
            EXPECT_TRUE(first.ok()) << what << ": " << first.error().to_string();
          }
          std::string outcome;
          if (first.ok()) {
            outcome = "succeeded";
          } else {
            EXPECT_FALSE(first.error().is_bug()) << what << ": " << first.error().to_string();
            EXPECT_TRUE(writer_byte_free(s.store.path())) << what << ": byte 192 still held after the failure";
            FileEngine& e = staged->e();
            if (e.commit_poison.poisoned() || e.sync_latch.failed()) {
              outcome = "poisoned";
              EXPECT_FALSE(test::commit_durably(e).ok()) << what << ": a poisoned engine committed";
            } else {
              outcome = "retried";
              auto again = test::commit_durably(e);
              EXPECT_TRUE(again.ok()) << what << ": the retry failed: " << again.error().to_string();
            }
          }
          staged.reset();
          const OpenedCheck o = test::open_and_check(s.store, s.store.path());
          EXPECT_EQ(o.mismatch, "") << what << " (" << outcome << ")";
          if (outcome == "poisoned") {
            EXPECT_TRUE(o.generation == old_gen || o.generation == old_gen + 1)
                << what << ": opened " << o.generation << " " << o.error.to_string();
          } else {
            EXPECT_EQ(o.generation, old_gen + 1) << what << " (" << outcome << "): " << o.error.to_string();
          }
          ++outcomes[outcome];
        }
      }
      std::cout << "[ errors   ] " << durability_name(mode) << ", commit " << c << ": " << s.calls.size() << " calls;";
      for (const auto& [outcome, n] : outcomes) std::cout << " " << outcome << "=" << n;
      std::cout << std::endl;
    }
  }
  log::set_sink(std::move(previous));
}

}  // namespace
}  // namespace zorbet
