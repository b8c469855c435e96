// ThreadScratch<T>: working memory a thread keeps across calls, so that a
// hot path reuses its buffers instead of allocating per call.
//
// Each thread owns one T per type, made on first use and kept for the
// thread's life. A ThreadScratch holds it for one scope. When the thread
// re-enters while its T is held (a pool thread waiting for its own jobs may
// pick up another search's work), the inner scope gets a fresh T of its own
// instead, so neither sees the other's contents.
//
// The T may be handed to other threads for the scope's duration (a parallel
// job writing its slot); it is never touched by two scopes at once.
#pragma once

#include "base/worker_pool.h"

namespace zorbet {

template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot& s = slot();
    if (!s.held) {
      s.held = true;
      value_ = &s.value;
    } else {
      value_ = &fresh_;
    }
  }
  ~ThreadScratch() {
    if (value_ != &fresh_) slot().held = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  struct Slot {
    T value{};
    bool held = false;
  };
  static Slot& slot() {
    static_cast<void>(made_on_pool_threads_);
    thread_local Slot s;
    return s;
  }
  // Each pool thread makes its T as it starts (worker_pool.h).
  static inline const bool made_on_pool_threads_ = pool::make_on_pool_threads([] { slot(); });

  T fresh_{};
  T* value_ = nullptr;
};

}  // namespace zorbet
