// GroupCommit: the flush sequencer of one open store file, shared by every
// commit of that file in the process. Each committing thread takes a ticket;
// one of them (the leader) flushes the file once for every ticket issued so
// far and wakes the others. Only the state is defined here: the sequencing
// itself belongs to the commit path.
//
// Locking: `mu` guards the three counters and the flag; `cv` is waited on
// with `mu` held. It is the last lock in the engine's lock order: nothing
// else is taken while `mu` is held.
#pragma once

#include <cstdint>
#include <memory>

#include "base/mutex.h"

namespace zorbet {

struct GroupCommit {
  Mutex mu;
  CondVar cv;
  uint64_t next_ticket GUARDED_BY(mu) = 1;  // the ticket the next commit gets
  uint64_t done_ticket GUARDED_BY(mu) = 0;  // every ticket up to this one is flushed
  bool leader GUARDED_BY(mu) = false;       // a thread is flushing right now

  // A fresh sequencer: next ticket 1, nothing flushed, no leader.
  static std::shared_ptr<GroupCommit> make() { return std::make_shared<GroupCommit>(); }
};

}  // namespace zorbet
