/*
 * Counts nested holds of the writer slot lock per engine, under the fd mutex. acquire locks the
 * file byte only when the count is zero, and release unlocks it only when the count drops back to
 * zero. Move assignment and the destructor release whatever the hold still owns.
 */
#include "file/engine/writer_slot_hold.h"

#include <mutex>

#include "file/engine/file_engine.h"
#include "file/store/byte_range_lock.h"

namespace zorbet {

Result<WriterSlotHold> WriterSlotHold::acquire(FileEngine& engine) {
  // Before the count: a child made by fork() inherits the parent's count
  // but not its lock.
  ZORBET_TRY(engine.owner.check());
  MutexLock fd_lock(engine.fd_mutex);
  WriterSlotState& slot = engine.writer_slot;
  if (slot.holds == 0) ZORBET_TRY(acquire_writer_slot_lock(engine.fd, engine.owner, slot.sleep_micros));
  ++slot.holds;
  return WriterSlotHold(engine);
}

WriterSlotHold& WriterSlotHold::operator=(WriterSlotHold&& other) noexcept {
  if (this != &other) {
    release().ignore_error();
    engine_ = other.engine_;
    other.engine_ = nullptr;
  }
  return *this;
}

WriterSlotHold::~WriterSlotHold() { release().ignore_error(); }

Status WriterSlotHold::release() {
  if (engine_ == nullptr) return ok_status();
  FileEngine& engine = *engine_;
  // Cleared before any check, so a hold whose release failed or returned early never releases a
  // second time.
  engine_ = nullptr;
  MutexLock fd_lock(engine.fd_mutex);
  WriterSlotState& slot = engine.writer_slot;
  if (slot.holds == 0) return Error::bug("writer slot hold released more often than taken");
  if (--slot.holds > 0) return ok_status();
  return release_writer_slot_lock(engine.fd, engine.owner);
}

}  // namespace zorbet
