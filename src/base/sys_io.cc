#include "base/sys_io.h"

#include "base/bytes.h"
#include "base/pool_process.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace zorbet::sys {

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fcntl_lock(int fd, int cmd, struct flock* lk) { return ::fcntl(fd, cmd, lk); }
int real_dup_cloexec(int fd, int min_fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, min_fd); }
int real_getentropy(void* buf, size_t n) { return ::getentropy(buf, n); }
int real_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

const Ops kRealOps = {
    .open = real_open,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fcntl_lock = real_fcntl_lock,
    .dup_cloexec = real_dup_cloexec,
    .unlink = ::unlink,
    .rename = ::rename,
    .getentropy = real_getentropy,
    .link = ::link,
    .rename_noreplace = real_rename_noreplace,
    // Asked for on every staging call by the owner check: the copy that
    // process_id() keeps, which a fork clears in the child.
    .getpid = process_id,
};

std::atomic<const Ops*> g_ops{&kRealOps};

}  // namespace

const Ops& real_ops() { return kRealOps; }
const Ops& ops() { return *g_ops.load(std::memory_order_acquire); }

ScopedOpsOverride::ScopedOpsOverride(const Ops& table)
    : previous_(g_ops.exchange(&table, std::memory_order_acq_rel)) {}
ScopedOpsOverride::~ScopedOpsOverride() { g_ops.store(previous_, std::memory_order_release); }

namespace {

// The loop behind every whole-buffer transfer: at most kMaxIoChunk bytes per
// call, interrupted calls repeated, partial transfers continued, a call that
// moves nothing reported with `stalled()`. `io(done, want)` makes one call
// for the bytes from `done` on.
template <class Call>
Status transfer_all(size_t total, Error (*stalled)(), Call io) {
  size_t done = 0;
  while (done < total) {
    size_t want = std::min(total - done, kMaxIoChunk);
    ssize_t n = io(done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(errno);
    }
    if (n == 0) return stalled();
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

// A read that met the end of the file: the bytes are not there, which in a
// store means a torn or cut tail.
Error read_stalled() { return Error::io_message("failed to fill whole buffer").with_cause(ErrorCause::ShortRead); }
Error write_stalled() { return Error::io_message("failed to write whole buffer"); }

// The file offset `offset + done` as an off_t; false when it does not fit.
bool positioned(uint64_t offset, size_t done, off_t& at) {
  uint64_t sum;
  if (!checked_add(offset, done, sum) || sum > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  at = static_cast<off_t>(sum);
  return true;
}

}  // namespace

Status read_exact(int fd, std::span<uint8_t> buf) {
  return transfer_all(buf.size(), read_stalled,
                      [&](size_t done, size_t want) { return ops().read(fd, buf.data() + done, want); });
}

Status write_all(int fd, std::span<const uint8_t> buf) {
  return transfer_all(buf.size(), write_stalled,
                      [&](size_t done, size_t want) { return ops().write(fd, buf.data() + done, want); });
}

Status pread_exact(int fd, std::span<uint8_t> buf, uint64_t offset) {
  return transfer_all(buf.size(), read_stalled, [&](size_t done, size_t want) -> ssize_t {
    off_t at;
    if (!positioned(offset, done, at)) {
      errno = EOVERFLOW;
      return -1;
    }
    return ops().pread(fd, buf.data() + done, want, at);
  });
}

Status pwrite_all(int fd, std::span<const uint8_t> buf, uint64_t offset) {
  return transfer_all(buf.size(), write_stalled, [&](size_t done, size_t want) -> ssize_t {
    off_t at;
    if (!positioned(offset, done, at)) {
      errno = EOVERFLOW;
      return -1;
    }
    return ops().pwrite(fd, buf.data() + done, want, at);
  });
}

Status seek_to(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return Error::io(EOVERFLOW);
  while (ops().lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    if (errno != EINTR) return Error::io(errno);
  }
  return ok_status();
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  while (ops().fstat(fd, &st) != 0) {
    if (errno != EINTR) return Error::io(errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

Status check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error::io_message("file name contained an unexpected NUL byte");
  }
  return ok_status();
}

}  // namespace zorbet::sys
