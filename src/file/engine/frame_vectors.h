// FrameVectorIndex: which vectors each frame has, so that delete_frame can
// tombstone a frame's vectors with it, whichever caller put them (a frame's
// vectors may be staged by more than one writer: its own put and a later
// commit that calibrated a space for it).
//
// The vector table is ordered by vector id, not by frame, and nothing else
// needs this lookup, so the index is built at the first delete_frame of an
// engine, not at open: one sorted array of (frame id, vector id) pairs of
// the Active rows. Vectors staged after that are appended to a tail, which
// stays sorted as long as they come in ascending order (the usual put
// order) and is sorted when searched otherwise; once the tail grows to an
// eighth of the sorted part it is merged in, so a lookup stays two binary
// searches. Entries are never removed: a pair whose vector is no longer
// Active is passed over by the caller.
//
// A plain value inside the engine, guarded by the engine lock; built and
// changed only under its write lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "format/vector_records.h"

namespace zorbet {

class FrameVectorIndex {
 public:
  bool built() const { return built_; }
  // Fills the index from every row of the vector table (Active ones kept).
  void build(std::span<const VectorCatalogEntry> rows);
  // A vector just staged; nothing while the index is not built.
  void add(uint64_t frame_id, uint64_t vector_id);
  // The vector ids recorded for `frame_id`, in no fixed order.
  std::vector<uint64_t> vectors_of(uint64_t frame_id);

 private:
  using Pair = std::pair<uint64_t, uint64_t>;
  void merge_tail();

  bool built_ = false;
  std::vector<Pair> sorted_;
  std::vector<Pair> tail_;
  bool tail_sorted_ = true;
};

}  // namespace zorbet
