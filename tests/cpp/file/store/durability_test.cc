#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "base/sys_io.h"
#include "file/store/durability.h"

namespace zorbet {
namespace {

// Scripted system calls. fsync answers come from a queue (0 = success); an
// empty queue means success. open records what it was asked.
struct Script {
  std::deque<int> fsync_errnos;
  int fsync_calls = 0;
  std::deque<int> open_errnos;
  std::vector<std::string> open_paths;
  std::vector<int> open_flags;
  int close_calls = 0;
  int other_calls = 0;
};
Script g;
constexpr int kDirFd = 1000;

int fake_fsync(int) {
  ++g.fsync_calls;
  if (g.fsync_errnos.empty()) return 0;
  int e = g.fsync_errnos.front();
  g.fsync_errnos.pop_front();
  if (e == 0) return 0;
  errno = e;
  return -1;
}
int fake_open(const char* path, int flags, mode_t) {
  g.open_paths.emplace_back(path);
  g.open_flags.push_back(flags);
  if (!g.open_errnos.empty()) {
    int e = g.open_errnos.front();
    g.open_errnos.pop_front();
    if (e != 0) {
      errno = e;
      return -1;
    }
  }
  return kDirFd;
}
int fake_close(int fd) {
  EXPECT_EQ(fd, kDirFd);
  ++g.close_calls;
  return 0;
}
// Durability has no business reading, writing or sizing anything.
ssize_t fake_read(int, void*, size_t) {
  ++g.other_calls;
  errno = EBADF;
  return -1;
}
ssize_t fake_write(int, const void*, size_t) {
  ++g.other_calls;
  errno = EBADF;
  return -1;
}
int fake_fstat(int, struct stat*) {
  ++g.other_calls;
  errno = EBADF;
  return -1;
}

class DurabilityFake : public ::testing::Test {
 protected:
  DurabilityFake() : ops_(make_ops()), guard_(ops_) { g = Script{}; }

  static sys::Ops make_ops() {
    sys::Ops o = sys::real_ops();
    o.fsync = fake_fsync;
    o.open = fake_open;
    o.close = fake_close;
    o.read = fake_read;
    o.write = fake_write;
    o.fstat = fake_fstat;
    return o;
  }

  sys::Ops ops_;
  sys::ScopedOpsOverride guard_;
};

std::string describe(const Status& s) { return s.ok() ? "ok" : s.error().to_string(); }

TEST_F(DurabilityFake, SyncFileModes) {
  struct Case {
    const char* name;
    Durability mode;
    std::deque<int> answers;
    int calls;
    int errnum;  // 0: success
  };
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
    g = Script{};
    g.fsync_errnos = c.answers;
    Status s = sync_file(7, c.mode);
    EXPECT_EQ(g.fsync_calls, c.calls) << c.name;
    EXPECT_EQ(g.open_paths.size() + g.close_calls + g.other_calls, 0u) << c.name;
    if (c.errnum == 0) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << describe(s);
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().kind(), ErrorKind::Io) << c.name;
      EXPECT_EQ(s.error().io_errno(), c.errnum) << c.name << ": " << describe(s);
    }
  }
}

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
      g = Script{};
      Status s = sync_parent_dir(c.path, mode);
      EXPECT_TRUE(s.ok()) << c.path << ": " << describe(s);
      ASSERT_EQ(g.open_paths.size(), 1u) << c.path;
      EXPECT_EQ(g.open_paths[0], c.dir);
      EXPECT_EQ(g.open_flags[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(g.fsync_calls, 1) << c.path;
      EXPECT_EQ(g.close_calls, 1) << c.path;
    }
  }
}

TEST_F(DurabilityFake, ParentDirectoryBufferedTouchesNothing) {
  EXPECT_TRUE(sync_parent_dir("/no/such/dir/store.zbs", Durability::Buffered).ok());
  EXPECT_TRUE(sync_parent_dir(std::string("a\0b/c", 5), Durability::Buffered).ok());
  EXPECT_EQ(g.open_paths.size(), 0u);
  EXPECT_EQ(g.fsync_calls + g.close_calls + g.other_calls, 0);
}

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
    g = Script{};
    g.fsync_errnos = c.answers;
    Status s = sync_parent_dir("/d/store.zbs", c.mode);
    EXPECT_EQ(g.close_calls, 1) << c.name;  // closed in every case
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
  g.open_errnos = {ENOENT};
  Status missing = sync_parent_dir("/gone/store.zbs", Durability::FullSync);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
  EXPECT_EQ(g.fsync_calls + g.close_calls, 0);

  g = Script{};
  g.open_errnos = {EINTR, 0};
  EXPECT_TRUE(sync_parent_dir("/d/store.zbs", Durability::SyncAll).ok());
  EXPECT_EQ(g.open_paths.size(), 2u);
  EXPECT_EQ(g.close_calls, 1);

  g = Script{};
  Status nul = sync_parent_dir(std::string("/tmp/a\0b/store.zbs", 18), Durability::FullSync);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::Io);
  EXPECT_EQ(g.open_paths.size(), 0u);
}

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

TEST_F(DurabilityFake, LatchStaysFailedAfterALaterSuccess) {
  SyncFailureLatch latch;
  EXPECT_TRUE(sync_file(7, Durability::FullSync, latch).ok());

  g.fsync_errnos = {EIO};
  Status failed = sync_file(7, Durability::FullSync, latch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io_errno(), EIO);  // the sync's own error first

  // The kernel may have dropped the pages and cleared the error: the next
  // fsync succeeds, yet the earlier writes are not known to be durable.
  int before = g.fsync_calls;
  Status later = sync_file(7, Durability::FullSync, latch);
  EXPECT_EQ(g.fsync_calls, before + 1);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), latch.check().error().message());
  EXPECT_NE(later.error().message().find("(" + Error::io(EIO).message() + ")"), std::string::npos);

  // Buffered still reports it, and still without a system call.
  before = g.fsync_calls;
  EXPECT_FALSE(sync_file(7, Durability::Buffered, latch).ok());
  EXPECT_EQ(g.fsync_calls, before);
  EXPECT_FALSE(latch.check().ok());
}

TEST(DurabilityRealFiles, EveryModeSyncsARealFileAndItsDirectory) {
  char dir_template[] = "/tmp/zorbet-durability-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/store.zbs";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  for (Durability mode : {Durability::SyncAll, Durability::FullSync, Durability::Buffered}) {
    EXPECT_TRUE(sync_file(fd, mode).ok()) << durability_name(mode);
    EXPECT_TRUE(sync_parent_dir(path, mode).ok()) << durability_name(mode);
  }
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  Status missing = sync_parent_dir(dir + "/store.zbs", Durability::SyncAll);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
}

}  // namespace
}  // namespace zorbet
