// The thin system-call layer. Every file operation of the engine goes through
// `sys::ops()`, so tests can swap in a table that injects EINTR, short reads
// and writes, ENOSPC or fsync failures without touching a real disk fault.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace zorbet::sys {

// Each entry has the POSIX signature and contract (returns -1 and sets errno
// on failure).
struct Ops {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
  off_t (*lseek)(int fd, off_t off, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t len);
  // fcntl with a struct flock argument (F_OFD_SETLK, F_SETLK, F_GETLK, ...).
  int (*fcntl_lock)(int fd, int cmd, struct flock* lk);
  // fcntl(fd, F_DUPFD_CLOEXEC, min_fd).
  int (*dup_cloexec)(int fd, int min_fd);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*getentropy)(void* buf, size_t n);
  // A second name for an existing file; EEXIST when `to` exists.
  int (*link)(const char* from, const char* to);
  // rename that refuses to replace: EEXIST when `to` exists. File systems
  // without the no-replace flag answer EINVAL; the caller picks a fallback.
  int (*rename_noreplace)(const char* from, const char* to);
  // The real table's is process_id(): a copy that a fork clears in the
  // child.
  pid_t (*getpid)();
};

// The operating system's own calls.
const Ops& real_ops();
// The table in force; the real one unless a test installed another.
const Ops& ops();

// Installs `table` for the lifetime of the guard (tests only). `table` must
// outlive the guard. Not meant to be nested across threads.
class ScopedOpsOverride {
 public:
  explicit ScopedOpsOverride(const Ops& table);
  ~ScopedOpsOverride();
  ScopedOpsOverride(const ScopedOpsOverride&) = delete;
  ScopedOpsOverride& operator=(const ScopedOpsOverride&) = delete;

 private:
  const Ops* previous_;
};

// Largest byte count passed to one read or write call.
inline constexpr size_t kMaxIoChunk = 2147483647;

// Reads exactly `buf.size()` bytes at the current file position, repeating
// interrupted and short reads. End of file first is Io without an error
// number, tagged ErrorCause::ShortRead.
Status read_exact(int fd, std::span<uint8_t> buf);
// Writes all of `buf` at the current position. A call that writes 0 bytes is
// Io without an error number.
Status write_all(int fd, std::span<const uint8_t> buf);
// Positioned forms of the two above; the file position is not used.
Status pread_exact(int fd, std::span<uint8_t> buf, uint64_t offset);
Status pwrite_all(int fd, std::span<const uint8_t> buf, uint64_t offset);
// Seeks to an absolute offset.
Status seek_to(int fd, uint64_t offset);
// The file's size from fstat.
Result<uint64_t> file_size(int fd);

// Io (without an error number) when `path` holds a NUL byte: a system call
// would see the path cut short there and act on another file.
Status check_path(std::string_view path);

}  // namespace zorbet::sys
