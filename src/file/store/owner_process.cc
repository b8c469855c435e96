#include "file/store/owner_process.h"

#include "base/sys_io.h"

namespace zorbet {

OwnerProcess OwnerProcess::current() { return OwnerProcess(sys::ops().getpid()); }

Status OwnerProcess::check() const {
  if (sys::ops().getpid() == pid_) return ok_status();
  return Error::unsupported("store handle was inherited across fork; open the store again in this process");
}

}  // namespace zorbet
