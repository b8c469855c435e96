/*
 * Derives the work path of a compaction from its store path and guards the work file with a lock
 * on byte 0 held through an open file description. A compaction calls clear_stale before creating
 * the file, take once the file exists, and check_names_locked_file before the rename; the
 * WorkFileLock keeps the descriptor open, and so the lock held, until it is destroyed or moved
 * over.
 */
#include "db/compact_work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_io.h"

namespace zorbet::db {
namespace {

// The byte the lock covers. Not the store's writer slot byte (192), which
// the work file's own engine takes at its commit through another
// description.
constexpr off_t kWorkLockByte = 0;

Error busy_work_file() { return Error::busy("compact: another compaction is using the work file"); }

// true: locked; false: another description holds it.
Result<bool> try_lock(int fd) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = kWorkLockByte;
  lk.l_len = 1;
  // F_OFD_SETLK does not wait: a lock held through any other open description of the file, even
  // one in this process, fails at once with EAGAIN or EACCES, which means another compaction holds
  // it.
  while (sys::ops().fcntl_lock(fd, F_OFD_SETLK, &lk) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Error::io(errno, "compact: lock the work file");
  }
  return true;
}

Result<struct stat> fd_stat(int fd) {
  struct stat st {};
  while (sys::ops().fstat(fd, &st) != 0) {
    if (errno == EINTR) continue;
    return Error::io(errno, "compact: status of the work file");
  }
  return st;
}

void close_fd(int fd) {
  if (fd >= 0) sys::ops().close(fd);
}

}  // namespace

// Traced: "dir/a.zbs" has its slash at 3 and its dot at 5 > 4, giving "dir/a.zorbet.compacting";
// in "dir.v/a" the dot at 3 is before the name, giving "dir.v/a.zorbet.compacting"; ".notes" has
// its dot at 0 == name_start, so it is not taken as an extension.
std::string compaction_work_path(std::string_view store_path) {
  const size_t slash = store_path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = store_path.rfind('.');
  std::string work;
  if (dot != std::string_view::npos && dot > name_start) {
    work.assign(store_path.substr(0, dot + 1));
  } else {
    work.assign(store_path);
    work.push_back('.');
  }
  work.append("zorbet.compacting");
  return work;
}

Status WorkFileLock::clear_stale(const std::string& work_path) {
  // A path that check_path rejects is treated as having nothing to clear.
  if (!sys::check_path(work_path).ok()) return ok_status();
  int fd;
  while ((fd = sys::ops().open(work_path.c_str(), O_RDWR | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    // Any failed open other than a missing file still tries the unlink, and its result is ignored;
    // either way the way counts as clear.
    if (errno != ENOENT) sys::ops().unlink(work_path.c_str());
    return ok_status();
  }
  Result<bool> locked = try_lock(fd);
  // Only a clean refusal blocks; a lock call that errs is treated like one we won, as stale.
  if (locked.ok() && !*locked) {
    close_fd(fd);
    return busy_work_file();
  }
  // Locked by us, or a lock that failed otherwise: the file is stale.
  sys::ops().unlink(work_path.c_str());
  // Closed only after the unlink, so our lock still covers the file while its name goes away.
  close_fd(fd);
  return ok_status();
}

Result<WorkFileLock> WorkFileLock::take(const std::string& work_path) {
  ZORBET_TRY(sys::check_path(work_path));
  int fd;
  while ((fd = sys::ops().open(work_path.c_str(), O_RDWR | O_CLOEXEC, 0)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return Error::io(errno, "compact: open the work file");
  // Wrapped before locking, so every early return closes the descriptor through the destructor.
  WorkFileLock lock(fd);
  ZORBET_ASSIGN_OR_RETURN(const bool locked, try_lock(fd));
  if (!locked) return busy_work_file();
  return lock;
}

WorkFileLock& WorkFileLock::operator=(WorkFileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

WorkFileLock::~WorkFileLock() { close_fd(fd_); }

Status WorkFileLock::check_names_locked_file(const std::string& work_path) const {
  ZORBET_ASSIGN_OR_RETURN(const struct stat held, fd_stat(fd_));
  struct stat named {};
  // A failing stat, such as a removed path, counts as a replacement, as does a different device or
  // inode.
  if (::stat(work_path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return Error::io_message("compact: the work file was replaced while compacting");
  }
  return ok_status();
}

}  // namespace zorbet::db
