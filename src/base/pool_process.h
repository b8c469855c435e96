// Whether the process-wide worker pool may be used by the calling process.
//
// A child made by fork() inherits the pool's bookkeeping but none of its
// threads; work handed to that pool may never run. So the pool belongs to
// the process that loaded the engine, and anything that would spread work
// over it runs on the calling thread in any other process: the same results,
// computed serially.
#pragma once

#include <sys/types.h>

namespace zorbet {

// True in the process that loaded the library, false in a forked child.
bool worker_pool_usable();

// The calling process's id, the kernel's (never the system-call table's).
// Asked of the kernel once per process, a system call that costs as much
// as a warm read: a fork handler forgets it in the child, whose first call
// asks again.
pid_t process_id();

}  // namespace zorbet
