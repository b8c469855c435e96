/*
 * Implements the frame-to-vectors index. build collects (frame id, vector id) pairs of Active rows
 * into one sorted array, add appends later pairs to a tail, merge_tail folds the tail in once it
 * is large, and vectors_of binary-searches both arrays.
 */
#include "file/engine/frame_vectors.h"

#include <algorithm>
#include <iterator>

namespace zorbet {

void FrameVectorIndex::build(std::span<const VectorCatalogEntry> rows) {
  sorted_.clear();
  tail_.clear();
  tail_sorted_ = true;
  sorted_.reserve(rows.size());
  for (const VectorCatalogEntry& row : rows) {
    if (row.status == VectorStatus::Active) sorted_.emplace_back(row.frame_id, row.vector_id);
  }
  // Rows come by vector id, and vectors are mostly put right after their
  // frame: usually sorted already.
  if (!std::is_sorted(sorted_.begin(), sorted_.end())) std::sort(sorted_.begin(), sorted_.end());
  built_ = true;
}

void FrameVectorIndex::add(uint64_t frame_id, uint64_t vector_id) {
  if (!built_) return;
  const Pair pair(frame_id, vector_id);
  if (!tail_.empty() && pair < tail_.back()) tail_sorted_ = false;
  tail_.push_back(pair);
  // Example: with 80000 sorted pairs the tail merges once it holds more than 10000; below 4096
  // pairs it never merges.
  if (tail_.size() > 4096 && tail_.size() > sorted_.size() / 8) merge_tail();
}

void FrameVectorIndex::merge_tail() {
  if (!tail_sorted_) std::sort(tail_.begin(), tail_.end());
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), tail_.begin(), tail_.end());
  // Both halves must already be sorted, which is why the tail is sorted first.
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
  tail_.clear();
  tail_sorted_ = true;
}

std::vector<uint64_t> FrameVectorIndex::vectors_of(uint64_t frame_id) {
  std::vector<uint64_t> out;
  auto collect = [&](const std::vector<Pair>& pairs) {
    // (frame_id, 0) is the smallest pair for that frame, so the search lands on its first vector.
    auto it = std::lower_bound(pairs.begin(), pairs.end(), Pair(frame_id, 0));
    for (; it != pairs.end() && it->first == frame_id; ++it) out.push_back(it->second);
  };
  collect(sorted_);
  // Sorting here is why vectors_of is not const.
  if (!tail_sorted_) {
    std::sort(tail_.begin(), tail_.end());
    tail_sorted_ = true;
  }
  collect(tail_);
  return out;
}

}  // namespace zorbet
