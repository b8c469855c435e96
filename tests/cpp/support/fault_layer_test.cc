// The fault layer does what each rule says, logs what was called, and a
// simulated crash drops exactly the changes no sync covered.
#include "support/fault_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_io.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::Call;
using test::CallRecord;
using test::CrashOptions;
using test::Fault;
using test::FaultLayer;
using test::ScratchDir;
using test::UnsyncedChange;
using test::UnsyncedName;

// An errno no real call here gives.
constexpr int kInjected = ENOTRECOVERABLE;

// Turns bytes into a string so that comparisons with text literals print readable values when they
// fail.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Creates or empties the file with plain ::open and ::pwrite, not through sys::ops(), so set-up
// leaves no log entry, and content written before a layer exists counts as synced.
int make_file(const std::string& path, const std::string& content = "") {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  if (!content.empty()) {
    EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  }
  return fd;
}

// For each kind, the second call (nth 1) fails with kInjected while the first and third reach the
// system, so each case needs an action that can succeed on every one of its three calls.
TEST(FaultLayer, FailsTheNthCallOfEachKindAndCountsIt) {
  ScratchDir dir;
  const int fd = make_file(dir.path("f"), "0123456789");
  const int dir_fd = ::open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  uint8_t buf[4] = {};
  int serial = 0;
  // A fresh name, and a fresh existing file, for calls that consume names.
  auto fresh = [&] { return dir.path("n" + std::to_string(serial++)); };
  auto fresh_file = [&] {
    const std::string p = fresh();
    ::close(make_file(p));
    return p;
  };
  // Each makes one call of its kind through the table; set-up and clean-up
  // bypass it.
  struct Case {
    Call call;
    std::function<long()> act;
  };
  const std::vector<Case> cases = {
      {Call::Open,
       [&] {
         int r = sys::ops().open(dir.path("f").c_str(), O_RDONLY | O_CLOEXEC, 0);
         // The opened descriptor is closed with ::close so that no Close call enters the log,
         // keeping the check that only one kind was logged.
         if (r >= 0) ::close(r);
         return r;
       }},
      {Call::Close,
       [&] {
         // Closes a duplicate so that the shared fd stays open for later cases; when the injected
         // failure leaves the duplicate open, ::close releases it.
         int other = ::dup(fd);
         int r = sys::ops().close(other);
         if (r != 0) ::close(other);
         return r;
       }},
      {Call::Read, [&] { return sys::ops().read(fd, buf, sizeof buf); }},
      {Call::Write, [&] { return sys::ops().write(fd, "ab", 2); }},
      {Call::Pread, [&] { return sys::ops().pread(fd, buf, sizeof buf, 2); }},
      {Call::Pwrite, [&] { return sys::ops().pwrite(fd, "ab", 2, 4); }},
      {Call::Lseek, [&] { return sys::ops().lseek(fd, 3, SEEK_SET); }},
      {Call::Fstat,
       [&] {
         struct stat st;
         return sys::ops().fstat(fd, &st);
       }},
      {Call::Fsync, [&] { return sys::ops().fsync(fd); }},
      {Call::FsyncDir, [&] { return sys::ops().fsync(dir_fd); }},
      {Call::Ftruncate, [&] { return sys::ops().ftruncate(fd, 10); }},
      {Call::FcntlLock,
       [&] {
         struct flock lk = {};
         lk.l_type = F_WRLCK;
         lk.l_whence = SEEK_SET;
         lk.l_len = 1;
         // F_OFD_GETLK only asks whether the lock could be taken, so repeated calls leave no lock
         // behind.
         return sys::ops().fcntl_lock(fd, F_OFD_GETLK, &lk);
       }},
      {Call::DupCloexec,
       [&] {
         int r = sys::ops().dup_cloexec(fd, 3);
         if (r >= 0) ::close(r);
         return r;
       }},
      {Call::Unlink, [&] { return sys::ops().unlink(fresh_file().c_str()); }},
      {Call::Rename, [&] { return sys::ops().rename(fresh_file().c_str(), fresh().c_str()); }},
      {Call::RenameNoReplace,
       [&] {
         // Some file systems lack the flag (EINVAL); the injected failure
         // must come all the same.
         int r = sys::ops().rename_noreplace(fresh_file().c_str(), fresh().c_str());
         return r != 0 && errno == EINVAL ? 0 : r;
       }},
      {Call::Link, [&] { return sys::ops().link(fresh_file().c_str(), fresh().c_str()); }},
      {Call::Getentropy, [&] { return sys::ops().getentropy(buf, sizeof buf); }},
      {Call::Getpid, [&] { return static_cast<int>(sys::ops().getpid()); }},
  };
  // Fails when a Call kind gains no case here, because every kind is meant to be exercised once.
  ASSERT_EQ(cases.size(), test::kCallKinds);
  for (const Case& c : cases) {
    SCOPED_TRACE(test::call_name(c.call));
    // A new layer for each kind, so rule counts and the log start at zero per case.
    FaultLayer layer;
    layer.fail(c.call, 1, kInjected);
    EXPECT_GE(c.act(), 0);
    // Cleared so that the next check sees the errno set by the layer and not one left over from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(c.act(), -1);
    EXPECT_EQ(errno, kInjected);
    EXPECT_GE(c.act(), 0);  // only the one
    EXPECT_EQ(layer.count(c.call), 3u);
    EXPECT_EQ(layer.log().size(), 3u);  // no call of another kind
    const std::vector<CallRecord> log = layer.log(c.call);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].real);
    EXPECT_FALSE(log[1].real);
    EXPECT_EQ(log[1].err, kInjected);
    EXPECT_TRUE(log[2].real);
  }
  ::close(dir_fd);
  ::close(fd);
}

// pread_exact must retry after EINTR and after short reads until the buffer is full.
TEST(FaultLayer, ShortTransfersAndInterruptionsReachTheRetryLoops) {
  ScratchDir dir;
  const int fd = make_file(dir.path("f"), "0123456789");
  {
    FaultLayer layer;
    layer.cycle(test::kReadCalls, {Fault::interrupt(), Fault::limit(3)});
    Bytes buf(10);
    ASSERT_TRUE(sys::pread_exact(fd, buf, 0).ok());
    EXPECT_EQ(text_of(buf), "0123456789");
    std::vector<int64_t> results;
    std::vector<uint64_t> asked;
    std::vector<int64_t> offsets;
    for (const CallRecord& r : layer.log(Call::Pread)) {
      results.push_back(r.result);
      asked.push_back(r.size);
      offsets.push_back(r.offset);
    }
    // With the cycle answering EINTR, limit(3), EINTR, limit(3), and so on: 10 asked at 0 is
    // interrupted, then moves 3; 7 asked at 3 is interrupted, then moves 3; 4 at 6 the same; 1 at
    // 9 is interrupted, then the limit of 3 lets the single byte through.
    EXPECT_EQ(results, (std::vector<int64_t>{-1, 3, -1, 3, -1, 3, -1, 1}));
    // The size logged is what the code asked for, not the count cut down by the limit.
    EXPECT_EQ(asked, (std::vector<uint64_t>{10, 10, 7, 7, 4, 4, 1, 1}));
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 0, 3, 3, 6, 6, 9, 9}));
  }
  {
    // Two bytes land, then a write that makes no progress.
    FaultLayer layer;
    // The script answers once: the first pwrite lands 2 bytes, and the second returns 0 without a
    // real call, which pwrite_all reports as a failure instead of looping.
    layer.script(test::kWriteCalls, {Fault::limit(2), Fault::limit(0)});
    Status s = sys::pwrite_all(fd, as_bytes("abcdef"), 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "failed to write whole buffer");
    // Only "ab" reached offset 0; the rest of the old content stays.
    EXPECT_EQ(text_of(test::read_file(dir.path("f"))), "ab23456789");
    EXPECT_EQ(layer.count(Call::Pwrite), 2u);
  }
  ::close(fd);
}

TEST(FaultLayer, ReturnedAnswersLeaveTheSystemAlone) {
  ScratchDir dir;
  const int fd = make_file(dir.path("f"));
  FaultLayer layer;
  // kWhole is capped at the count asked, so write_all sees all 11 bytes done in one call while the
  // buffer never reaches the file.
  layer.always(test::kWriteCalls, Fault::returns(Fault::kWhole));
  layer.always(Call::Open, Fault::returns(1000));
  ASSERT_TRUE(sys::write_all(fd, as_bytes("never lands")).ok());
  EXPECT_EQ(sys::ops().open(dir.path("g").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), 1000);
  EXPECT_TRUE(test::read_file(dir.path("f")).empty());
  EXPECT_FALSE(test::file_exists(dir.path("g")));
  for (const CallRecord& r : layer.log()) EXPECT_FALSE(r.real) << test::call_name(r.call);
  // Answers that never call the system record no unsynced write.
  EXPECT_TRUE(layer.unsynced_changes().empty());
  ::close(fd);
}

TEST(FaultLayer, NewestRuleAnswersAndEachCountsFromWhenAdded) {
  ScratchDir dir;
  const int fd = make_file(dir.path("f"));
  FaultLayer layer;
  // Made before any rule exists, so this real fsync is counted by none of them.
  EXPECT_EQ(sys::ops().fsync(fd), 0);
  layer.fail(Call::Fsync, 0, EIO);  // the next fsync, not the one made
  // Each rule counts from when it was added: call 0 of all three is the next fsync. The script
  // answers it with EBADF; the next is outside the script, so always returns 0; the EIO rule's
  // only call is answered by the newer script.
  layer.always(Call::Fsync, Fault::returns(0));
  layer.script(Call::Fsync, {Fault::fail(EBADF)});
  // The script answers first (newest), then the always rule: the EIO rule
  // is shadowed by both, yet counts its call.
  errno = 0;
  EXPECT_EQ(sys::ops().fsync(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sys::ops().fsync(fd), 0);
  layer.clear_rules();
  // With no rules left, the call reaches the system again, giving the log true, false, false,
  // true.
  EXPECT_EQ(sys::ops().fsync(fd), 0);
  std::vector<bool> real;
  for (const CallRecord& r : layer.log(Call::Fsync)) real.push_back(r.real);
  EXPECT_EQ(real, (std::vector<bool>{true, false, false, true}));
  layer.clear_log();
  // Clearing the log also sets the counts back to zero.
  EXPECT_EQ(layer.count(test::kSyncCalls), 0u);
  ::close(fd);
}

TEST(FaultLayer, CountsReadsByFileOffset) {
  ScratchDir dir;
  const int fd = make_file(dir.path("f"), std::string(200, 'x'));
  const int other = make_file(dir.path("g"), std::string(200, 'y'));
  FaultLayer layer;
  uint8_t buf[8];
  EXPECT_EQ(sys::ops().pread(fd, buf, 8, 0), 8);
  EXPECT_EQ(sys::ops().pread(fd, buf, 8, 100), 8);
  EXPECT_EQ(sys::ops().pread(fd, buf, 8, 0), 8);
  // ::lseek bypasses the layer, so the read below is keyed by the descriptor's position, 50, and
  // no Lseek call is logged.
  ASSERT_EQ(::lseek(fd, 50, SEEK_SET), 50);
  EXPECT_EQ(sys::ops().read(fd, buf, 8), 8);
  EXPECT_EQ(sys::ops().pread(other, buf, 8, 0), 8);
  // Reads are grouped by file, so the pread on g does not add to f's offset 0.
  EXPECT_EQ(layer.reads_by_offset(dir.path("f")), (std::map<uint64_t, uint64_t>{{0, 2}, {50, 1}, {100, 1}}));
  EXPECT_EQ(layer.reads_by_offset(dir.path("g")), (std::map<uint64_t, uint64_t>{{0, 1}}));
  EXPECT_TRUE(layer.reads_by_offset(dir.path("none")).empty());
  ::close(other);
  ::close(fd);
}

// Traced for "all survive": the synced "AAAAbase" takes "BB" at 2 to give "AABBbase", is cut to 10
// bytes with two zero bytes, gets "CCCC" at 8 to reach 12 bytes, and is cut back to 10, giving
// "AABBbaseCC".
TEST(FaultLayer, CrashDropsExactlyTheUnsyncedChanges) {
  // Before the layer: "basebase", counted as synced. Synced under it:
  // "AAAA" at 0. Unsynced: "BB" at 2, a truncation to 10, "CCCC" at 8 and
  // a truncation to 10 again.
  using Kind = UnsyncedChange::Kind;
  struct Case {
    const char* name;
    std::function<bool(const UnsyncedChange&)> keep;
    std::string after;
  };
  const Case cases[] = {
      {"none survive", nullptr, "AAAAbase"},
      {"all survive", [](const UnsyncedChange&) { return true; }, "AABBbaseCC"},
      {"only the truncation", [](const UnsyncedChange& c) { return c.kind == Kind::Truncate; },
       std::string("AAAAbase") + '\0' + '\0'},
      {"only the write at 8", [](const UnsyncedChange& c) { return c.offset == 8 && c.kind == Kind::Write; },
       "AAAAbaseCCCC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.path("f");
    // Written before the layer exists, so "basebase" is the synced starting content.
    const int fd = make_file(path, "basebase");
    FaultLayer layer;
    ASSERT_TRUE(sys::pwrite_all(fd, as_bytes("AAAA"), 0).ok());
    ASSERT_EQ(sys::ops().fsync(fd), 0);
    EXPECT_TRUE(layer.unsynced_changes().empty());
    ASSERT_TRUE(sys::pwrite_all(fd, as_bytes("BB"), 2).ok());
    ASSERT_EQ(sys::ops().ftruncate(fd, 10), 0);
    // The plain write takes its offset 8 from the descriptor's position set here, and that offset
    // is what the keep filter matches.
    ASSERT_TRUE(sys::seek_to(fd, 8).ok());
    ASSERT_TRUE(sys::write_all(fd, as_bytes("CCCC")).ok());
    ASSERT_EQ(sys::ops().ftruncate(fd, 10), 0);

    const std::vector<UnsyncedChange> changes = layer.unsynced_changes();
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].kind, Kind::Write);
    EXPECT_EQ(changes[0].offset, 2u);
    EXPECT_EQ(text_of(changes[0].bytes), "BB");
    EXPECT_EQ(changes[1].kind, Kind::Truncate);
    EXPECT_EQ(changes[2].offset, 8u);
    EXPECT_EQ(text_of(changes[2].bytes), "CCCC");
    EXPECT_EQ(changes[3].kind, Kind::Truncate);
    // seq orders changes across all files, so kept changes are applied again in the order they
    // were made.
    for (size_t i = 1; i < changes.size(); ++i) EXPECT_LT(changes[i - 1].seq, changes[i].seq);
    EXPECT_EQ(changes[0].path, path);

    CrashOptions options;
    options.keep_change = c.keep;
    layer.simulate_crash(options);
    EXPECT_EQ(text_of(test::read_file(path)), c.after);
    // After a crash nothing is unsynced, so a second crash would change nothing.
    EXPECT_TRUE(layer.unsynced_changes().empty());
    ::close(fd);
  }
}

TEST(FaultLayer, CrashUndoesNameChangesNoDirectorySyncCovered) {
  ScratchDir dir;
  // The directory is opened and synced through the layer, so the fsync counts as FsyncDir and
  // covers the names made before it.
  auto sync_dir = [&] {
    const int dfd = sys::ops().open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    ASSERT_GE(dfd, 0);
    ASSERT_EQ(sys::ops().fsync(dfd), 0);
    sys::ops().close(dfd);
  };
  // A new file synced, its directory not: the name goes, unless kept.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "names kept" : "names dropped");
    // Separate names per pass, so the dropped file's absence cannot affect the kept one.
    const std::string path = dir.path(keep ? "kept" : "dropped");
    FaultLayer layer;
    const int fd = sys::ops().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sys::write_all(fd, as_bytes("data")).ok());
    // Syncing the file covers its bytes but not its new name, which stays unsynced until its
    // directory is synced.
    ASSERT_EQ(sys::ops().fsync(fd), 0);
    sys::ops().close(fd);
    ASSERT_EQ(layer.unsynced_names().size(), 1u);
    EXPECT_EQ(layer.unsynced_names()[0].kind, UnsyncedName::Kind::Create);
    CrashOptions options;
    options.keep_names = keep;
    layer.simulate_crash(options);
    // When names are dropped the create is undone and the file is removed; when kept, its synced
    // "data" stays.
    EXPECT_EQ(test::file_exists(path), keep);
    if (keep) {
      EXPECT_EQ(text_of(test::read_file(path)), "data");
    }
  }
  // A synced directory keeps its names; later renames and links are undone.
  {
    FaultLayer layer;
    const int fd = sys::ops().open(dir.path("a").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    sys::ops().close(fd);
    sync_dir();
    EXPECT_TRUE(layer.unsynced_names().empty());
    ASSERT_EQ(sys::ops().link(dir.path("a").c_str(), dir.path("b").c_str()), 0);
    // Undone newest first: c is renamed back to a, then the link b is removed, leaving only a as
    // it was at the directory sync.
    ASSERT_EQ(sys::ops().rename(dir.path("a").c_str(), dir.path("c").c_str()), 0);
    ASSERT_EQ(layer.unsynced_names().size(), 2u);
    layer.simulate_crash();
    EXPECT_TRUE(test::file_exists(dir.path("a")));
    EXPECT_FALSE(test::file_exists(dir.path("b")));
    EXPECT_FALSE(test::file_exists(dir.path("c")));
    EXPECT_TRUE(layer.unsynced_names().empty());
  }
}

}  // namespace
}  // namespace zorbet
