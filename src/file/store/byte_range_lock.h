// Exclusive, non-blocking locks on single bytes of a file, owned by the open
// file description (F_OFD_SETLK). Classic POSIX record locks belong to the
// process and vanish when *any* descriptor of the file is closed, which the
// commit's flush does on a duplicate; description-owned locks survive that
// and also exclude other descriptions within the same process. They are also
// inherited by a child made by fork(), which would then pass a lock its
// parent holds (or drop it): every call takes the process that opened the
// descriptor and refuses in any other before touching the lock (see
// owner_process.h).
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "file/store/owner_process.h"

namespace zorbet {

enum class LockAttempt { Acquired, Contended };

// One attempt: Contended when another description holds the byte (EAGAIN or
// EACCES); interrupted calls are repeated; anything else is Io. Outside
// `owner`, both refuse with its Unsupported error and make no call.
Result<LockAttempt> try_lock_byte(int fd, uint64_t offset, const OwnerProcess& owner);
Status unlock_byte(int fd, uint64_t offset, const OwnerProcess& owner);

inline constexpr int kWriterSlotMaxAttempts = 1024;

// Backoff before retry `attempt` (0-based): min(2^min(attempt, 11), 2000) µs.
uint64_t writer_slot_backoff_micros(int attempt);

// Takes the writer slot lock, a lock on the file header's byte
// kWriterLockByteOffset, sleeping between contended attempts; Busy once
// kWriterSlotMaxAttempts attempts were all contended. `sleep_micros` is
// replaceable for tests. Outside `owner`, both refuse at once, without an
// attempt or a sleep.
Status acquire_writer_slot_lock(int fd, const OwnerProcess& owner,
                                const std::function<void(uint64_t)>& sleep_micros = {});
Status release_writer_slot_lock(int fd, const OwnerProcess& owner);

}  // namespace zorbet
