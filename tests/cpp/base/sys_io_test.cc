#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/sys_io.h"

namespace zorbet {
namespace {

// One scripted answer of read/write/pread/pwrite: move up to `n` bytes (kAll:
// as many as asked), or fail with `err`.
struct Step {
  size_t n;
  int err = 0;
};
constexpr size_t kAll = std::numeric_limits<size_t>::max();
Step fail(int err) { return Step{0, err}; }

// The fake file: reads come from `source`, writes land in `sink`. With
// `touch_memory` off the fake never dereferences the buffer, so a test can
// pass a huge reserved-but-unbacked span.
struct Fake {
  std::deque<Step> steps;
  Bytes source;
  size_t source_pos = 0;
  Bytes sink;
  std::vector<size_t> asked;
  std::vector<off_t> offsets;
  bool touch_memory = true;
  int lseek_errno = 0;
};
Fake f;

ssize_t answer(size_t n, size_t available) {
  f.asked.push_back(n);
  Step s = f.steps.empty() ? Step{kAll} : f.steps.front();
  if (!f.steps.empty()) f.steps.pop_front();
  if (s.err != 0) {
    errno = s.err;
    return -1;
  }
  size_t k = std::min({n, s.n, available});
  return static_cast<ssize_t>(k);
}
ssize_t fake_read(int, void* buf, size_t n) {
  size_t available = f.touch_memory ? f.source.size() - f.source_pos : kAll;
  ssize_t k = answer(n, available);
  if (k > 0 && f.touch_memory) {
    std::memcpy(buf, f.source.data() + f.source_pos, static_cast<size_t>(k));
    f.source_pos += static_cast<size_t>(k);
  }
  return k;
}
ssize_t fake_write(int, const void* buf, size_t n) {
  ssize_t k = answer(n, kAll);
  if (k > 0 && f.touch_memory) {
    auto p = static_cast<const uint8_t*>(buf);
    f.sink.insert(f.sink.end(), p, p + k);
  }
  return k;
}
ssize_t fake_pread(int fd, void* buf, size_t n, off_t off) {
  f.offsets.push_back(off);
  return fake_read(fd, buf, n);
}
ssize_t fake_pwrite(int fd, const void* buf, size_t n, off_t off) {
  f.offsets.push_back(off);
  return fake_write(fd, buf, n);
}
off_t fake_lseek(int, off_t off, int) {
  if (f.lseek_errno != 0) {
    errno = f.lseek_errno;
    return -1;
  }
  f.offsets.push_back(off);
  return off;
}
int fake_fstat(int, struct stat*) {
  errno = EBADF;
  return -1;
}

class SysIo : public ::testing::Test {
 protected:
  SysIo() : ops_(make_ops()), guard_(ops_) { f = Fake{}; }
  static sys::Ops make_ops() {
    sys::Ops o = sys::real_ops();
    o.read = fake_read;
    o.write = fake_write;
    o.pread = fake_pread;
    o.pwrite = fake_pwrite;
    o.lseek = fake_lseek;
    o.fstat = fake_fstat;
    return o;
  }
  sys::Ops ops_;
  sys::ScopedOpsOverride guard_;
};

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

struct LoopCase {
  const char* name;
  std::deque<Step> steps;
  size_t len;
  size_t calls;
  int errnum;           // expected Io errno, 0 for none
  std::string message;  // expected Io message when errnum is 0, "" for success
};

void check(const LoopCase& c, const Status& s) {
  EXPECT_EQ(f.asked.size(), c.calls) << c.name;
  if (c.errnum == 0 && c.message.empty()) {
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().to_string();
    return;
  }
  ASSERT_FALSE(s.ok()) << c.name;
  EXPECT_EQ(s.error().kind(), ErrorKind::Io) << c.name;
  EXPECT_EQ(s.error().io_errno(), c.errnum) << c.name;
  if (!c.message.empty()) {
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

TEST_F(SysIo, ReadLoopsThroughInterruptsAndShortReads) {
  const LoopCase cases[] = {
      {"whole at once", {}, 10, 1, 0, ""},
      {"EINTR and short reads", {fail(EINTR), {3}, fail(EINTR), {1}, {kAll}}, 10, 5, 0, ""},
      {"one byte at a time", {{1}, {1}, {1}, {1}}, 4, 4, 0, ""},
      {"end of file first", {{4}, {0}}, 10, 2, 0, "failed to fill whole buffer"},
      {"EIO after progress", {{2}, fail(EIO)}, 10, 2, EIO, ""},
      {"empty buffer makes no call", {fail(EIO)}, 0, 0, 0, ""},
  };
  for (bool positioned : {false, true}) {
    for (const LoopCase& c : cases) {
      f = Fake{};
      f.steps = c.steps;
      f.source = counting(64);
      Bytes buf(c.len);
      Status s = positioned ? sys::pread_exact(3, buf, 100) : sys::read_exact(3, buf);
      check(c, s);
      if (s.ok()) {
        EXPECT_EQ(buf, Bytes(f.source.begin(), f.source.begin() + static_cast<ptrdiff_t>(c.len))) << c.name;
      }
    }
  }
}

TEST_F(SysIo, WriteLoopsThroughInterruptsShortWritesAndStopsOnZero) {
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
      f = Fake{};
      f.steps = c.steps;
      Bytes data = counting(c.len);
      Status s = positioned ? sys::pwrite_all(3, data, 100) : sys::write_all(3, data);
      check(c, s);
      // Whatever was accepted is the buffer's prefix, in order, no byte twice.
      ASSERT_LE(f.sink.size(), data.size()) << c.name;
      EXPECT_EQ(f.sink, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(f.sink.size()))) << c.name;
      if (s.ok()) {
        EXPECT_EQ(f.sink.size(), data.size()) << c.name;
      }
    }
  }
}

TEST_F(SysIo, PositionedCallsAdvanceTheOffsetByWhatMoved) {
  f.steps = {{3}, fail(EINTR), {2}, {kAll}};
  f.source = counting(32);
  Bytes buf(10);
  ASSERT_TRUE(sys::pread_exact(3, buf, 100).ok());
  EXPECT_EQ(f.offsets, (std::vector<off_t>{100, 103, 103, 105}));

  f = Fake{};
  f.steps = {{4}, {1}, fail(EINTR), {kAll}};
  Bytes data = counting(8);
  ASSERT_TRUE(sys::pwrite_all(3, data, 7).ok());
  EXPECT_EQ(f.offsets, (std::vector<off_t>{7, 11, 12, 12}));

  f = Fake{};
  Status past = sys::pread_exact(3, buf, static_cast<uint64_t>(std::numeric_limits<off_t>::max()) + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().io_errno(), EOVERFLOW);
  EXPECT_TRUE(f.asked.empty());
}

TEST_F(SysIo, NoCallPassesMoreThanTheChunkLimit) {
  // 5 GiB of address space, never backed: the fake never touches it.
  const size_t len = size_t{5} << 30;
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::vector<size_t> expected = {sys::kMaxIoChunk, sys::kMaxIoChunk, len - 2 * sys::kMaxIoChunk};
  f.touch_memory = false;
  ASSERT_TRUE(sys::read_exact(3, std::span<uint8_t>(static_cast<uint8_t*>(p), len)).ok());
  EXPECT_EQ(f.asked, expected);
  f = Fake{};
  f.touch_memory = false;
  ASSERT_TRUE(sys::write_all(3, std::span<const uint8_t>(static_cast<const uint8_t*>(p), len)).ok());
  EXPECT_EQ(f.asked, expected);
  munmap(p, len);
}

TEST_F(SysIo, SeekAndSizeFailuresAreIo) {
  ASSERT_TRUE(sys::seek_to(3, 4096).ok());
  EXPECT_EQ(f.offsets, (std::vector<off_t>{4096}));

  Status big = sys::seek_to(3, static_cast<uint64_t>(std::numeric_limits<off_t>::max()) + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().io_errno(), EOVERFLOW);

  f.lseek_errno = ESPIPE;
  Status pipe = sys::seek_to(3, 0);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().kind(), ErrorKind::Io);
  EXPECT_EQ(pipe.error().io_errno(), ESPIPE);

  auto size = sys::file_size(3);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().io_errno(), EBADF);
}

}  // namespace
}  // namespace zorbet
