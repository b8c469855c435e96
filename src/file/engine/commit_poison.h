// CommitPoison: the mark a commit leaves on its engine when it failed at a
// point it cannot undo: after the text indexer changed in-memory text state,
// or at or after the writing of the coordination words, when the file on disk
// may already name the new generation while the engine still holds the old
// one. From then on every mutator and every commit of the engine refuses with
// the cause's kind and "an earlier commit of this file failed part-way
// (<cause>); reopen the store before writing again"; reads go on. A reopen
// reads whichever generation the file holds whole.
//
// Thread-safe: set under the engine's write lock, checked under either lock;
// the first cause wins and the mark never clears (a reopen makes a new
// engine).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace zorbet {

class CommitPoison {
 public:
  void set(const Error& cause);
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Success while not poisoned.
  Status check() const;

 private:
  std::atomic<bool> poisoned_{false};
  mutable std::mutex mu_;
  std::optional<Error> refusal_;  // guarded by mu_
};

}  // namespace zorbet
