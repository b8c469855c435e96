// The one way work is spread over the process-wide worker pool (oneTBB):
// every parallel step of the engine goes through these calls.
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
#include <thread>
#include <vector>
#endif

namespace zorbet::pool {

#ifdef ZORBET_POOL_OWN_THREADS
namespace detail {

inline constexpr size_t kMaxPieces = 4;

// [begin, end) in at most kMaxPieces pieces of at least `grain` (but the
// last); run(i, first, last) for each, piece 0 on the calling thread.
// Returns how many pieces ran.
template <class Run>
size_t run_pieces(size_t begin, size_t end, size_t grain, const Run& run) {
  const size_t n = end - begin;
  const size_t step = std::max(std::max<size_t>(grain, 1), (n + kMaxPieces - 1) / kMaxPieces);
  std::vector<std::thread> threads;
  for (size_t first = begin + step, i = 1; first < end; first += step, ++i) {
    threads.emplace_back([&run, i, first, last = std::min(end, first + step)] { run(i, first, last); });
  }
  run(0, begin, std::min(end, begin + step));
  for (std::thread& t : threads) t.join();
  return threads.size() + 1;
}

}  // namespace detail
#endif

namespace detail {

// Runs a step where the pool must not: on the calling thread in a forked
// child, on threads of its own under ThreadSanitizer. Whether it ran.
template <class Body>
bool ran_off_pool(size_t begin, size_t end, size_t grain, const Body& body) {
  if (!worker_pool_usable()) {
    body(begin, end);
    return true;
  }
#ifdef ZORBET_POOL_OWN_THREADS
  run_pieces(begin, end, grain, [&](size_t, size_t first, size_t last) { body(first, last); });
  return true;
#else
  (void)grain;
  return false;
#endif
}

}  // namespace detail

// Calls body(first, last) on disjoint pieces [first, last) that cover
// [begin, end), each at least `grain` long but the last (grain 0 counts as
// 1); on the pool, pieces may run at once.
template <class Body>
void parallel_for(size_t begin, size_t end, size_t grain, const Body& body) {
  if (begin >= end || detail::ran_off_pool(begin, end, grain, body)) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, std::max<size_t>(grain, 1)),
                    [&](const tbb::blocked_range<size_t>& part) { body(part.begin(), part.end()); });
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
  const size_t tasks = std::min(pieces, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  std::atomic<size_t> next{0};
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<size_t>& mine) {
        for (size_t t = mine.begin(); t != mine.end(); ++t) {
          for (size_t piece = next.fetch_add(1, std::memory_order_relaxed); piece < pieces;
               piece = next.fetch_add(1, std::memory_order_relaxed)) {
            const size_t first = begin + piece * step;
            body(first, std::min(end, first + step));
          }
        }
      },
      tbb::static_partitioner());
}

// Folds [begin, end) into one value: body(first, last, acc) folds one piece
// into acc and returns it, join(a, b) merges two pieces' values (a covers
// the lower positions). Each piece starts from `identity`.
template <class T, class Body, class Join>
T parallel_reduce(size_t begin, size_t end, size_t grain, T identity, const Body& body, const Join& join) {
  if (begin >= end) return identity;
  if (!worker_pool_usable()) return body(begin, end, std::move(identity));
#ifdef ZORBET_POOL_OWN_THREADS
  std::vector<T> folded(detail::kMaxPieces, identity);
  const size_t pieces = detail::run_pieces(
      begin, end, grain, [&](size_t i, size_t first, size_t last) { folded[i] = body(first, last, T(identity)); });
  T out = std::move(folded[0]);
  for (size_t i = 1; i < pieces; ++i) out = join(std::move(out), std::move(folded[i]));
  return out;
#endif
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(begin, end, std::max<size_t>(grain, 1)), std::move(identity),
      [&](const tbb::blocked_range<size_t>& part, T acc) { return body(part.begin(), part.end(), std::move(acc)); },
      join);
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
  if (kSerial || !worker_pool_usable()) {
    std::sort(first, last, less);
    return;
  }
  tbb::parallel_sort(first, last, less);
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

// How many threads a parallel step started here may run on: the calling
// thread's arena's (1 in a forked child).
inline size_t concurrency() {
  if (!worker_pool_usable()) return 1;
  return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace zorbet::pool
