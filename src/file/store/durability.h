// Flushing the store file and its directory to stable storage.
//
// Linux has no full-sync file control, so both strong modes end in fsync:
//   SyncAll   fsync, repeated while interrupted (EINTR).
//   FullSync  fsync, repeated while interrupted; when the descriptor does not
//             support syncing (EINVAL, ENOTTY, ENOTSUP, ENOSYS, EOPNOTSUPP)
//             the SyncAll sync is tried instead and its result returned.
//   Buffered  nothing at all; no system call is made.
// Every system call goes through sys::ops().
//
// After a failed fsync the kernel may already have dropped the dirty pages
// and cleared the error, so a later fsync that succeeds proves nothing about
// the data written before the failure. SyncFailureLatch remembers the first
// failure for the life of an open file; the commit checks it before every
// commit and refuses until the store is reopened.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "file/store/owner_process.h"

namespace zorbet {

enum class Durability : uint8_t { SyncAll = 0, FullSync = 1, Buffered = 2 };

const char* durability_name(Durability d);

// Flushes one open file or directory. Failures are Io with the error number.
Status sync_file(int fd, Durability mode);

// Makes the directory entry of `path` durable by syncing the directory that
// holds it ("." for a bare file name), opened O_RDONLY|O_DIRECTORY|O_CLOEXEC.
// A directory the file system cannot sync (EINVAL, ENOTSUP, ENOSYS,
// EOPNOTSUPP) is not an error; ENOTTY and every other failure is. Buffered
// does not even open the directory.
Status sync_parent_dir(const std::string& path, Durability mode);

// Sticky record of a failed sync of one file. Thread-safe: record() may race
// with check() and with other record() calls; the first recorded error wins
// and the latch never resets (a new latch comes with a reopen).
class SyncFailureLatch {
 public:
  void record(const Error& error) EXCLUDES(mu_);
  // Success until a failure was recorded; afterwards always Io, naming the
  // first failure and asking for a reopen.
  Status check() const EXCLUDES(mu_);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The first recorded failure, as it was reported.
  std::optional<Error> first_failure() const EXCLUDES(mu_);

 private:
  std::atomic<bool> failed_{false};
  mutable Mutex mu_;
  std::optional<Error> first_ GUARDED_BY(mu_);
};

// The engine's sync of its store file: sync_file that records a failure in
// `latch`, and that reports the latch's error even when this sync itself
// succeeds, since a success after a failure does not make the earlier writes
// durable. Outside `owner` it refuses (in every mode) without syncing and
// without touching the latch.
Status sync_file(int fd, const OwnerProcess& owner, Durability mode, SyncFailureLatch& latch);

}  // namespace zorbet
