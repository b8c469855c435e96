#include "retrieval/vector/upq_bound_prune.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "base/thread_scratch.h"
#include "codec/upq/upq_int8.h"
#include "retrieval/vector/vector_scoring.h"

namespace zorbet {
namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// Half an ulp of 1 in single precision, and its smallest subnormal.
constexpr double kFloatUnit = 0x1p-24;
constexpr double kFloatTiny = 0x1p-149;
// Far enough below the largest float that no sum of the exact distance can
// overflow while its bound stays under it.
constexpr double kSafeMagnitude = 1e37;

}  // namespace

bool UpqDistanceBounds::prepare(const UpqPreparedQuery& query, Metric metric, size_t width) {
  const std::span<const float> q = query.rotated();
  if ((metric != Metric::Dot && metric != Metric::L2) || q.size() != width) return false;
  q8_.resize(width);
  quantize_query_i8(q, q8_);
  double q8q8 = 0, qq8 = 0, qq = 0;
  for (size_t j = 0; j < q.size(); ++j) {
    q8q8 += static_cast<double>(q8_[j]) * q8_[j];
    qq8 += static_cast<double>(q[j]) * q8_[j];
    qq += static_cast<double>(q[j]) * q[j];
  }
  // The least-squares scale: any scale is sound, this one gives the least |e|.
  s_ = q8q8 > 0 ? qq8 / q8q8 : 0.0;
  double ee = 0;
  for (size_t j = 0; j < q.size(); ++j) {
    const double e = q[j] - s_ * q8_[j];
    ee += e * e;
  }
  const double norm = std::sqrt(qq), e = std::sqrt(ee);
  q_hi_ = norm * (1 + 1e-12) + 1e-300;
  // Each difference is off by at most 2^-52 (|q_j| + |e_j|).
  e_hi_ = e * (1 + 1e-12) + 1e-15 * (norm + e) + 1e-300;
  qq_ = static_cast<double>(query.norm()) * static_cast<double>(query.norm());
  // Each of the chain's roundings costs at most kFloatUnit of what it rounds; a
  // term takes two and the norms' sqrt, square and sum a few more: twice
  // that and some to spare.
  const double pairs = static_cast<double>(width / 2);
  eta_ = 2.0 * (pairs + 16.0) * kFloatUnit;
  absolute_ = (4.0 * pairs + 16.0) * kFloatTiny;
  metric_ = metric;
  return std::isfinite(s_) && std::isfinite(q_hi_) && std::isfinite(e_hi_) && std::isfinite(qq_);
}

void UpqDistanceBounds::bounds(int32_t dot8, float norm, float row_error, float scale, double& lo, double& hi) const {
  lo = -kUnbounded;
  hi = kUnbounded;
  const double n = norm, d = row_error;
  if (!(std::isfinite(n) && std::isfinite(d) && std::isfinite(static_cast<double>(scale)))) return;
  const double n_hi = n * (1 + 0x1p-20) + kFloatTiny;
  if (!(n_hi * n_hi + qq_ + q_hi_ * q_hi_ + 2 * q_hi_ * n_hi < kSafeMagnitude)) return;
  const double a = n * static_cast<double>(scale) * s_ * dot8;
  double err = q_hi_ * d + e_hi_ * (n_hi + d) + eta_ * q_hi_ * n_hi + absolute_;
  err = err * (1 + 1e-9) + 1e-12 * std::fabs(a);
  const double dot_hi = a + err, dot_lo = a - err;
  if (metric_ == Metric::Dot) {
    lo = -dot_hi;
    hi = -dot_lo;
    return;
  }
  // L2: fl(fl(|x|^2 + |q|^2) - 2 dot), rounded once more at the end.
  const double n_lo = std::max(0.0, n * (1 - 0x1p-20) - kFloatTiny);
  const double f_lo = (n_lo * n_lo + qq_) * (1 - eta_) - absolute_;
  const double f_hi = (n_hi * n_hi + qq_) * (1 + eta_) + absolute_;
  const double z_lo = f_lo - 2 * dot_hi, z_hi = f_hi - 2 * dot_lo;
  lo = z_lo - 2 * kFloatUnit * std::fabs(z_lo) - 1e-12 * (std::fabs(f_lo) + 2 * std::fabs(dot_hi)) - kFloatTiny;
  hi = z_hi + 2 * kFloatUnit * std::fabs(z_hi) + 1e-12 * (std::fabs(f_hi) + 2 * std::fabs(dot_lo)) + kFloatTiny;
}

namespace {

struct PruneScratch {
  UpqDistanceBounds query;
  std::vector<double> lo, hi;
  std::vector<std::pair<double, size_t>> heap;
};

}  // namespace

size_t upq_prune_by_bound(const UpqPreparedQuery& query, Metric metric, const SpaceVectors& vectors,
                          const VectorByIdMap& live, size_t keep, std::vector<ScoredCandidate>& candidates,
                          bool parallel) {
  const size_t n = candidates.size();
  if (keep == 0 || keep >= n) return 0;
  const size_t width = vectors.upq_row_width;
  const size_t m = vectors.size();
  if (width == 0 || query.rotated().size() != width || vectors.upq_rows.size() != m * width ||
      vectors.upq_scales.size() != m || vectors.upq_norms.size() != m || vectors.upq_row_errors.size() != m) {
    return 0;
  }
  ThreadScratch<PruneScratch> scratch;
  PruneScratch& s = *scratch;
  UpqDistanceBounds& b = s.query;
  if (!b.prepare(query, metric, width)) return 0;
  s.lo.resize(n);
  s.hi.resize(n);

  for_each_range(n, parallel, [&](size_t begin, size_t end) {
    constexpr size_t kBlock = 64;
    uint32_t positions[kBlock];
    int32_t dots[kBlock];
    for (size_t at = begin; at < end; at += kBlock) {
      const size_t count = std::min(kBlock, end - at);
      for (size_t i = 0; i < count; ++i) positions[i] = candidates[at + i].position;
      upq_int8_dots(b.query_row(), vectors.upq_rows.data(), width, std::span<const uint32_t>(positions, count), dots);
      for (size_t i = 0; i < count; ++i) {
        const uint32_t p = positions[i];
        b.bounds(dots[i], vectors.upq_norms[p], vectors.upq_row_errors[p], vectors.upq_scales[p], s.lo[at + i],
                 s.hi[at + i]);
      }
    }
  });

  // The keep smallest upper bounds, largest on top.
  std::vector<std::pair<double, size_t>>& heap = s.heap;
  heap.clear();
  for (size_t i = 0; i < n; ++i) {
    if (heap.size() < keep) {
      heap.emplace_back(s.hi[i], i);
      std::push_heap(heap.begin(), heap.end());
    } else if (s.hi[i] < heap.front().first) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {s.hi[i], i};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  const double threshold = heap.front().first;
  if (!(threshold < kUnbounded)) return 0;
  // Those records must be ones the ranking can keep.
  for (const auto& [bound, i] : heap) {
    if (live.find(candidates[i].vector_id) == live.end()) return 0;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s.lo[i] > threshold) continue;
    if (kept != i) candidates[kept] = candidates[i];
    ++kept;
  }
  candidates.resize(kept);
  return n - kept;
}

}  // namespace zorbet
