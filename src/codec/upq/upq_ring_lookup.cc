#include "codec/upq/upq_ring_lookup.h"

#include <algorithm>
#include <cmath>

namespace zorbet {

UpqRingLookup::UpqRingLookup(std::span<const float> thresholds) {
  if (thresholds.size() >= kUndecided) return;  // every ratio undecided
  double top = 0;                               // the largest finite threshold
  size_t finite = 0;
  for (float t : thresholds) {
    if (std::isfinite(t)) {
      top = std::max(top, static_cast<double>(t));
      ++finite;
    }
  }
  const double lo_slack = 1.0 - 2.0 * kRingSlack, hi_slack = 1.0 + 2.0 * kRingSlack;
  const double wanted = std::ceil(top * hi_slack * kBucketsPerUnit) + 1;
  const size_t buckets = static_cast<size_t>(std::min(wanted, static_cast<double>(kMaxBuckets)));
  table_.assign(buckets, kUndecided);
  // Walks the buckets and the thresholds together: `below` counts the
  // thresholds under the bucket's widened lower edge, `upto` those at or
  // under its widened upper edge.
  size_t below = 0, upto = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const double lo = static_cast<double>(b) / kBucketsPerUnit * lo_slack;
    const double hi = static_cast<double>(b + 1) / kBucketsPerUnit * hi_slack;
    while (below < thresholds.size() && static_cast<double>(thresholds[below]) < lo) ++below;
    upto = std::max(upto, below);
    while (upto < thresholds.size() && static_cast<double>(thresholds[upto]) <= hi) ++upto;
    if (below == upto) table_[b] = static_cast<uint16_t>(below);
  }
  // Past the table every finite threshold lies below the ratio.
  if (static_cast<double>(buckets) / kBucketsPerUnit * lo_slack > top) beyond_ = static_cast<uint16_t>(finite);
}

}  // namespace zorbet
