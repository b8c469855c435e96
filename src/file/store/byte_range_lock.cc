/*
 * Takes and drops exclusive one-byte locks owned by the open file description, each call first
 * checking that it runs in the owner process. acquire_writer_slot_lock repeats try_lock_byte on
 * the writer byte with a capped exponential backoff between contended attempts. It sleeps through
 * the caller's function when one is given, else through nanosleep.
 */
#include "file/store/byte_range_lock.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/sys_io.h"
#include "file/store/file_header.h"

namespace zorbet {

namespace {

struct flock one_byte(short type, uint64_t offset) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(offset);
  lk.l_len = 1;
  lk.l_pid = 0;  // required to be 0 for description-owned locks
  return lk;
}

void sleep_for_micros(uint64_t us) {
  struct timespec ts {
    static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)
  };
  // After a signal, nanosleep stores the time still left in ts, so the loop sleeps only the
  // remainder rather than starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<LockAttempt> try_lock_byte(int fd, uint64_t offset, const OwnerProcess& owner) {
  ZORBET_TRY(owner.check());
  struct flock lk = one_byte(F_WRLCK, offset);
  while (sys::ops().fcntl_lock(fd, F_OFD_SETLK, &lk) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockAttempt::Contended;
    return Error::io(errno);
  }
  return LockAttempt::Acquired;
}

Status unlock_byte(int fd, uint64_t offset, const OwnerProcess& owner) {
  ZORBET_TRY(owner.check());
  struct flock lk = one_byte(F_UNLCK, offset);
  while (sys::ops().fcntl_lock(fd, F_OFD_SETLK, &lk) != 0) {
    if (errno == EINTR) continue;
    return Error::io(errno);
  }
  return ok_status();
}

uint64_t writer_slot_backoff_micros(int attempt) {
  // Attempt 3 waits 8 µs; from attempt 11 on, 2^11 = 2048 is capped to 2000 µs. The exponent cap
  // also keeps the shift small for any attempt. Over 1024 contended attempts this sleeps 2047 +
  // 1013 × 2000 µs, about 2.03 s.
  int exp = std::min(attempt, 11);
  return std::min<uint64_t>(uint64_t{1} << exp, 2000);
}

Status acquire_writer_slot_lock(int fd, const OwnerProcess& owner, const std::function<void(uint64_t)>& sleep_micros) {
  for (int attempt = 0; attempt < kWriterSlotMaxAttempts; ++attempt) {
    ZORBET_ASSIGN_OR_RETURN(LockAttempt got, try_lock_byte(fd, kWriterLockByteOffset, owner));
    if (got == LockAttempt::Acquired) return ok_status();
    uint64_t us = writer_slot_backoff_micros(attempt);
    if (sleep_micros) {
      sleep_micros(us);
    } else {
      sleep_for_micros(us);
    }
  }
  return Error::busy("writer slot lock contended past max attempts");
}

Status release_writer_slot_lock(int fd, const OwnerProcess& owner) {
  return unlock_byte(fd, kWriterLockByteOffset, owner);
}

}  // namespace zorbet
