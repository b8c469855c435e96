// Pieces the open path relies on: the event facade, the open-phase lines,
// UUIDs, the read-only mapping and the writer byte lock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/open_profile.h"
#include "base/uuid.h"
#include "file/store/byte_range_lock.h"
#include "file/store/file_header.h"
#include "file/store/file_mapping.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/zorbet-open-support-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void write(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

 private:
  int fd_ = -1;
  std::string path_;
};

const log::Target kCaptured{"zorbet::test_capture"};

// A warn with no sink installed is dropped rather than kept for later, so the capture sink, opened
// after it, sees only its own one event; once the sink leaves scope, has_sink is false again.
TEST(LogFacade, SilentWithoutSinkAndCapturesWithOne) {
  EXPECT_FALSE(log::has_sink());
  log::warn(kCaptured, "nobody listens", {{"k", "v"}});
  {
    log::CaptureSink capture;
    EXPECT_TRUE(log::has_sink());
    log::warn(kCaptured, "open: something", {{"cause", "x"}, {"file_len", "4242"}});
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "zorbet::test_capture");
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "open: something");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "cause");
    EXPECT_EQ(*events[0].field("file_len"), "4242");
    EXPECT_EQ(events[0].field("missing"), nullptr);
  }
  EXPECT_FALSE(log::has_sink());
}

const log::Target kGateA{"zorbet::test_gate_a"};
const log::Target kGateB{"zorbet::test_gate_b"};

// Thresholds are process-wide per target, so this test puts both gates back to Trace at its end.
// Otherwise a later test would start with them narrowed.
TEST(LogFacade, TargetGatesPassTheLevelsTheHostWants) {
  const auto names = log::targets();
  EXPECT_NE(std::find(names.begin(), names.end(), "zorbet::test_gate_a"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "zorbet::recovery"), names.end());
  EXPECT_FALSE(kGateA.enabled(log::Level::Warn)) << "no sink: nothing is wanted";
  log::CaptureSink capture;
  // With a sink and no threshold set, even Trace passes. A Warn threshold then passes Error and
  // Warn but not Info or Debug, and a nullopt threshold passes nothing.
  EXPECT_TRUE(kGateA.enabled(log::Level::Trace)) << "every level passes until narrowed";
  log::set_threshold("zorbet::test_gate_a", log::Level::Warn);
  EXPECT_TRUE(kGateA.enabled(log::Level::Error));
  EXPECT_TRUE(kGateA.enabled(log::Level::Warn));
  EXPECT_FALSE(kGateA.enabled(log::Level::Info));
  EXPECT_FALSE(kGateA.enabled(log::Level::Debug));
  EXPECT_TRUE(kGateB.enabled(log::Level::Debug)) << "another target keeps its own gate";
  log::debug(kGateA, "dropped before it is built");
  log::warn(kGateA, "kept", {{"k", "1"}});
  log::debug(kGateB, "kept too");
  log::set_threshold("zorbet::test_gate_b", std::nullopt);
  log::warn(kGateB, "none wanted");
  // Only "kept" and "kept too" arrive. The Debug on gate A is under its Warn threshold, and the
  // warn on gate B comes after that gate was closed.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].target, "zorbet::test_gate_a");
  EXPECT_EQ(events[1].message, "kept too");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  log::set_threshold("zorbet::test_gate_a", log::Level::Trace);
  log::set_threshold("zorbet::test_gate_b", log::Level::Trace);
}

TEST(OpenProfile, LinesHaveTheFixedLayout) {
  struct Case {
    const char* label;
    double secs;
    const char* line;
  };
  const Case cases[] = {
      {"header_read", 0.0004, "    [open] header_read:        0.000s\n"},
      {"catalog_snapshot", 1.23456, "    [open] catalog_snapshot:   1.235s\n"},
      {"vector_by_id_cache", 12, "    [open] vector_by_id_cache: 12.000s\n"},
      {"mmap_remap", 0.0015, "    [open] mmap_remap:         0.002s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_open_phase_line(c.label, c.secs), c.line);
}

// The switch depends only on whether the variable is set, not on its value: an empty value turns
// it on. It is read again on each call, so unsetting it turns profiling off at once.
TEST(OpenProfile, SwitchIsReadAnewAndEmptyCounts) {
  ::unsetenv("ZORBET_OPEN_PROFILE");
  EXPECT_FALSE(open_profile_enabled());
  ::setenv("ZORBET_OPEN_PROFILE", "", 1);
  EXPECT_TRUE(open_profile_enabled());
  ::unsetenv("ZORBET_OPEN_PROFILE");
  EXPECT_FALSE(open_profile_enabled());
}

TEST(Uuid, VersionAndVariantBitsAndText) {
  auto u = new_uuid_v4();
  ASSERT_TRUE(u.ok());
  // The high nibble of byte 6 is the version (4). The top two bits of byte 8 are binary 10, the
  // variant.
  EXPECT_EQ((*u)[6] >> 4, 4);
  EXPECT_EQ((*u)[8] >> 6, 2);
  std::string text = uuid_to_string(*u);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  // In the 36-character text, hyphens sit at 8, 13, 18 and 23, so index 14 is the first digit of
  // the third group: the version digit.
  EXPECT_EQ(text[14], '4');
  Uuid fixed{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
  EXPECT_EQ(uuid_to_string(fixed), "12345678-9abc-4def-8001-0203040506ff");
}

// The getentropy failure comes back as an Io error that keeps its errno, not as a bug. rfind at
// position 0 checks that the message starts with the given prefix.
TEST(Uuid, EntropyFailureIsAnErrorNotABug) {
  test::FaultLayer faults;
  faults.always(test::Call::Getentropy, test::Fault::fail(ENOSYS));
  auto u = new_uuid_v4();
  ASSERT_FALSE(u.ok());
  EXPECT_FALSE(u.error().is_bug());
  EXPECT_EQ(u.error().kind(), ErrorKind::Io);
  EXPECT_EQ(u.error().io_errno(), ENOSYS);
  EXPECT_EQ(u.error().message().rfind("could not retrieve random bytes for uuid: ", 0), 0u);
}

// A zero-length file yields ok with a null mapping instead of an error. Once the file has bytes, a
// fresh mapping shows exactly what was written.
TEST(FileMapping, EmptyFileHasNoMapAndContentIsVisible) {
  TempFile f;
  auto empty = mmap_readonly(f.fd());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, nullptr);
  f.write("hello store");
  auto m = mmap_readonly(f.fd());
  ASSERT_TRUE(m.ok());
  ASSERT_NE(*m, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*m)->bytes().data()), (*m)->size()), "hello store");
}

// Here a second descriptor in the same process is refused, and closing a duplicate does not drop
// the lock. Both results fit a lock owned by the open file description, not by the process.
TEST(WriterSlotLock, ExcludesOtherDescriptionsAndSurvivesClosingADuplicate) {
  TempFile f;
  int other = open(f.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);

  ASSERT_EQ(*try_lock_byte(f.fd(), kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Acquired);
  // A second description in the same process is excluded.
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Contended);
  // Another byte is free.
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset + 1, OwnerProcess::current()), LockAttempt::Acquired);

  // Closing a duplicate (as the commit's flush does) keeps the lock.
  int dup = fcntl(f.fd(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(dup, 0);
  // The duplicate shares the description with f.fd(), which stays open, so the byte is still held
  // when the duplicate is closed.
  close(dup);
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Contended);

  ASSERT_TRUE(release_writer_slot_lock(f.fd(), OwnerProcess::current()).ok());
  EXPECT_EQ(*try_lock_byte(other, kWriterLockByteOffset, OwnerProcess::current()), LockAttempt::Acquired);
  close(other);
}

// The delay doubles from 1 µs on each attempt until it reaches the 2000 µs cap. After 1024 comes
// 2000, because 2048 would exceed the cap.
TEST(WriterSlotLock, BacksOffThenFailsBusy) {
  std::vector<uint64_t> expected_prefix = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2000, 2000};
  for (size_t i = 0; i < expected_prefix.size(); ++i) {
    EXPECT_EQ(writer_slot_backoff_micros(static_cast<int>(i)), expected_prefix[i]) << i;
  }

  TempFile f;
  int other = open(f.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(acquire_writer_slot_lock(f.fd(), OwnerProcess::current()).ok());
  int sleeps = 0;
  // The injected sleeper only counts, so no real time passes. It is called kWriterSlotMaxAttempts
  // times before the attempt gives up with Busy.
  Status s = acquire_writer_slot_lock(other, OwnerProcess::current(), [&](uint64_t) { ++sleeps; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(s.error().message(), "writer slot lock contended past max attempts");
  EXPECT_EQ(sleeps, kWriterSlotMaxAttempts);
  close(other);
}

TEST(WriterSlotLock, InterruptedLockCallIsRepeated) {
  TempFile f;
  test::FaultLayer faults;
  // Only the first lock call is interrupted. try_lock_byte repeats it, so the fault layer counts
  // two calls and the lock is still acquired.
  faults.script(test::Call::FcntlLock, {test::Fault::interrupt()});
  auto r = try_lock_byte(f.fd(), kWriterLockByteOffset, OwnerProcess::current());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, LockAttempt::Acquired);
  EXPECT_EQ(faults.count(test::Call::FcntlLock), 2u);
}

}  // namespace
}  // namespace zorbet
