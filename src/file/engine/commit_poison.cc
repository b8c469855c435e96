/*
 * Keeps the first commit failure as a refusal carrying the cause's kind and a wrapped message;
 * later causes are ignored.
 */
#include "file/engine/commit_poison.h"

#include <string>

namespace zorbet {

void CommitPoison::set(const Error& cause) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refusal_) return;
  std::string message = "an earlier commit of this file failed part-way (";
  message += cause.message();
  message += "); reopen the store before writing again";
  refusal_ = cause.with_message(std::move(message));
  // Set only after the refusal is stored, so check never sees the flag without one.
  poisoned_.store(true, std::memory_order_release);
}

Status CommitPoison::check() const {
  if (!poisoned()) return ok_status();
  std::lock_guard<std::mutex> lock(mu_);
  return *refusal_;
}

}  // namespace zorbet
