// QueryArena: the per-thread score accumulator of the text scorers.
//
// Each thread that scores text owns one arena, made on its first pass and
// kept for the thread's life: a dense f32 score and a u32 stamp per
// ordinal, the ordinals touched in the current pass (first-touch order) and
// an epoch. A slot belongs to the current pass only when its stamp equals
// the epoch, so nothing is cleared between passes; the arrays only grow.
//
// A scorer takes the arena with `QueryArena::hold()` for its whole pass. The
// arena belongs to one thread, so there is no locking; a second hold on the
// same thread while the first lives is a bug in the caller and is refused
// with a "BUG: " error instead of corrupting the running pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace zorbet {

class QueryArena {
 public:
  class Hold;

  // The calling thread's arena, held until the returned Hold is destroyed.
  static Result<Hold> hold();

  // Prepares the arena for ordinals below n: grows the arrays, empties the
  // touched list and advances the epoch (clearing every stamp when it wraps).
  void reset(size_t n);

  // Adds v to ordinal d's score in this pass. REQUIRES: d below the n of the
  // last reset.
  void add(uint32_t d, float v) {
    if (stamps_[d] == epoch_) {
      scores_[d] += v;
    } else {
      stamps_[d] = epoch_;
      scores_[d] = v;
      touched_.push_back(d);
    }
  }

  std::span<const uint32_t> touched() const { return touched_; }
  std::span<float> scores() { return scores_; }
  std::span<const float> scores() const { return scores_; }
  uint32_t epoch() const { return epoch_; }

  // Test hook: sets the epoch, so that a test reaches the wrap quickly.
  void set_epoch_for_test(uint32_t epoch) { epoch_ = epoch; }

 private:
  std::vector<float> scores_;
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> touched_;
  uint32_t epoch_ = 0;
  bool held_ = false;
};

// Exclusive use of the calling thread's arena; movable, releases on
// destruction.
class QueryArena::Hold {
 public:
  Hold(Hold&& other) noexcept : arena_(other.arena_) { other.arena_ = nullptr; }
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold() {
    if (arena_ != nullptr) arena_->held_ = false;
  }

  QueryArena& operator*() const { return *arena_; }
  QueryArena* operator->() const { return arena_; }

 private:
  friend class QueryArena;
  explicit Hold(QueryArena* arena) : arena_(arena) {}
  QueryArena* arena_;
};

}  // namespace zorbet
