/*
 * Tests the durability helpers sync_file, sync_parent_dir and SyncFailureLatch. Most tests use a
 * fixture that scripts system calls through a fault layer, so the exact number of sync, open and
 * close calls made during retries and fallbacks can be counted. Each fixture test calls reset to
 * queue fsync and open answers, runs one helper, then reads the call counts and the open log.
 * Before each reset clears the log, and again in the destructor, the fixture checks that every
 * close was of the directory descriptor. A last test runs the same helpers against a real
 * temporary file and directory.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "file/store/durability.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

// The descriptor the scripted open returns. expect_only_dir_closed fails on a close of any other
// descriptor, so closing the caller's descriptor 7 would show up as a failure.
constexpr int kDirFd = 1000;

// Scripted system calls: nothing reaches the system. fsync answers come from
// a queue (0 = success); an empty queue means success. open hands out
// kDirFd, or the errnos queued for it first. Durability has no business
// reading, writing or sizing anything: such calls fail with EBADF.
class DurabilityFake : public ::testing::Test {
 protected:
  DurabilityFake() { reset(); }
  // reset checks the log of each earlier case before clearing it; this destructor check covers the
  // last case.
  ~DurabilityFake() override { expect_only_dir_closed(); }

  // A fresh script, with `fsync_errnos` and `open_errnos` queued.
  void reset(const std::deque<int>& fsync_errnos = {}, const std::deque<int>& open_errnos = {}) {
    // Checked before the log is cleared, so every case in a loop is inspected exactly once.
    expect_only_dir_closed();
    faults_.clear_rules();
    faults_.clear_log();
    // These are the fallback answers; scripted queues are consumed first, and an empty queue falls
    // through to success.
    faults_.always(test::kSyncCalls, test::Fault::returns(0));
    faults_.always(test::Call::Open, test::Fault::returns(kDirFd));
    faults_.always(test::Call::Close, test::Fault::returns(0));
    // other_calls counts these, so tests can assert that a helper never read, wrote or sized
    // anything.
    faults_.always({test::Call::Read, test::Call::Write, test::Call::Fstat}, test::Fault::fail(EBADF));
    queue_fsync(fsync_errnos);
    // A queued 0 becomes a successful open returning kDirFd rather than 0, which is why answers
    // takes the success fault as a parameter.
    faults_.script(test::Call::Open, answers(open_errnos, test::Fault::returns(kDirFd)));
  }
  // Queues fsync answers, keeping the counts.
  void queue_fsync(const std::deque<int>& errnos) { faults_.script(test::kSyncCalls, answers(errnos)); }

  // Sums every call kind in test::kSyncCalls, so a full sync and its fallback both count as sync
  // calls in the case tables.
  int fsync_calls() const { return static_cast<int>(faults_.count(test::kSyncCalls)); }
  int close_calls() const { return static_cast<int>(faults_.count(test::Call::Close)); }
  int other_calls() const {
    return static_cast<int>(faults_.count({test::Call::Read, test::Call::Write, test::Call::Fstat}));
  }
  // Paths of every open, in call order; a retried open appears twice.
  std::vector<std::string> open_paths() const {
    std::vector<std::string> out;
    for (const test::CallRecord& r : faults_.log(test::Call::Open)) out.push_back(r.path);
    return out;
  }
  std::vector<int> open_flags() const {
    std::vector<int> out;
    for (const test::CallRecord& r : faults_.log(test::Call::Open)) out.push_back(r.flags);
    return out;
  }

 private:
  // Keeps queue order and maps 0 to `success`, any other errno to a failure. For example, {EINTR,
  // 0} gives one interrupted call and then a success.
  static std::vector<test::Fault> answers(const std::deque<int>& errnos,
                                         test::Fault success = test::Fault::returns(0)) {
    std::vector<test::Fault> out;
    for (int e : errnos) out.push_back(e == 0 ? success : test::Fault::fail(e));
    return out;
  }
  void expect_only_dir_closed() const {
    for (const test::CallRecord& r : faults_.log(test::Call::Close)) EXPECT_EQ(r.fd, kDirFd);
  }

  test::FaultLayer faults_;
};

std::string describe(const Status& s) { return s.ok() ? "ok" : s.error().to_string(); }

// `calls` is the number of queued sync answers consumed. For example, FullSync with {ENOTTY,
// EINTR, 0} gets ENOTTY, falls back, is interrupted once, then succeeds: 3 calls, result ok.
TEST_F(DurabilityFake, SyncFileModes) {
  struct Case {
    const char* name;
    Durability mode;
    std::deque<int> answers;
    int calls;
    int errnum;  // 0: success
  };
  // The rows show that EINTR is retried in both modes, and only FullSync falls back, and only on
  // ENOTSUP, EINVAL, ENOTTY, ENOSYS or EOPNOTSUPP; the fallback's own error is what gets reported.
  // The Buffered row queues EIO to prove it is never consumed.
  const Case cases[] = {
      {"buffered makes no call", Durability::Buffered, {EIO}, 0, 0},
      {"syncall", Durability::SyncAll, {}, 1, 0},
      {"syncall repeats EINTR", Durability::SyncAll, {EINTR, EINTR, 0}, 3, 0},
      {"syncall EIO", Durability::SyncAll, {EIO}, 1, EIO},
      {"syncall has no fallback", Durability::SyncAll, {ENOTSUP, 0}, 1, ENOTSUP},
      {"fullsync", Durability::FullSync, {}, 1, 0},
      {"fullsync repeats EINTR", Durability::FullSync, {EINTR, EINTR, 0}, 3, 0},
      {"fullsync EIO is not retried", Durability::FullSync, {EIO, 0}, 1, EIO},
      {"fullsync ENOSPC", Durability::FullSync, {ENOSPC, 0}, 1, ENOSPC},
      {"fullsync ENOTSUP falls back and fails alike", Durability::FullSync, {ENOTSUP, ENOTSUP}, 2, ENOTSUP},
      {"fullsync EINVAL fallback succeeds", Durability::FullSync, {EINVAL, 0}, 2, 0},
      {"fullsync ENOTTY fallback repeats EINTR", Durability::FullSync, {ENOTTY, EINTR, 0}, 3, 0},
      {"fullsync ENOSYS fallback fails otherwise", Durability::FullSync, {ENOSYS, EIO}, 2, EIO},
      {"fullsync EOPNOTSUPP falls back", Durability::FullSync, {EOPNOTSUPP, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    reset(c.answers);
    Status s = sync_file(7, c.mode);
    EXPECT_EQ(fsync_calls(), c.calls) << c.name;
    // sync_file works only on the descriptor it is given: it makes no open, close, read, write or
    // fstat.
    EXPECT_EQ(open_paths().size() + close_calls() + other_calls(), 0u) << c.name;
    if (c.errnum == 0) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << describe(s);
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().kind(), ErrorKind::Io) << c.name;
      EXPECT_EQ(s.error().io_errno(), c.errnum) << c.name << ": " << describe(s);
    }
  }
}

// The rows include a bare file name, whose parent is ".", and a file in the root, whose parent is
// "/".
TEST_F(DurabilityFake, ParentDirectoryIsOpenedReadOnlyAndClosed) {
  struct Case {
    std::string path;
    std::string dir;
  };
  const Case cases[] = {
      {"store.zbs", "."},
      {"/data/stores/a.zbs", "/data/stores"},
      {"rel/dir/a.zbs", "rel/dir"},
      {"/a.zbs", "/"},
  };
  for (Durability mode : {Durability::SyncAll, Durability::FullSync}) {
    for (const Case& c : cases) {
      reset();
      Status s = sync_parent_dir(c.path, mode);
      EXPECT_TRUE(s.ok()) << c.path << ": " << describe(s);
      ASSERT_EQ(open_paths().size(), 1u) << c.path;
      EXPECT_EQ(open_paths()[0], c.dir);
      EXPECT_EQ(open_flags()[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(fsync_calls(), 1) << c.path;
      EXPECT_EQ(close_calls(), 1) << c.path;
    }
  }
}

// Buffered returns before any path handling, so a missing directory and a path holding a NUL byte
// are both accepted.
TEST_F(DurabilityFake, ParentDirectoryBufferedTouchesNothing) {
  EXPECT_TRUE(sync_parent_dir("/no/such/dir/store.zbs", Durability::Buffered).ok());
  // The explicit length 5 keeps the NUL byte, which the const char* constructor would cut off.
  EXPECT_TRUE(sync_parent_dir(std::string("a\0b/c", 5), Durability::Buffered).ok());
  EXPECT_EQ(open_paths().size(), 0u);
  EXPECT_EQ(fsync_calls() + close_calls() + other_calls(), 0);
}

// On a directory, an unsupported answer counts as success, unlike in sync_file, but ENOTTY is
// still reported. FullSync rows queue two answers because the fallback is tried before the answer
// is judged.
TEST_F(DurabilityFake, DirectorySyncIgnoresOnlyUnsupportedAnswers) {
  struct Case {
    const char* name;
    Durability mode;
    std::deque<int> answers;
    int errnum;  // 0: success
  };
  const Case cases[] = {
      {"EINVAL", Durability::FullSync, {EINVAL, EINVAL}, 0},
      {"ENOTSUP", Durability::FullSync, {ENOTSUP, ENOTSUP}, 0},
      {"ENOSYS", Durability::SyncAll, {ENOSYS}, 0},
      {"EOPNOTSUPP", Durability::SyncAll, {EOPNOTSUPP}, 0},
      {"ENOTTY is reported", Durability::FullSync, {ENOTTY, ENOTTY}, ENOTTY},
      {"ENOTTY under syncall", Durability::SyncAll, {ENOTTY}, ENOTTY},
      {"EIO is reported", Durability::FullSync, {EIO}, EIO},
      {"EINTR repeated", Durability::FullSync, {EINTR, 0}, 0},
  };
  for (const Case& c : cases) {
    reset(c.answers);
    Status s = sync_parent_dir("/d/store.zbs", c.mode);
    EXPECT_EQ(close_calls(), 1) << c.name;  // closed in every case
    if (c.errnum == 0) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << describe(s);
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().kind(), ErrorKind::Io);
      EXPECT_EQ(s.error().io_errno(), c.errnum) << c.name;
    }
  }
}

TEST_F(DurabilityFake, DirectoryOpenFailures) {
  // An open failure is reported with its errno, and nothing is synced or closed.
  reset({}, {ENOENT});
  Status missing = sync_parent_dir("/gone/store.zbs", Durability::FullSync);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
  EXPECT_EQ(fsync_calls() + close_calls(), 0);

  // An interrupted open is retried: two opens are logged, and only the one that succeeded is
  // closed.
  reset({}, {EINTR, 0});
  EXPECT_TRUE(sync_parent_dir("/d/store.zbs", Durability::SyncAll).ok());
  EXPECT_EQ(open_paths().size(), 2u);
  EXPECT_EQ(close_calls(), 1);

  reset();
  // The length 18 keeps the NUL inside the directory part; the helper refuses it with an Io error
  // before any open.
  Status nul = sync_parent_dir(std::string("/tmp/a\0b/store.zbs", 18), Durability::FullSync);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::Io);
  EXPECT_EQ(open_paths().size(), 0u);
}

// Only the first recorded error is kept, so ENOSPC is dropped. check wraps that first error in a
// message telling the caller to reopen the store.
TEST(DurabilityLatch, StartsClearAndKeepsTheFirstFailure) {
  SyncFailureLatch latch;
  EXPECT_TRUE(latch.check().ok());
  EXPECT_FALSE(latch.failed());
  EXPECT_FALSE(latch.first_failure().has_value());

  latch.record(Error::io(EIO));
  latch.record(Error::io(ENOSPC));
  EXPECT_TRUE(latch.failed());
  EXPECT_EQ(latch.first_failure()->io_errno(), EIO);
  Status s = latch.check();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().message(), "an earlier sync of this file failed (" + Error::io(EIO).message() +
                                     "); reopen the store before committing again");
}

// With a latch, sync_file records a failed sync. Every later call, in any mode, returns the
// latched error, even when its own sync succeeds.
TEST_F(DurabilityFake, LatchStaysFailedAfterALaterSuccess) {
  SyncFailureLatch latch;
  EXPECT_TRUE(sync_file(7, OwnerProcess::current(), Durability::FullSync, latch).ok());

  queue_fsync({EIO});
  Status failed = sync_file(7, OwnerProcess::current(), Durability::FullSync, latch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io_errno(), EIO);  // the sync's own error first

  // The kernel may have dropped the pages and cleared the error: the next
  // fsync succeeds, yet the earlier writes are not known to be durable.
  int before = fsync_calls();
  Status later = sync_file(7, OwnerProcess::current(), Durability::FullSync, latch);
  // The sync is still made after the latch has failed; only its result is overridden.
  EXPECT_EQ(fsync_calls(), before + 1);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), latch.check().error().message());
  EXPECT_NE(later.error().message().find("(" + Error::io(EIO).message() + ")"), std::string::npos);

  // Buffered still reports it, and still without a system call.
  before = fsync_calls();
  EXPECT_FALSE(sync_file(7, OwnerProcess::current(), Durability::Buffered, latch).ok());
  EXPECT_EQ(fsync_calls(), before);
  EXPECT_FALSE(latch.check().ok());
}

TEST(DurabilityRealFiles, EveryModeSyncsARealFileAndItsDirectory) {
  char dir_template[] = "/tmp/zorbet-durability-XXXXXX";
  // mkdtemp rewrites the XXXXXX part in place, so dir_template then holds the created directory.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/store.zbs";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // One written byte gives the sync calls data to flush.
  ASSERT_EQ(::write(fd, "x", 1), 1);
  for (Durability mode : {Durability::SyncAll, Durability::FullSync, Durability::Buffered}) {
    EXPECT_TRUE(sync_file(fd, mode).ok()) << durability_name(mode);
    EXPECT_TRUE(sync_parent_dir(path, mode).ok()) << durability_name(mode);
  }
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  // The directory has been removed, so opening the parent fails with ENOENT, which is reported as
  // is.
  Status missing = sync_parent_dir(dir + "/store.zbs", Durability::SyncAll);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
}

}  // namespace
}  // namespace zorbet
