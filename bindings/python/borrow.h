// The borrow count every instance of the module's classes carries. A method
// that changes its object holds it exclusively while it runs; every other use
// of an object, as `self` or as an argument, holds it shared until the call
// returns. With the interpreter lock held two holds can never meet; they can
// while a method runs without it, and a call that meets a conflicting hold
// fails with RuntimeError before it changes anything.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace zorbet::py {

class BorrowFlag {
 public:
  // 0 free, n > 0 held shared n times, -1 held exclusively.
  bool try_share() {
    int32_t seen = count_.load(std::memory_order_relaxed);
    while (seen >= 0) {
      if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  // Holds are taken only with the interpreter lock held, so no other take
  // comes between this load and store; a release meanwhile (by a thread
  // without the lock) can only end a hold this load already saw, and the
  // take fails as it would have a moment earlier. A plain load and store
  // cost a few nanoseconds less than a locked exchange on every method that
  // changes its object.
  bool try_exclusive() {
    if (count_.load(std::memory_order_acquire) != 0) return false;
    count_.store(-1, std::memory_order_relaxed);
    return true;
  }
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> count_{0};
};

// Sets the RuntimeError of a hold that met a conflicting one.
void raise_borrow_conflict(PyObject* object);

// A shared or exclusive hold, released when it goes out of scope. An empty
// hold (default-made, or moved from) holds nothing.
template <bool Exclusive>
class Hold {
 public:
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Hold(Hold&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = other.flag_;
      other.flag_ = nullptr;
    }
    return *this;
  }
  ~Hold() { release(); }

  // Takes the hold on `object`'s flag, or sets RuntimeError and returns false.
  bool acquire(PyObject* object, BorrowFlag& flag) {
    release();
    if (!(Exclusive ? flag.try_exclusive() : flag.try_share())) {
      raise_borrow_conflict(object);
      return false;
    }
    flag_ = &flag;
    return true;
  }

 private:
  void release() {
    if (flag_ == nullptr) return;
    if constexpr (Exclusive) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
    flag_ = nullptr;
  }

  BorrowFlag* flag_ = nullptr;
};

using SharedHold = Hold<false>;
using ExclusiveHold = Hold<true>;

}  // namespace zorbet::py
