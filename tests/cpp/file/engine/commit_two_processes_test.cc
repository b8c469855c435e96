// Two processes commit to one store in strict turns, each keeping its engine
// open between turns. Every turn the other process has committed since, so
// the first attempt must be refused as stale (Busy) without writing; the
// process reopens, stages the same records again and commits. In the end
// every acknowledged record is in the store exactly once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "support/store_fixture.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

using test::ScratchDir;

constexpr int kTurns = 6;
constexpr uint64_t kRecordsPerTurn = 3;

// The payload seed is side * 1000 + index. For example, side 1 with index 4 gives 1004. The two
// sides never share a seed, because index stays at most kTurns * kRecordsPerTurn - 1 = 17.
Bytes record_payload(uint64_t side, uint64_t index) { return test::text_like_payload(side * 1000 + index, 300); }

// The final check reads side from byte 0 and index from byte 8 of this metadata. Each fits in one
// byte here, since index is at most 17.
Bytes record_key(uint64_t side, uint64_t index) {
  Bytes out(16, 0);
  out[0] = static_cast<uint8_t>(side);
  out[8] = static_cast<uint8_t>(index);
  return out;
}

// One side's writer: its engine stays open across turns.
class TurnWriter {
 public:
  TurnWriter(std::string path, uint64_t side) : path_(std::move(path)), side_(side) {}

  // Commits this turn's records; refused as stale first, it reopens once and
  // commits again. Returns a description of what went wrong, or "".
  std::string take_turn(int turn) {
    // The engine is opened lazily, right before a side's first turn, so that first turn sees the
    // latest generation and is not refused.
    if (shared_ == nullptr) {
      if (std::string e = reopen(); !e.empty()) return e;
    }
    // The first attempt may be refused as stale. The attempt after the reopen must commit; if it
    // does not, the loop ends in the last return.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_lock lock(shared_->engine_lock());
      FileEngine& e = shared_->engine();
      // Records are staged again on the second attempt because the refused ones stayed in the
      // discarded engine. The same indices come back, so each record can land only once.
      Status staged = stage(e, turn);
      if (!staged.ok()) return "staging failed: " + staged.error().to_string();
      auto done = commit_and_refresh(e);
      if (done.ok()) {
        acknowledged_ += kRecordsPerTurn;
        return "";
      }
      // Only Busy, the stale refusal, earns a reopen. Any other error ends the turn.
      if (done.error().kind() != ErrorKind::Busy) return "commit failed: " + done.error().to_string();
      ++refusals_;
      // The lock guards the engine that reopen is about to drop, so it must be released first.
      lock.unlock();
      if (std::string err = reopen(); !err.empty()) return err;
    }
    return "refused again right after a reopen";
  }

  int refusals() const { return refusals_; }
  uint64_t acknowledged() const { return acknowledged_; }

 private:
  // The old engine is dropped before a new private registry is made for the new open.
  std::string reopen() {
    shared_.reset();
    registry_ = std::make_unique<OpenRegistry>();
    auto opened = open_store_file(path_, *registry_);
    if (!opened.ok()) return "reopen failed: " + opened.error().to_string();
    shared_ = std::move(opened).value();
    return "";
  }

  Status stage(FileEngine& e, int turn) {
    for (uint64_t j = 0; j < kRecordsPerTurn; ++j) {
      // Each turn owns its own block of indices. For example, turn 2 with j 1 gives 2 * 3 + 1 = 7.
      const uint64_t index = static_cast<uint64_t>(turn) * kRecordsPerTurn + j;
      const Bytes payload = record_payload(side_, index);
      const Bytes key = record_key(side_, index);
      FrameSpec spec;
      spec.collection_id = 1;
      spec.payload = payload;
      spec.metadata = ByteSpan(key);
      ZORBET_TRY(put_frame(e, spec));
    }
    return ok_status();
  }

  std::string path_;
  uint64_t side_;
  std::unique_ptr<OpenRegistry> registry_;
  std::shared_ptr<SharedEngine> shared_;
  int refusals_ = 0;
  uint64_t acknowledged_ = 0;
};

// Turns are handed over by sending one byte on a pipe. This returns false on a short write.
bool pass_token(int fd) {
  const char token = 't';
  return ::write(fd, &token, 1) == 1;
}
// A read of 0 bytes, meaning the other end was closed, makes this return false just as an error
// does.
bool wait_token(int fd) {
  char token = 0;
  return ::read(fd, &token, 1) == 1;
}

TEST(CommitTwoProcesses, TurnsAreRefusedAsStaleThenCommittedOnce) {
  ScratchDir dir("/dev/shm");
  const std::string path = dir.path("s.zbs");
  {
    OpenRegistry registry;
    auto made = create_store_file(path, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    made = Error::other("closed");
    auto opened = open_store_file(path, registry);
    ASSERT_TRUE(opened.ok());
    std::unique_lock lock((*opened)->engine_lock());
    ASSERT_TRUE(create_collection((*opened)->engine(), "turns").ok());
    auto done = commit_and_refresh((*opened)->engine());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  // The first two pipes carry the turn token each way. The third carries the child's one-line
  // result back to the parent.
  int to_child[2], to_parent[2], report[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: side 1, its turn after each of the parent's.
    TurnWriter writer(path, 1);
    std::string failure;
    for (int turn = 0; turn < kTurns && failure.empty(); ++turn) {
      if (!wait_token(to_child[0])) failure = "lost the parent";
      if (failure.empty()) failure = writer.take_turn(turn);
      if (failure.empty() && !pass_token(to_parent[1])) failure = "lost the parent";
    }
    // "ok N" carries the child's refusal count, and the parent compares it with kTurns - 1.
    const std::string line = failure.empty() ? "ok " + std::to_string(writer.refusals()) : failure;
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  ::close(report[1]);

  TurnWriter writer(path, 0);
  // The parent commits first in each round, then passes the token and waits for the child's turn
  // to finish.
  for (int turn = 0; turn < kTurns; ++turn) {
    const std::string failure = writer.take_turn(turn);
    ASSERT_EQ(failure, "") << "parent, turn " << turn;
    ASSERT_TRUE(pass_token(to_child[1]));
    ASSERT_TRUE(wait_token(to_parent[0])) << "the child stopped at turn " << turn;
  }
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string child_report(256, '\0');
  // The child writes its line once, before exiting, so a single read of up to 256 bytes gets it.
  const ssize_t n = ::read(report[0], child_report.data(), child_report.size());
  child_report.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(report[0]);
  ::close(to_parent[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child: " << child_report;

  // Each side found the other's commit before every turn but its first
  // (each opened its engine right before its first turn).
  EXPECT_EQ(writer.refusals(), kTurns - 1);
  EXPECT_EQ(child_report, "ok " + std::to_string(kTurns - 1));

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& e = (*opened)->engine();
  // Each side commits once per turn, because refused attempts write nothing. That is 2 * 6 = 12
  // commits on top of the setup's generation 2, so 14.
  EXPECT_EQ(e.generation(), 2u + 2 * kTurns);
  std::map<std::pair<uint64_t, uint64_t>, int> seen;
  for (const FrameStub& stub : e.catalog.tables.frames.stubs()) {
    ASSERT_EQ(stub.status, FrameStatus::Active);
    auto key = read_metadata_ref(e, stub.frame_id);
    ASSERT_TRUE(key.ok() && key->has_value());
    const uint64_t side = (**key)[0], index = (**key)[8];
    auto payload = frame_payload(e, stub.frame_id);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(*payload, record_payload(side, index)) << side << " " << index;
    ++seen[{side, index}];
  }
  // 2 * 6 * 3 = 36 distinct records. Each count must be 1, so the staging repeated after a reopen
  // duplicated nothing.
  EXPECT_EQ(seen.size(), 2 * kTurns * kRecordsPerTurn);
  for (const auto& [record, count] : seen) {
    EXPECT_EQ(count, 1) << "record " << record.first << " " << record.second;
    // Indices run from 0 to 17, so this is below kTurns * kRecordsPerTurn = 18.
    EXPECT_LT(record.second, kTurns * kRecordsPerTurn);
  }
}

}  // namespace
}  // namespace zorbet
