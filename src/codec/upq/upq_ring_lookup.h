// The ring of a pair's radius ratio without a search: a table over buckets
// of the ratio gives the ring wherever no ring edge lies near the bucket,
// and says "undecided" elsewhere.
//
// The encoder's ring is the number of thresholds below r = hypot(x, y) /
// sigma (libm's hypot). The lookup takes an estimate of r that agrees with
// it to well within kRingSlack relative error; a bucket whose span, widened
// by kRingSlack on both sides, holds no threshold has one ring for every r
// the estimate can stand for. The rest (about one pair in a hundred) the
// caller settles exactly, as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbet {

class UpqRingLookup {
 public:
  static constexpr uint16_t kUndecided = 0xFFFF;
  // Relative width of the band around each threshold the table leaves
  // undecided; the estimate must agree with the exact ratio to a small
  // fraction of it.
  static constexpr float kRingSlack = 1e-5f;

  UpqRingLookup() = default;
  // `thresholds` non-decreasing (+inf allowed).
  explicit UpqRingLookup(std::span<const float> thresholds);

  // The ring of the ratio `r` stands for, or kUndecided. `r` must be finite
  // and not negative.
  uint16_t ring(float r) const {
    const float scaled = r * kBucketsPerUnit;
    if (scaled < static_cast<float>(table_.size())) return table_[static_cast<size_t>(scaled)];
    return beyond_;
  }

 private:
  static constexpr float kBucketsPerUnit = 1024.0f;
  static constexpr size_t kMaxBuckets = size_t{1} << 16;

  std::vector<uint16_t> table_;
  uint16_t beyond_ = kUndecided;
};

}  // namespace zorbet
