#include "file/store/durability.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "base/sys_io.h"

namespace zorbet {

namespace {

// fsync, repeated while a signal interrupts it.
Status fsync_retrying(int fd) {
  for (;;) {
    if (sys::ops().fsync(fd) == 0) return ok_status();
    int e = errno;
    if (e != EINTR) return Error::io(e);
  }
}

// Errors that say the descriptor cannot be synced this way at all, rather
// than that the sync failed. ENOTSUP and EOPNOTSUPP share a value on Linux,
// hence comparisons rather than a switch.
bool sync_unsupported(int e) { return e == EINVAL || e == ENOTTY || e == ENOTSUP || e == ENOSYS || e == EOPNOTSUPP; }

// What a directory may answer when its file system cannot sync directories.
// ENOTTY is not among them: it means the descriptor is not what we opened.
bool dir_sync_unsupported(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS || e == EOPNOTSUPP; }

std::string parent_dir_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

const char* durability_name(Durability d) {
  switch (d) {
    case Durability::SyncAll: return "SyncAll";
    case Durability::FullSync: return "FullSync";
    case Durability::Buffered: return "Buffered";
  }
  return "Unknown";
}

Status sync_file(int fd, Durability mode) {
  switch (mode) {
    case Durability::Buffered: return ok_status();
    case Durability::SyncAll: return fsync_retrying(fd);
    case Durability::FullSync: {
      Status first = fsync_retrying(fd);
      if (first.ok() || !sync_unsupported(first.error().io_errno())) return first;
      return fsync_retrying(fd);
    }
  }
  return Error::bug("unknown durability mode");
}

Status sync_parent_dir(const std::string& path, Durability mode) {
  if (mode == Durability::Buffered) return ok_status();
  std::string dir = parent_dir_of(path);
  if (!sys::check_path(dir).ok()) return Error::io_message("path contains a NUL byte: cannot open its directory");
  int dfd;
  for (;;) {
    dfd = sys::ops().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd >= 0) break;
    if (errno != EINTR) return Error::io(errno);
  }
  Status st = sync_file(dfd, mode);
  // A failed close of a read-only directory descriptor loses nothing.
  (void)sys::ops().close(dfd);
  if (!st.ok() && dir_sync_unsupported(st.error().io_errno())) return ok_status();
  return st;
}

void SyncFailureLatch::record(const Error& error) {
  MutexLock lock(mu_);
  if (!first_) first_ = error;
  failed_.store(true, std::memory_order_release);
}

Status SyncFailureLatch::check() const {
  if (!failed()) return ok_status();
  MutexLock lock(mu_);
  return Error::io_message("an earlier sync of this file failed (" + first_->message() +
                           "); reopen the store before committing again");
}

std::optional<Error> SyncFailureLatch::first_failure() const {
  MutexLock lock(mu_);
  return first_;
}

Status sync_file(int fd, const OwnerProcess& owner, Durability mode, SyncFailureLatch& latch) {
  ZORBET_TRY(owner.check());
  Status st = sync_file(fd, mode);
  if (!st.ok()) {
    latch.record(st.error());
    return st;
  }
  return latch.check();
}

}  // namespace zorbet
