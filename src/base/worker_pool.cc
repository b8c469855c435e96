#include "base/worker_pool.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zorbet::pool::detail {

namespace {

// oneTBB starts its threads lazily, some of them from its own threads, and a
// thread that cannot start there (no memory for its stack under an address
// space limit, no task left under a pids or process limit) ends the process,
// where nothing can catch it. So before the pool is first used, the calling
// thread finds how many threads can start and bounds the pool to them, and
// has every one of them started at once: oneTBB starts a thread only while
// fewer than its bound have ever started, so it never starts one again.

// Holds the threads of the probe until all are counted, so each one counted
// held its stack and its task while the others started.
struct ProbeGate {
  Mutex mutex;
  CondVar opened;
  bool open GUARDED_BY(mutex) = false;
};

void* wait_at_gate(void* arg) {
  auto* gate = static_cast<ProbeGate*>(arg);
  MutexLock lock(gate->mutex);
  while (!gate->open) gate->opened.wait(gate->mutex);
  return nullptr;
}

// How many of `wanted` threads with the pool's stack size can run at once,
// started and joined here. Their stacks stay in the C library's cache of
// stacks for the pool's threads that start next, which take the same size.
size_t probe_threads(size_t wanted, size_t stack_size) {
  std::vector<pthread_t> started;
  started.reserve(wanted);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return 0;
  if (stack_size > 0 && ::pthread_attr_setstacksize(&attr, stack_size) != 0) {
    ::pthread_attr_destroy(&attr);
    return 0;
  }
  ProbeGate gate;
  for (size_t i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, &attr, wait_at_gate, &gate) != 0) break;
    started.push_back(thread);
  }
  ::pthread_attr_destroy(&attr);
  {
    MutexLock lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  return started.size();
}

// The thread-local objects the pool's threads make as they start.
Mutex g_makers_mutex;
std::array<void (*)(), 64> g_makers GUARDED_BY(g_makers_mutex) = {};
size_t g_maker_count GUARDED_BY(g_makers_mutex) = 0;

// A thread's block of this library's thread-local data, and of the C++
// runtime's (its exception state among them), is made at the first use on
// that thread, and the C library ends the process when it has no memory for
// one: each pool thread makes them as it starts, with the objects
// registered by make_on_pool_threads.
thread_local unsigned char t_made;

void make_thread_locals() {
  unsigned char* made = &t_made;
  // Used, so that neither is left out as a call without effect.
  const int in_flight = std::uncaught_exceptions();
  asm volatile("" : : "r"(made), "r"(in_flight) : "memory");
  MutexLock lock(g_makers_mutex);
  for (size_t i = 0; i < g_maker_count; ++i) g_makers[i]();
}

// Which start a thread last counted itself in (each start has its own
// number), so that a thread that runs several of a start's tasks counts
// once.
std::atomic<uint64_t> g_start_rounds{0};
thread_local uint64_t t_counted_in = 0;

// Runs `workers` + 1 tasks that each wait for all the others, so that as
// many pool threads start now, with the calling thread waiting for them.
// How many of the pool's threads came, each counted once and the calling
// thread not at all: fewer than `workers` when one was slow to come (the
// wait has an end; then the threads that came run the tasks left) or the
// step threw.
size_t start_workers(size_t workers) {
  const size_t tasks = workers + 1;
  const uint64_t round = g_start_rounds.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::thread::id caller = std::this_thread::get_id();
  // Distinct threads that ran a task, and whether the calling one did.
  std::atomic<size_t> threads{0};
  std::atomic<bool> caller_came{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  try {
    tbb::task_arena arena(static_cast<int>(tasks));
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, tasks, 1),
          [&](const tbb::blocked_range<size_t>&) {
            make_thread_locals();
            if (t_counted_in != round) {
              t_counted_in = round;
              if (std::this_thread::get_id() == caller) caller_came.store(true, std::memory_order_relaxed);
              threads.fetch_add(1, std::memory_order_acq_rel);
            }
            while (threads.load(std::memory_order_acquire) < tasks && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          },
          tbb::simple_partitioner());
    });
  } catch (...) {
    // A thread that could not start, or memory that ran out, here on the
    // calling thread: the pool is not used (below).
    return 0;
  }
  const size_t came = threads.load(std::memory_order_acquire);
  return caller_came.load(std::memory_order_relaxed) ? came - 1 : came;
}

// Threads a step may run on, the calling one included; 0 before the pool
// has started.
std::atomic<size_t> g_width{0};
Mutex g_start;

// The bounds stay for the life of the process (never destroyed, so no exit
// order can lift them while a pool thread still runs).
alignas(tbb::global_control) unsigned char g_bound_storage[2][sizeof(tbb::global_control)];

bool bound_pool(size_t slot, size_t width) {
  try {
    new (g_bound_storage[slot]) tbb::global_control(tbb::global_control::max_allowed_parallelism, width);
    return true;
  } catch (...) {
    return false;
  }
}

size_t start_pool() {
  const size_t wanted = static_cast<size_t>(std::max(1, tbb::info::default_concurrency())) - 1;
  const size_t stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const size_t workers = probe_threads(wanted, stack_size);
  // What the starting threads allocate beyond their stacks (the library's
  // state and allocator heap of each, the objects made as they start) the C
  // library or the library cannot do without: with less address space than
  // this left, the pool is not used.
  const size_t room_needed = (workers + 1) * (size_t{2} << 20);
  if (std::unique_ptr<char[]> room(new (std::nothrow) char[room_needed]); !room) return 1;
  if (workers == 0 || !bound_pool(0, workers + 1)) return 1;
  // A tighter bound set elsewhere in the process lets fewer start now.
  const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const size_t expected = std::min(workers, allowed > 0 ? allowed - 1 : 0);
  const size_t came = start_workers(expected);
  if (came == workers) return workers + 1;
  // Those that did not come (or that the tighter bound kept from starting)
  // may still start, later, from a pool thread: the bound comes down to
  // those that did, or the pool is not used.
  if (came == 0 || !bound_pool(1, came + 1)) return 1;
  return came + 1;
}

}  // namespace

}  // namespace zorbet::pool::detail

namespace zorbet::pool {

bool make_on_pool_threads(void (*make)()) {
  MutexLock lock(detail::g_makers_mutex);
  if (detail::g_maker_count == detail::g_makers.size()) return false;
  detail::g_makers[detail::g_maker_count++] = make;
  return true;
}

}  // namespace zorbet::pool

namespace zorbet::pool::detail {

size_t pool_width() {
  const size_t width = g_width.load(std::memory_order_acquire);
  if (width != 0) return width;
  MutexLock lock(g_start);
  if (g_width.load(std::memory_order_relaxed) == 0) g_width.store(start_pool(), std::memory_order_release);
  return g_width.load(std::memory_order_relaxed);
}

void stop_using_pool() { g_width.store(1, std::memory_order_release); }

}  // namespace zorbet::pool::detail
