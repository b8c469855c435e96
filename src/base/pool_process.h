// Whether the process-wide worker pool may be used by the calling process.
//
// A child made by fork() inherits the pool's bookkeeping but none of its
// threads; work handed to that pool may never run. So the pool belongs to
// the process that loaded the engine, and anything that would spread work
// over it runs on the calling thread in any other process: the same results,
// computed serially.
#pragma once

namespace zorbet {

// True in the process that loaded the library, false in a forked child.
bool worker_pool_usable();

}  // namespace zorbet
