#include "base/pool_process.h"

#include <unistd.h>

namespace zorbet {

namespace {

// Set when the library is loaded, before any pool exists.
const pid_t g_pool_process = ::getpid();

}  // namespace

bool worker_pool_usable() { return ::getpid() == g_pool_process; }

}  // namespace zorbet
