// WriterSlotHold: a scoped hold of the writer slot lock (the description-owned
// lock on the file header's byte kWriterLockByteOffset, byte_range_lock.h)
// for one engine. Every append that another process's commit could meet at
// the end of the file runs inside a hold: the commit itself, the early flush
// of staged payloads and the codec parameters written at registration.
//
// Holds nest. A lock taken again through the same open file description
// succeeds without effect, and one unlock drops it however often it was
// taken, so an inner hold that unlocked would strip an outer one (a flush
// inside a commit) of its protection. The engine therefore counts its holds:
// only the first takes the lock and only the last releases it.
//
// Taking the lock retries a contended byte with the commit's backoff (sleeps
// of min(2^min(attempt, 11), 2000) µs) and gives up with Busy after
// kWriterSlotMaxAttempts attempts. The sleep goes through the engine's
// WriterSlotState, which tests replace with a fake clock.
//
// Locking. The count lives in the engine (FileEngine::writer_slot) and is
// read and changed only under the engine's fd mutex; the first hold keeps
// the fd mutex for its whole retry loop, sleeps included, as every use of
// the descriptor does. A hold is released on the thread of the caller that
// took it or moved it; it may outlive the engine lock it was taken under.
// Outside the process that opened the file every hold refuses before
// touching the lock, whatever the count says (a child inherits the count).
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace zorbet {

struct FileEngine;

// The engine's part of its holds.
struct WriterSlotState {
  // Holds alive; the lock is held exactly while this is non-zero. Guarded
  // by the engine's fd mutex.
  uint32_t holds = 0;
  // Sleeps between contended attempts; empty sleeps for real. Set before the
  // engine is shared (tests).
  std::function<void(uint64_t micros)> sleep_micros;
};

class WriterSlotHold {
 public:
  // Takes a hold: the lock when the engine holds none yet (Busy once every
  // attempt found the byte taken; Io when the lock call fails; Unsupported
  // outside the owner process), otherwise one more count.
  static Result<WriterSlotHold> acquire(FileEngine& engine);

  WriterSlotHold(WriterSlotHold&& other) noexcept : engine_(other.engine_) { other.engine_ = nullptr; }
  WriterSlotHold& operator=(WriterSlotHold&& other) noexcept;
  WriterSlotHold(const WriterSlotHold&) = delete;
  WriterSlotHold& operator=(const WriterSlotHold&) = delete;
  // Releases a hold still held; an unlock error is dropped (see release()).
  ~WriterSlotHold();

  bool held() const { return engine_ != nullptr; }

  // Gives the hold back; the last one unlocks the byte. The hold is gone
  // afterwards even when the unlock fails (Io), which leaves the byte
  // locked until the descriptor is closed. A released hold releases nothing.
  Status release();

 private:
  explicit WriterSlotHold(FileEngine& engine) : engine_(&engine) {}
  FileEngine* engine_;
};

}  // namespace zorbet
