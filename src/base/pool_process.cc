#include "base/pool_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zorbet {

namespace {

// Set when the library is loaded, before any pool exists.
const pid_t g_pool_process = ::getpid();

// The id process_id() gave, 0 before its first call and in a child made by
// fork() until its first call there.
std::atomic<pid_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
// Without the handler a child would keep its parent's id: nothing kept then.
const bool g_forget_at_fork = ::pthread_atfork(nullptr, nullptr, forget_pid) == 0;

}  // namespace

pid_t process_id() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = ::getpid();
  if (g_forget_at_fork) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool worker_pool_usable() { return process_id() == g_pool_process; }

}  // namespace zorbet
