/*
 * Wraps the POSIX calls in a table of function pointers and builds whole-buffer I/O loops on top
 * of it. `ops()` returns whichever table an atomic pointer names; it starts at the real calls, and
 * `ScopedOpsOverride` swaps in another table for its lifetime and puts the previous one back when
 * destroyed, so overrides nest when they are destroyed in reverse order. Every read and write
 * helper calls through `ops()`, splits the request into pieces of at most kMaxIoChunk bytes,
 * retries on EINTR and turns a zero-byte transfer into an error instead of looping. The positioned
 * helpers also check, before each call, that offset plus progress fits in off_t.
 */
#include "core/sys_io.h"

#include "core/bytes.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace zorbet::sys {

namespace {

// open and fcntl are variadic, so these fixed-signature wrappers give the table plain function
// pointers. The dup wrapper also fixes the command to F_DUPFD_CLOEXEC.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lk) { return ::fcntl(fd, cmd, lk); }
int real_dup_cloexec(int fd, int min_fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, min_fd); }
int real_getentropy(void* buf, size_t n) { return ::getentropy(buf, n); }

const Ops kRealOps = {
    real_open, ::close, ::read, ::write, ::pread, ::pwrite, ::lseek, ::fstat, ::fsync,
    ::ftruncate, real_fcntl_lock, real_dup_cloexec, ::unlink, ::rename, real_getentropy,
};

// The acquire load in ops() pairs with the release stores in the override, so a swapped-in table
// is fully visible to readers.
std::atomic<const Ops*> g_ops{&kRealOps};

}  // namespace

const Ops& real_ops() { return kRealOps; }
const Ops& ops() { return *g_ops.load(std::memory_order_acquire); }

// Keeps a pointer to `table` rather than a copy, so the table must outlive the override. The
// exchange returns the previous table, which the destructor restores.
ScopedOpsOverride::ScopedOpsOverride(const Ops& table)
    : previous_(g_ops.exchange(&table, std::memory_order_acq_rel)) {}
ScopedOpsOverride::~ScopedOpsOverride() { g_ops.store(previous_, std::memory_order_release); }

Status read_exact(int fd, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // Each call asks for at most kMaxIoChunk bytes. A short count just moves `done` forward.
    size_t want = std::min(buf.size() - done, kMaxIoChunk);
    ssize_t n = ops().read(fd, buf.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    // A zero-byte read means end of file before the buffer was full.
    if (n == 0) return Error::io_message("failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Status write_all(int fd, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t want = std::min(buf.size() - done, kMaxIoChunk);
    ssize_t n = ops().write(fd, buf.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    if (n == 0) return Error::io_message("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Status pread_exact(int fd, std::span<uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t at;
    // Checked again on every pass because `done` grows. The check fails when the uint64 sum
    // overflows or the offset exceeds off_t's maximum.
    if (!checked_add(offset, done, at) || at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error::io(EOVERFLOW);
    }
    size_t want = std::min(buf.size() - done, kMaxIoChunk);
    ssize_t n = ops().pread(fd, buf.data() + done, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    if (n == 0) return Error::io_message("failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Status pwrite_all(int fd, std::span<const uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t at;
    if (!checked_add(offset, done, at) || at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error::io(EOVERFLOW);
    }
    size_t want = std::min(buf.size() - done, kMaxIoChunk);
    ssize_t n = ops().pwrite(fd, buf.data() + done, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    if (n == 0) return Error::io_message("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Status seek_to(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Error::io(EOVERFLOW);
  if (ops().lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::io(errno);
  return ok_status();
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (ops().fstat(fd, &st) != 0) return Error::io(errno);
  // st_size is converted to uint64_t as is.
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace zorbet::sys
