/*
 * Keeps the slot as a flag and an owner thread id under a mutex, with a condition variable that
 * release signals. Both acquire paths make the caller the owner, and release clears both from any
 * thread. StoreWriterLease wraps one acquisition and gives it back once.
 */
#include "db/store_writer_slot.h"

#include <string>
#include <utility>

namespace zorbet::db {

bool StoreWriterSlot::try_acquire() {
  MutexLock lock(mutex_);
  if (held_) return false;
  held_ = true;
  owner_ = std::this_thread::get_id();
  return true;
}

Status StoreWriterSlot::acquire(std::string_view op, const StopCheck& stop) {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    {
      MutexLock lock(mutex_);
      // The deadline is set on each pass, so a wait lasts at most kStopCheckInterval before the
      // stop check runs, and a release in that time ends it early.
      const auto deadline = std::chrono::steady_clock::now() + kStopCheckInterval;
      while (held_) {
        if (owner_ == self) {
          return Error::busy(std::string(op) + ": this thread already holds the writer of this store; close it first");
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        freed_.wait_for(mutex_, deadline - now);
      }
      if (!held_) {
        held_ = true;
        owner_ = self;
        return ok_status();
      }
    }
    // The stop check runs without the slot's mutex: it may take long or
    // call back into the store.
    Status go_on = stop();
    if (!go_on.ok()) return go_on;
  }
}

void StoreWriterSlot::release() {
  {
    MutexLock lock(mutex_);
    held_ = false;
    owner_ = std::thread::id();
  }
  freed_.notify_one();
}

bool StoreWriterSlot::held() const {
  MutexLock lock(mutex_);
  return held_;
}

std::optional<StoreWriterLease> StoreWriterLease::try_take(std::shared_ptr<StoreWriterSlot> slot) {
  if (!slot->try_acquire()) return std::nullopt;
  return StoreWriterLease(std::move(slot));
}

Result<StoreWriterLease> StoreWriterLease::take(std::shared_ptr<StoreWriterSlot> slot, std::string_view op,
                                                const StopCheck& stop) {
  ZORBET_TRY(slot->acquire(op, stop));
  return StoreWriterLease(std::move(slot));
}

StoreWriterLease& StoreWriterLease::operator=(StoreWriterLease&& other) noexcept {
  if (this != &other) {
    // Any slot this lease already holds is given back first; the self check keeps a self-move from
    // releasing its own slot.
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void StoreWriterLease::release() {
  if (slot_) {
    // slot_ is emptied before the slot is released, so a later release or the destructor does
    // nothing.
    std::shared_ptr<StoreWriterSlot> slot = std::move(slot_);
    slot_.reset();
    slot->release();
  }
}

}  // namespace zorbet::db
