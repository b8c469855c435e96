// Brute force over a UPQ space's Dot or L2 distances reads every record's
// int8 row before it scores any record exactly: the row's int8 dot with the
// quantised query, widened by rigorous error bounds, puts each record's
// exact first-stage distance (the one upq_prepared_distances gives, every
// float rounding of it included) between a lower and an upper bound. Some
// `keep` live records lie at or below the keep-th smallest upper bound t,
// so a record whose lower bound is above t is farther than every record the
// ranking keeps, and is dropped unscored. What is left holds the keep
// nearest in their order, and scoring it exactly gives the ranking that
// scoring every record gives, ties and signed zeros included.
//
// The bound for record x (decoded, rotated) and query q (rotated), with row
// r, c = norm * scale and the query's int8 form q8 = (q - e) / s:
//   <q, x> = c s <q8, r> + <q, x - c r> + c <e, r>,
//   |<q, x - c r>| <= |q| |x - c r|   (the row's error, kept in the state),
//   |c <e, r>|     <= |e| (|x| + |x - c r|),
// and the float chains of the exact distance are off from the real values
// by at most a relative 2 (pairs + 16) 2^-24 of |q| |x| (and of |x|^2 +
// |q|^2 for L2's norms) plus what underflow adds. A record whose figures
// are not finite or whose exact sums could overflow is never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/upq/upq_codec.h"
#include "file/engine/cache_state.h"
#include "file/vector/vector_search_state.h"
#include "format/vector_records.h"
#include "retrieval/vector/vector_ranking.h"

namespace zorbet {

// The query's side of every record's bounds.
class UpqDistanceBounds {
 public:
  // Prepares `query` (rotated, as the codec prepared it, of `width` values)
  // for `metric`; false when no bound can be given (another metric, a width
  // that differs, a figure of the query that is not finite).
  bool prepare(const UpqPreparedQuery& query, Metric metric, size_t width);
  // The query's int8 form, which a record's int8 dot is taken with.
  std::span<const int8_t> query_row() const { return q8_; }
  // [lo, hi] around the record's exact distance, from the int8 dot of its
  // row with query_row() and its norm, row error and scale; [-inf, +inf]
  // for a record with figures that are not finite or that could overflow.
  void bounds(int32_t dot8, float norm, float row_error, float scale, double& lo, double& hi) const;

 private:
  std::vector<int8_t> q8_;
  double s_ = 0;         // q ~ s q8
  double q_hi_ = 0;      // >= |q|
  double e_hi_ = 0;      // >= |q - s q8|
  double qq_ = 0;        // the query norm the codec squares, squared (exact)
  double eta_ = 0;       // relative error of the float chains
  double absolute_ = 0;  // and what underflow adds to them
  Metric metric_ = Metric::Dot;
};

// Drops from `candidates` (keeping the order of the rest) records that
// cannot be among the `keep` nearest by the first-stage distance; returns how
// many it dropped. Drops none for a metric other than Dot and L2, a space
// without UPQ rows and bounds, keep at 0 or past the candidate count, a
// query the codec did not prepare for this width, or when a record whose
// upper bound counts is not live. `parallel`: the rows are read on the
// worker pool.
size_t upq_prune_by_bound(const UpqPreparedQuery& query, Metric metric, const SpaceVectors& vectors,
                          const VectorByIdMap& live, size_t keep, std::vector<ScoredCandidate>& candidates,
                          bool parallel);

}  // namespace zorbet
