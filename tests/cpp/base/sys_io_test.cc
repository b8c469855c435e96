/*
 * Tests the sys I/O wrappers over an in-memory file, through a fault layer that scripts what each
 * read, write, pread and pwrite returns. The loops must retry on EINTR and short transfers, and
 * report end of file or a zero-byte write as Io errors with fixed texts. They also advance
 * positioned offsets by what moved, split huge transfers into chunks, and turn seek, size and path
 * failures into Io errors. The fixture's reset replaces the file and the script together before
 * each case; asked and offsets then read the layer's log. A last test forks to check that getpid
 * answers each process its own id.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/sys_io.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

// One scripted answer of read/write/pread/pwrite: move up to `n` bytes (kAll:
// as many as asked), or fail with `err`.
struct Step {
  // kAll lets the call through untouched; any other n caps the bytes the call may move.
  size_t n;
  int err = 0;
};
constexpr size_t kAll = std::numeric_limits<size_t>::max();
// A failing step moves nothing; n is ignored because err is non-zero.
Step fail(int err) { return Step{0, err}; }

Bytes counting(size_t n) {
  Bytes b(n);
  // Since 7 is odd, the first 256 bytes are all distinct, so a shifted or repeated byte changes
  // any comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

struct LoopCase {
  const char* name;
  std::deque<Step> steps;
  size_t len;
  // Counts the transfer calls the layer logs, retries and failures included.
  size_t calls;
  int errnum;           // expected Io errno, 0 for none
  std::string message;  // expected Io message when errnum is 0, "" for success
};

// Each test works on an in-memory file through the fault layer, which plays
// the scripted steps; calls past the script go to the file.
class SysIo : public ::testing::Test {
 protected:
  SysIo() { reset(); }
  ~SysIo() override { ::close(fd_); }

  // A fresh empty file whose transfers follow `steps`.
  void reset(const std::deque<Step>& steps = {}) {
    // The previous memfd is closed first, so the fixture holds one descriptor however many times
    // it resets.
    if (fd_ >= 0) ::close(fd_);
    fd_ = memfd_create("sys_io_test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // Rules and log are cleared so each case's counts start at zero and no earlier always() rule
    // applies to it.
    faults_.clear_rules();
    faults_.clear_log();
    std::vector<test::Fault> answers;
    for (const Step& st : steps) {
      // err wins over n, and kAll becomes a plain pass so the call reaches the file.
      answers.push_back(st.err != 0 ? test::Fault::fail(st.err)
                                    : st.n == kAll ? test::Fault::pass()
                                                   : test::Fault::limit(st.n));
    }
    // All four transfer calls share one list, so the steps apply in call order whichever call the
    // code under test makes.
    faults_.script(test::kTransferCalls, answers);
  }
  // Puts `source` where reads start: at the file's start and at offset 100.
  void set_source(const Bytes& source) {
    source_ = source;
    // The write at 0 feeds read_exact, because a new descriptor's offset is 0; the write at 100
    // feeds pread_exact at offset 100.
    ASSERT_EQ(::pwrite(fd_, source.data(), source.size(), 0), static_cast<ssize_t>(source.size()));
    ASSERT_EQ(::pwrite(fd_, source.data(), source.size(), 100), static_cast<ssize_t>(source.size()));
  }
  // What landed from offset `from` on.
  Bytes sink(uint64_t from) const {
    Bytes all(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(::pread(fd_, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    // The whole file is read back and cut at from; a from at or past the end yields no bytes.
    return from >= all.size() ? Bytes{} : Bytes(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  }
  // The counts the transfers asked for.
  std::vector<size_t> asked() const {
    std::vector<size_t> out;
    for (const test::CallRecord& r : faults_.log(test::kTransferCalls)) out.push_back(r.size);
    return out;
  }
  // The offsets the positioned calls and the seeks named.
  std::vector<off_t> offsets() const {
    std::vector<off_t> out;
    for (const test::CallRecord& r : faults_.log({test::Call::Pread, test::Call::Pwrite, test::Call::Lseek})) {
      // Failed seeks are dropped; pread and pwrite offsets are kept whether or not the call
      // succeeded.
      if (r.call != test::Call::Lseek || r.result >= 0) out.push_back(static_cast<off_t>(r.offset));
    }
    return out;
  }

  void check(const LoopCase& c, const Status& s) const;

  int fd_ = -1;
  Bytes source_;
  test::FaultLayer faults_;
};

void SysIo::check(const LoopCase& c, const Status& s) const {
  EXPECT_EQ(asked().size(), c.calls) << c.name;
  // A case with neither errno nor message expects success; errnum alone is enough to expect
  // failure.
  if (c.errnum == 0 && c.message.empty()) {
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().to_string();
    return;
  }
  ASSERT_FALSE(s.ok()) << c.name;
  EXPECT_EQ(s.error().kind(), ErrorKind::Io) << c.name;
  EXPECT_EQ(s.error().io_errno(), c.errnum) << c.name;
  // Message cases also pin io_errno to 0, since their errnum is 0; errno cases leave the text
  // unchecked.
  if (!c.message.empty()) {
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

TEST_F(SysIo, ReadLoopsThroughInterruptsAndShortReads) {
  // For example, "EINTR and short reads" moves 3 bytes, retries, moves 1 and then the other 6:
  // five logged calls for 10 bytes.
  const LoopCase cases[] = {
      {"whole at once", {}, 10, 1, 0, ""},
      {"EINTR and short reads", {fail(EINTR), {3}, fail(EINTR), {1}, {kAll}}, 10, 5, 0, ""},
      {"one byte at a time", {{1}, {1}, {1}, {1}}, 4, 4, 0, ""},
      {"end of file first", {{4}, {0}}, 10, 2, 0, "failed to fill whole buffer"},
      {"EIO after progress", {{2}, fail(EIO)}, 10, 2, EIO, ""},
      {"empty buffer makes no call", {fail(EIO)}, 0, 0, 0, ""},
  };
  // Each case runs twice: through read_exact at the descriptor's offset and through pread_exact at
  // 100, where set_source put the same bytes.
  for (bool positioned : {false, true}) {
    for (const LoopCase& c : cases) {
      reset(c.steps);
      set_source(counting(64));
      Bytes buf(c.len);
      Status s = positioned ? sys::pread_exact(fd_, buf, 100) : sys::read_exact(fd_, buf);
      check(c, s);
      if (s.ok()) {
        EXPECT_EQ(buf, Bytes(source_.begin(), source_.begin() + static_cast<ptrdiff_t>(c.len))) << c.name;
      }
    }
  }
}

TEST_F(SysIo, WriteLoopsThroughInterruptsShortWritesAndStopsOnZero) {
  // After 3 bytes a zero-byte write ends the loop with a message instead of a retry, so only 2
  // calls are logged.
  const LoopCase cases[] = {
      {"whole at once", {}, 10, 1, 0, ""},
      {"EINTR and short writes", {{4}, fail(EINTR), {1}, fail(EINTR), {kAll}}, 10, 5, 0, ""},
      {"zero-byte write", {{3}, {0}}, 10, 2, 0, "failed to write whole buffer"},
      {"ENOSPC", {{6}, fail(ENOSPC)}, 10, 2, ENOSPC, ""},
      {"EDQUOT at once", {fail(EDQUOT)}, 10, 1, EDQUOT, ""},
      {"empty buffer makes no call", {fail(EIO)}, 0, 0, 0, ""},
  };
  for (bool positioned : {false, true}) {
    for (const LoopCase& c : cases) {
      reset(c.steps);
      Bytes data = counting(c.len);
      Status s = positioned ? sys::pwrite_all(fd_, data, 100) : sys::write_all(fd_, data);
      check(c, s);
      // Whatever was accepted is the buffer's prefix, in order, no byte twice.
      const Bytes landed = sink(positioned ? 100 : 0);
      ASSERT_LE(landed.size(), data.size()) << c.name;
      EXPECT_EQ(landed, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(landed.size()))) << c.name;
      if (s.ok()) {
        EXPECT_EQ(landed.size(), data.size()) << c.name;
      }
    }
  }
}

TEST_F(SysIo, PositionedCallsAdvanceTheOffsetByWhatMoved) {
  reset({{3}, fail(EINTR), {2}, {kAll}});
  set_source(counting(32));
  Bytes buf(10);
  ASSERT_TRUE(sys::pread_exact(fd_, buf, 100).ok());
  // Reading 10 bytes at 100: 3 move, the EINTR retry stays at 103, 2 more move, and the rest is
  // read from 105.
  EXPECT_EQ(offsets(), (std::vector<off_t>{100, 103, 103, 105}));

  reset({{4}, {1}, fail(EINTR), {kAll}});
  Bytes data = counting(8);
  ASSERT_TRUE(sys::pwrite_all(fd_, data, 7).ok());
  // Writing 8 bytes at 7: 4 then 1 move, bringing the offset to 11 and 12, and the EINTR retry
  // repeats 12.
  EXPECT_EQ(offsets(), (std::vector<off_t>{7, 11, 12, 12}));

  reset();
  // One past off_t's maximum cannot be passed to pread, so it is refused with EOVERFLOW before any
  // transfer is logged.
  Status past = sys::pread_exact(fd_, buf, static_cast<uint64_t>(std::numeric_limits<off_t>::max()) + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().io_errno(), EOVERFLOW);
  EXPECT_TRUE(asked().empty());
}

TEST_F(SysIo, NoCallPassesMoreThanTheChunkLimit) {
  // 5 GiB of address space, never backed: the layer answers every transfer
  // in whole without touching it.
  const size_t len = size_t{5} << 30;
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The cap per call is kMaxIoChunk, so 5 GiB splits into two full chunks and the rest. This list
  // holds only if one chunk lies between 5/3 and 5/2 GiB.
  const std::vector<size_t> expected = {sys::kMaxIoChunk, sys::kMaxIoChunk, len - 2 * sys::kMaxIoChunk};
  // kWhole answers each call as having moved all it asked for.
  faults_.always(test::kTransferCalls, test::Fault::returns(test::Fault::kWhole));
  ASSERT_TRUE(sys::read_exact(fd_, std::span<uint8_t>(static_cast<uint8_t*>(p), len)).ok());
  EXPECT_EQ(asked(), expected);
  // reset drops the always rule and the log, so the rule is set again for the write.
  reset();
  faults_.always(test::kTransferCalls, test::Fault::returns(test::Fault::kWhole));
  ASSERT_TRUE(sys::write_all(fd_, std::span<const uint8_t>(static_cast<const uint8_t*>(p), len)).ok());
  EXPECT_EQ(asked(), expected);
  munmap(p, len);
}

TEST_F(SysIo, SeekAndSizeFailuresAreIo) {
  ASSERT_TRUE(sys::seek_to(fd_, 4096).ok());
  EXPECT_EQ(offsets(), (std::vector<off_t>{4096}));

  // Same bound as for pread: an offset past off_t's maximum fails with EOVERFLOW.
  Status big = sys::seek_to(fd_, static_cast<uint64_t>(std::numeric_limits<off_t>::max()) + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().io_errno(), EOVERFLOW);

  // From here every lseek fails with ESPIPE, the errno a seek on a pipe gets.
  faults_.always(test::Call::Lseek, test::Fault::fail(ESPIPE));
  Status pipe = sys::seek_to(fd_, 0);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().kind(), ErrorKind::Io);
  EXPECT_EQ(pipe.error().io_errno(), ESPIPE);

  // A failing fstat makes file_size fail with the same errno.
  faults_.always(test::Call::Fstat, test::Fault::fail(EBADF));
  auto size = sys::file_size(fd_);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().io_errno(), EBADF);
}

TEST(SysPath, ANulByteAnywhereIsIoWithoutErrno) {
  using namespace std::string_literals;
  const struct {
    std::string path;
    bool ok;
  } cases[] = {{"", true}, {"dir/store.zbs", true}, {"\0"s, false}, {"a\0b"s, false}, {"store.zbs\0"s, false}};
  for (const auto& c : cases) {
    Status st = sys::check_path(c.path);
    // The size is printed because a path holding a NUL would print cut short.
    EXPECT_EQ(st.ok(), c.ok) << c.path.size();
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind(), ErrorKind::Io);
      // The error is Io but carries no errno, so io_errno is 0.
      EXPECT_EQ(st.error().io_errno(), 0);
      EXPECT_EQ(st.error().message(), "file name contained an unexpected NUL byte");
    }
  }
}

// The real table keeps the process id after the first call; a child made by
// fork() must get its own, at every depth, and the parent keeps its own.
TEST(SysGetpid, RealTableAnswersEachProcessItsOwnIdAcrossForks) {
  const pid_t parent = ::getpid();
  ASSERT_EQ(sys::real_ops().getpid(), parent);
  ASSERT_EQ(sys::real_ops().getpid(), parent);
  int fds[2];
  // The pipe carries the child's results back, since test failures in a forked child are not
  // reported by the parent.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One byte per check: the child's own id, then a grandchild's.
    char ok[2] = {sys::real_ops().getpid() == ::getpid() && ::getpid() != parent ? '1' : '0', '0'};
    const pid_t mine = ::getpid();
    const pid_t grandchild = ::fork();
    // The grandchild reports by exit code: 0 when the table gives its own id, not the child's.
    if (grandchild == 0) ::_exit(sys::real_ops().getpid() == ::getpid() && ::getpid() != mine ? 0 : 1);
    int status = 0;
    if (grandchild > 0 && ::waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0 && sys::real_ops().getpid() == mine) {
      ok[1] = '1';
    }
    // The child ends with _exit, which runs no inherited atexit handlers or static destructors;
    // exit code 2 marks a failed pipe write.
    const bool written = ::write(fds[1], ok, sizeof ok) == static_cast<ssize_t>(sizeof ok);
    ::_exit(written ? 0 : 2);
  }
  ::close(fds[1]);
  char got[2] = {0, 0};
  // Both bytes must arrive; a short read leaves zeros, which fail the checks below.
  EXPECT_EQ(::read(fds[0], got, sizeof got), 2);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got[0], '1') << "the child saw another id than its own";
  EXPECT_EQ(got[1], '1') << "the grandchild saw another id than its own";
  // After the forks the parent's table still gives the parent's own id.
  EXPECT_EQ(sys::real_ops().getpid(), parent);
}

}  // namespace
}  // namespace zorbet
