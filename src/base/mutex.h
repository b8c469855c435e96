// Mutexes the compiler's lock analysis knows (base/thread_annotations.h):
// thin wrappers of std::mutex and std::shared_mutex with capability
// attributes, their scoped guards, and a condition variable that waits on a
// Mutex. Each costs what the standard type costs.
//
//   Mutex        exclusive; MutexLock holds it for a scope.
//   SharedMutex  readers-writer; WriterLock holds it exclusive for a scope,
//                ReaderLock shared. Both satisfy the standard's Lockable
//                and SharedLockable, so std::unique_lock and std::shared_lock
//                work too (outside checked code: the analysis does not see
//                through them).
//   ReadMostlyMutex  readers-writer for state read on many threads at once
//                and seldom changed: a reader locks one of a row of slots,
//                the one of its thread, so that readers on different threads
//                write no cache line in common; a writer locks every slot.
//                WriterLock and ReaderLock take it as they take SharedMutex.
//   CondVar      waits with a held Mutex, which it gives up while asleep.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace zorbet {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see
  // the acquisition; checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void assert_held() const ASSERT_CAPABILITY(this) {}
  void assert_held_shared() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  // Readers on up to this many threads at once write disjoint cache lines.
  static constexpr size_t kSlots = 16;

  void lock() ACQUIRE() {
    for (Slot& s : slots_) s.mu.lock();
  }
  void unlock() RELEASE() {
    for (size_t i = kSlots; i-- > 0;) slots_[i].mu.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    for (size_t i = 0; i < kSlots; ++i) {
      if (!slots_[i].mu.try_lock()) {
        while (i-- > 0) slots_[i].mu.unlock();
        return false;
      }
    }
    return true;
  }
  // The slot is the calling thread's, so a shared hold taken through these
  // must be given up on the thread that took it; ReaderLock and
  // SharedHold keep the slot and may end on any thread.
  void lock_shared() ACQUIRE_SHARED() { slots_[thread_slot()].mu.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { slots_[thread_slot()].mu.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return slots_[thread_slot()].mu.try_lock_shared(); }
  void assert_held() const ASSERT_CAPABILITY(this) {}
  void assert_held_shared() const ASSERT_SHARED_CAPABILITY(this) {}

  // Locks the calling thread's slot shared and returns it, for
  // unlock_shared_slot.
  size_t lock_shared_slot() ACQUIRE_SHARED() {
    const size_t slot = thread_slot();
    slots_[slot].mu.lock_shared();
    return slot;
  }
  void unlock_shared_slot(size_t slot) RELEASE_SHARED() { slots_[slot].mu.unlock_shared(); }

  // A movable shared hold (none when default-made or moved from).
  class SharedHold {
   public:
    SharedHold() = default;
    explicit SharedHold(ReadMostlyMutex& mu) : mu_(&mu), slot_(mu.lock_shared_slot()) {}
    SharedHold(SharedHold&& other) noexcept : mu_(other.mu_), slot_(other.slot_) { other.mu_ = nullptr; }
    SharedHold& operator=(SharedHold&& other) noexcept {
      if (this != &other) {
        release();
        mu_ = other.mu_;
        slot_ = other.slot_;
        other.mu_ = nullptr;
      }
      return *this;
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { release(); }

   private:
    void release() NO_THREAD_SAFETY_ANALYSIS {
      if (mu_ != nullptr) mu_->unlock_shared_slot(slot_);
      mu_ = nullptr;
    }
    ReadMostlyMutex* mu_ = nullptr;
    size_t slot_ = 0;
  };

 private:
  struct alignas(64) Slot {
    std::shared_mutex mu;
  };

  // Threads take slots in turn as they first lock any such mutex, so that
  // up to kSlots threads never share one.
  static size_t thread_slot() {
    static std::atomic<uint32_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  std::array<Slot, kSlots> slots_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : shared_(&mu) { mu.lock(); }
  explicit WriterLock(ReadMostlyMutex& mu) ACQUIRE(mu) : read_mostly_(&mu) { mu.lock(); }
  ~WriterLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (shared_ != nullptr) {
      shared_->unlock();
    } else {
      read_mostly_->unlock();
    }
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* shared_ = nullptr;
  ReadMostlyMutex* read_mostly_ = nullptr;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : shared_(&mu) { mu.lock_shared(); }
  explicit ReaderLock(ReadMostlyMutex& mu) ACQUIRE_SHARED(mu) : read_mostly_(&mu), slot_(mu.lock_shared_slot()) {}
  ~ReaderLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (shared_ != nullptr) {
      shared_->unlock_shared();
    } else {
      read_mostly_->unlock_shared_slot(slot_);
    }
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* shared_ = nullptr;
  ReadMostlyMutex* read_mostly_ = nullptr;
  size_t slot_ = 0;
};

class CondVar {
 public:
  // Gives up `mu` while asleep and holds it again on return; wakes spuriously
  // like std::condition_variable::wait.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // The same, waking after `timeout` at the latest; false when it timed out.
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_for(held, timeout) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  void notify_all() { cv_.notify_all(); }
  void notify_one() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zorbet
