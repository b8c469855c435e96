// The one way work is spread over the process-wide worker pool (oneTBB):
// every parallel step of the engine goes through these calls.
//
// The pool starts at its first use, on the calling thread, with as many
// threads as can start then (worker_pool.cc), and never starts one after:
// a process short of memory or of tasks keeps running, with fewer threads
// or none. With none, every step runs on the calling thread. A pool call
// that cannot start a thread all the same throws std::bad_alloc, as when
// memory runs out, and runs every later step on the calling thread.
//
// A child made by fork() inherits the pool's bookkeeping but none of its
// threads, and may inherit its internal locks held by a parent thread at the
// fork; work handed to that pool may never run. So in any process but the
// one that loaded the library (pool_process.h) each call runs its work on
// the calling thread, in order: the same results, computed serially. The
// calls decide where work runs, never what it computes; the caller's bodies
// must give the same result for any split of the range.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

#include "base/pool_process.h"

// ThreadSanitizer builds (`make tsan`) run the pieces on threads of their
// own instead: oneTBB's library is not instrumented, so the sanitizer cannot
// see its scheduler hand a step's data to the pieces and back, nor its reuse
// of task memory, and would report races that are not there. Threads it
// starts and joins itself show every hand-off, and pieces still run at once.
#if defined(__SANITIZE_THREAD__)
#define ZORBET_POOL_OWN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORBET_POOL_OWN_THREADS 1
#endif
#endif
#ifdef ZORBET_POOL_OWN_THREADS
#include <array>
#include <thread>
#include <vector>
#endif

namespace zorbet::pool {

#ifdef ZORBET_POOL_OWN_THREADS
namespace detail {

inline constexpr size_t kMaxPieces = 4;

// [begin, end) in at most kMaxPieces pieces of at least `grain` (but the
// last); run(i, first, last) for each, piece 0 on the calling thread, and so
// every piece whose thread cannot start. Returns how many pieces ran; what
// a piece threw is thrown here once all have ended (the first piece's
// first).
template <class Run>
size_t run_pieces(size_t begin, size_t end, size_t grain, const Run& run) {
  const size_t n = end - begin;
  const size_t step = std::max(std::max<size_t>(grain, 1), (n + kMaxPieces - 1) / kMaxPieces);
  const size_t pieces = (n + step - 1) / step;
  std::array<std::exception_ptr, kMaxPieces> thrown;
  auto run_piece = [&](size_t i) {
    try {
      run(i, begin + i * step, std::min(end, begin + (i + 1) * step));
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  std::array<std::thread, kMaxPieces> threads;
  size_t started = 1;
  for (; started < pieces; ++started) {
    try {
      threads[started] = std::thread(run_piece, started);
    } catch (const std::exception&) {
      break;  // no thread (std::system_error) or no memory for its start
    }
  }
  for (size_t i = 0; i < pieces; ++i) {
    if (i == 0 || i >= started) run_piece(i);
  }
  for (size_t i = 1; i < started; ++i) threads[i].join();
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
  return pieces;
}

}  // namespace detail
#endif

// A thread-local object with a destructor is registered with the C library
// when a thread first makes it, and the C library ends the process when it
// has no memory for that. `make` makes such an object that pool steps use;
// each pool thread runs every `make` registered here as it starts, at the
// pool's first use (worker_pool.cc), so that no step makes one there later,
// when memory may have run out. For static initializers; returns true (false
// past its room, when the objects are made at first use as before).
bool make_on_pool_threads(void (*make)());

namespace detail {

// How many threads a step may run on, the calling one included, 1 when the
// pool has none; the first call starts the pool (worker_pool.cc).
size_t pool_width();

// After a pool call failed to start a thread: every later step runs on the
// calling thread.
void stop_using_pool();

// Whether the pool runs steps: not in a forked child, not under
// ThreadSanitizer, not when it has no thread.
inline bool on_pool() {
#ifdef ZORBET_POOL_OWN_THREADS
  return false;
#else
  return worker_pool_usable() && pool_width() > 1;
#endif
}

// Runs a step where the pool must not: on threads of its own under
// ThreadSanitizer (when usable), else on the calling thread. Whether it ran.
template <class Body>
bool ran_off_pool(size_t begin, size_t end, size_t grain, const Body& body) {
  if (on_pool()) return false;
#ifdef ZORBET_POOL_OWN_THREADS
  if (worker_pool_usable()) {
    run_pieces(begin, end, grain, [&](size_t, size_t first, size_t last) { body(first, last); });
    return true;
  }
#endif
  (void)grain;
  body(begin, end);
  return true;
}

// Runs `step`, a oneTBB algorithm whose bodies set `body_threw` before
// anything they throw leaves them. What the library throws itself other
// than std::bad_alloc (std::runtime_error when a thread cannot start, which
// the bounded pool should never need) becomes std::bad_alloc, and the pool
// is left alone from then on.
template <class Step>
decltype(auto) run_on_pool(const std::atomic<bool>& body_threw, const Step& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    if (body_threw.load(std::memory_order_relaxed)) throw;
    stop_using_pool();
    throw std::bad_alloc();
  }
}

// `body`, called with `args`, marking `body_threw` when it throws.
template <class Body, class... Args>
decltype(auto) call_body(std::atomic<bool>& body_threw, const Body& body, Args&&... args) {
  try {
    return body(std::forward<Args>(args)...);
  } catch (...) {
    body_threw.store(true, std::memory_order_relaxed);
    throw;
  }
}

}  // namespace detail

// How many threads a parallel step started here may run on: the calling
// thread's arena's (1 in a forked child, and when the pool has no thread).
inline size_t concurrency() {
  if (!worker_pool_usable()) return 1;
#ifndef ZORBET_POOL_OWN_THREADS
  if (detail::pool_width() == 1) return 1;
#endif
  return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// Calls body(first, last) on disjoint pieces [first, last) that cover
// [begin, end), each at least `grain` long but the last (grain 0 counts as
// 1); on the pool, pieces may run at once.
template <class Body>
void parallel_for(size_t begin, size_t end, size_t grain, const Body& body) {
  if (begin >= end || detail::ran_off_pool(begin, end, grain, body)) return;
  std::atomic<bool> threw{false};
  detail::run_on_pool(threw, [&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(begin, end, std::max<size_t>(grain, 1)),
        [&](const tbb::blocked_range<size_t>& part) { detail::call_body(threw, body, part.begin(), part.end()); });
  });
}

// As parallel_for, for short steps that should start on every thread at
// once: one task a thread, each offered to its own thread (another takes it
// when that one is busy), and each takes pieces of `grain` off a shared
// counter until none are left, so that a thread that starts late or runs
// slow takes fewer. The split of parallel_for reaches its last threads by
// stealing, several microseconds into a step that may last no longer.
template <class Body>
void parallel_for_even(size_t begin, size_t end, size_t grain, const Body& body) {
  if (begin >= end || detail::ran_off_pool(begin, end, grain, body)) return;
  const size_t step = std::max<size_t>(grain, 1);
  const size_t pieces = (end - begin + step - 1) / step;
  const size_t tasks = std::min(pieces, concurrency());
  std::atomic<size_t> next{0};
  std::atomic<bool> threw{false};
  detail::run_on_pool(threw, [&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, tasks, 1),
        [&](const tbb::blocked_range<size_t>& mine) {
          for (size_t t = mine.begin(); t != mine.end(); ++t) {
            for (size_t piece = next.fetch_add(1, std::memory_order_relaxed); piece < pieces;
                 piece = next.fetch_add(1, std::memory_order_relaxed)) {
              const size_t first = begin + piece * step;
              detail::call_body(threw, body, first, std::min(end, first + step));
            }
          }
        },
        tbb::static_partitioner());
  });
}

// Folds [begin, end) into one value: body(first, last, acc) folds one piece
// into acc and returns it, join(a, b) merges two pieces' values (a covers
// the lower positions). Each piece starts from `identity`.
template <class T, class Body, class Join>
T parallel_reduce(size_t begin, size_t end, size_t grain, T identity, const Body& body, const Join& join) {
  if (begin >= end) return identity;
#ifdef ZORBET_POOL_OWN_THREADS
  if (worker_pool_usable()) {
    std::vector<T> folded(detail::kMaxPieces, identity);
    const size_t pieces = detail::run_pieces(
        begin, end, grain, [&](size_t i, size_t first, size_t last) { folded[i] = body(first, last, T(identity)); });
    T out = std::move(folded[0]);
    for (size_t i = 1; i < pieces; ++i) out = join(std::move(out), std::move(folded[i]));
    return out;
  }
#endif
  if (!detail::on_pool()) return body(begin, end, std::move(identity));
  std::atomic<bool> threw{false};
  return detail::run_on_pool(threw, [&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<size_t>(begin, end, std::max<size_t>(grain, 1)), std::move(identity),
        [&](const tbb::blocked_range<size_t>& part, T acc) {
          return detail::call_body(threw, body, part.begin(), part.end(), std::move(acc));
        },
        [&](T a, T b) { return detail::call_body(threw, join, std::move(a), std::move(b)); });
  });
}

// Sorts [first, last) by `less` (not stable; equal elements may come in any
// order, so callers that need one order break every tie in `less`).
template <class It, class Less>
void parallel_sort(It first, It last, const Less& less) {
#ifdef ZORBET_POOL_OWN_THREADS
  // The sort moves elements between its own tasks: on the calling thread.
  constexpr bool kSerial = true;
#else
  constexpr bool kSerial = false;
#endif
  if (kSerial || !detail::on_pool()) {
    std::sort(first, last, less);
    return;
  }
  // The comparisons never throw: anything thrown is the library's.
  const std::atomic<bool> threw{false};
  detail::run_on_pool(threw, [&] { tbb::parallel_sort(first, last, less); });
}

// The CPU the calling thread runs on at this moment, or 0 where the system
// does not say: a hint for sending work back to where its data was last
// used, never a promise (threads move).
inline unsigned current_cpu() {
#if defined(__linux__)
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0u : static_cast<unsigned>(cpu);
#else
  return 0;
#endif
}

}  // namespace zorbet::pool
