// The work file of a compaction: where the compacted copy is written before
// it replaces the store file by a rename, and the lock that keeps two
// compactions off one work file.
//
// The work path is the store path with the extension of its file name
// replaced by "zorbet.compacting"; the extension follows the name's last
// dot when that dot is not its first character, and a name without one
// gets ".zorbet.compacting" appended ("a.zbs" and "a.db" both give
// "a.zorbet.compacting", ".notes" gives ".notes.zorbet.compacting").
//
// Because stores that share a stem share a work path, a compaction holds a
// description-owned lock on a byte of its work file for as long as it may
// rename it: another compaction meeting a locked file refuses with Busy
// instead of unlinking it as stale, and the rename goes ahead only while
// the work path still names the locked file.
//
// Every call goes through the system-call table (base/sys_io.h).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorbet::db {

std::string compaction_work_path(std::string_view store_path);

// A held lock on one work file (its own descriptor); closing the
// descriptor, on destruction, releases the lock. Move-only.
class WorkFileLock {
 public:
  // Clears the way for a new work file: a file left at `work_path` by a
  // failed compaction is unlinked, unless another compaction holds its lock
  // (Busy "compact: another compaction is using the work file"). A missing
  // file, and every error but the refusal, are passed over.
  static Status clear_stale(const std::string& work_path);

  // Locks the file now at `work_path` (just created by this compaction):
  // Busy as above when another compaction holds it; Io for a failed open,
  // lock or status query.
  static Result<WorkFileLock> take(const std::string& work_path);

  WorkFileLock(WorkFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WorkFileLock& operator=(WorkFileLock&& other) noexcept;
  WorkFileLock(const WorkFileLock&) = delete;
  WorkFileLock& operator=(const WorkFileLock&) = delete;
  ~WorkFileLock();

  // Ok when `work_path` still names the locked file (device and inode);
  // Io "compact: the work file was replaced while compacting" otherwise.
  Status check_names_locked_file(const std::string& work_path) const;

 private:
  explicit WorkFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zorbet::db
