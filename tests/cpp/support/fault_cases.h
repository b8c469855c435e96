// The faults the error sweeps apply at the k-th system call of an operation:
// EIO, ENOSPC, a short transfer followed by EIO, and EINTR (which the code
// under test must retry, so the operation succeeds).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/fault_layer.h"

namespace zorbet::test {

// Every kind of call but getpid, which cannot fail.
inline constexpr CallSet kFaultable{
    Call::Open,       Call::Close,  Call::Read,   Call::Write,           Call::Pread,     Call::Pwrite,
    Call::Lseek,      Call::Fstat,  Call::Fsync,  Call::FsyncDir,        Call::Ftruncate, Call::FcntlLock,
    Call::DupCloexec, Call::Unlink, Call::Rename, Call::RenameNoReplace, Call::Link,      Call::Getentropy};

struct FaultCase {
  const char* name;
  // Arms the fault at call k of kFaultable.
  std::function<void(FaultLayer&, uint64_t)> arm;
  bool retried;  // the operation must succeed
};

inline const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {"EIO", [](FaultLayer& l, uint64_t k) { l.fail(kFaultable, k, EIO); }, false},
      {"ENOSPC", [](FaultLayer& l, uint64_t k) { l.fail(kFaultable, k, ENOSPC); }, false},
      {"short then EIO",
       [](FaultLayer& l, uint64_t k) {
         l.script(kFaultable, {Fault::limit(7), Fault::fail(EIO)}, k);
       },
       false},
      {"EINTR", [](FaultLayer& l, uint64_t k) { l.at(kFaultable, k, Fault::interrupt()); }, true},
  };
  return cases;
}

}  // namespace zorbet::test
