/*
 * Records the process id through the system-call table and compares it with the caller's, refusing
 * as Unsupported in any other process.
 */
#include "file/store/owner_process.h"

#include "base/sys_io.h"

namespace zorbet {

OwnerProcess OwnerProcess::current() { return OwnerProcess(sys::ops().getpid()); }

bool OwnerProcess::is_current() const { return sys::ops().getpid() == pid_; }

Status OwnerProcess::check() const {
  if (is_current()) return ok_status();
  return Error::unsupported("store handle was inherited across fork; open the store again in this process");
}

}  // namespace zorbet
