// Helpers shared by the segment read and write tests: an in-memory file,
// hand-made segments and error assertions.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/sys_io.h"
#include "file/store/segment_io.h"

namespace zorbet::test {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// An in-memory file: each test gets its own descriptor.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("segment_test", MFD_CLOEXEC)) {}
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }

  Bytes image() const {
    Bytes b(size());
    EXPECT_TRUE(sys::pread_exact(fd_, b, 0).ok());
    return b;
  }
  void set_image(ByteSpan b) {
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_TRUE(sys::pwrite_all(fd_, b, 0).ok());
  }
  void patch(uint64_t off, ByteSpan b) { EXPECT_TRUE(sys::pwrite_all(fd_, b, off).ok()); }
  void truncate(uint64_t len) { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(len)), 0); }
  uint64_t size() const { return sys::file_size(fd_).value(); }

 private:
  int fd_;
};

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 7);  // compressible, not trivial
  return b;
}

// Appends a segment whose header is written as given (checksum computed over
// `stored` unless `keep_checksum`), for shapes no writer produces.
inline SegmentRef append_raw(int fd, SegmentHeader h, ByteSpan stored, bool keep_checksum = false) {
  uint64_t off = sys::file_size(fd).value();
  h.payload_length = stored.size();
  if (!keep_checksum) h.checksum = blake3(stored);
  auto head = h.encode();
  EXPECT_TRUE(sys::pwrite_all(fd, head, off).ok());
  EXPECT_TRUE(sys::pwrite_all(fd, stored, off + 76).ok());
  return SegmentRef{h.segment_id, off, stored.size() + 76, h.checksum};
}

inline void expect_error(const Error& e, ErrorKind kind, const std::string& message, const std::string& label) {
  EXPECT_EQ(e.kind(), kind) << label << ": " << e.to_string();
  EXPECT_EQ(e.message(), message) << label;
}

template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message, const std::string& label) {
  ASSERT_FALSE(r.ok()) << label << ": unexpectedly succeeded";
  expect_error(r.error(), kind, message, label);
}

}  // namespace zorbet::test
