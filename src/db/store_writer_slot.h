// The single-writer slot of one Store: who may stage and commit through it.
// (Not the engine's WriterSlotHold, the byte-range lock that serializes the
// appends of every process; this one serializes the writers of one Store in
// this process.)
//
// A held flag, the thread that took it and a condition variable, rather
// than a mutex: the binding may drop a writer, and so release the slot, on a
// thread other than the one that took it, and a wait by the very thread that
// holds the slot must fail rather than wait for itself.
//
//   try_acquire  once, never blocks (Store::try_writer, compaction).
//   acquire      waits until the slot is free (soft forgetting, and the
//                binding's Store.writer); wakes on release, and at least
//                every 50 ms calls the caller's stop check, whose error
//                ends the wait (the binding's is a pending signal). A wait
//                by the holding thread fails at once with Busy "{op}: this
//                thread already holds the writer of this store; close it
//                first".
//   release      from any thread; wakes one waiter.
//
// StoreWriterLease owns one acquisition of a shared slot and releases it
// when it is destroyed or released, on whatever thread that happens.
//
// Locking: the slot's mutex guards the flag and the owner only and is never
// held while the stop check runs or while anything else is called.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace zorbet::db {

// Called while a wait goes on: ok to keep waiting, an error to stop with it.
using StopCheck = std::function<Status()>;

class StoreWriterSlot {
 public:
  // The longest a waiting acquire goes without calling its stop check.
  static constexpr std::chrono::milliseconds kStopCheckInterval{50};

  // Takes the slot if it is free; the calling thread becomes its owner.
  bool try_acquire() EXCLUDES(mutex_);
  // Waits for the slot and takes it. `op` names the caller in the Busy
  // message ("writer" or "forget_before"). Returns the stop check's first
  // error, leaving the slot untaken.
  Status acquire(std::string_view op, const StopCheck& stop) EXCLUDES(mutex_);
  // Frees a held slot, whichever thread calls it.
  void release() EXCLUDES(mutex_);

  bool held() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  CondVar freed_;
  bool held_ GUARDED_BY(mutex_) = false;
  // Meaningful while held_.
  std::thread::id owner_ GUARDED_BY(mutex_);
};

class StoreWriterLease {
 public:
  // Nothing when the slot is held.
  static std::optional<StoreWriterLease> try_take(std::shared_ptr<StoreWriterSlot> slot);
  // StoreWriterSlot::acquire's errors.
  static Result<StoreWriterLease> take(std::shared_ptr<StoreWriterSlot> slot, std::string_view op,
                                       const StopCheck& stop);

  StoreWriterLease(StoreWriterLease&& other) noexcept = default;
  StoreWriterLease& operator=(StoreWriterLease&& other) noexcept;
  StoreWriterLease(const StoreWriterLease&) = delete;
  StoreWriterLease& operator=(const StoreWriterLease&) = delete;
  ~StoreWriterLease() { release(); }

  bool held() const { return slot_ != nullptr; }
  // Gives the slot back; a released lease releases nothing.
  void release();

 private:
  explicit StoreWriterLease(std::shared_ptr<StoreWriterSlot> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<StoreWriterSlot> slot_;
};

}  // namespace zorbet::db
