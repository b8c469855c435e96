// The process that a store descriptor belongs to.
//
// fork() hands the child every descriptor of the parent, and with each one
// the open file description behind it: the file offset that the engine's
// seek-and-write relies on, and the description-owned byte-range locks
// (F_OFD_SETLK) that separate committing writers. A child writing through an
// inherited store descriptor would thus pass the writer-slot lock its parent
// holds and move the offset under it. The engine records the process that
// opened or created the file; the lock and every write the engine makes to
// its file check that record first and refuse in any other process, before
// any system call touches the descriptor.
//
// A plain value, copied freely; no locks. The process id comes through the
// system-call table, so tests can play a child without forking.
#pragma once

#include <sys/types.h>

#include "base/result.h"

namespace zorbet {

class OwnerProcess {
 public:
  // The calling process.
  static OwnerProcess current();

  pid_t pid() const { return pid_; }
  // Whether the caller runs in the recorded process.
  bool is_current() const;

  // Success in the recorded process; Unsupported in any other.
  Status check() const;

 private:
  explicit OwnerProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace zorbet
