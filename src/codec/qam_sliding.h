// The integer distance engine of 5 + 6 QAM codecs (5 amplitude bits, 6 phase
// bits: eight pairs fill 5 and 6 whole bytes). It replaces the codec's float
// tables by 8-bit integer ones, quantizes the rotated query to 8-bit
// integers once, and scores a record eight pairs at a time with 16- and
// 32-bit integer arithmetic. Every pair counts in the distance and the base
// norm, the ones past the last whole group of eight with the same per-pair
// step (a dimension that is not a multiple of 16 would otherwise lose them:
// at dimension 8 every record would score 0). The result approximates -<q, b/|b|>, the negated
// inner product of the query with the unit vector of the record's decoded
// direction, whatever the search metric.
//
// Built at most once per codec (QamLloydMaxCodec::sliding_engine) and
// immutable afterwards: any number of threads score with it at once. A
// QamSlidingQuery holds no reference to the engine; it is scored with the
// codec that prepared it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/vector_codec.h"

namespace zorbet {

class QamLloydMaxCodec;

// The quantized rotated query: 2 * num_pairs values interleaved (pair p's
// real part at 2p, its imaginary part at 2p + 1), and one scale folding the
// query's step with the engine's two scales.
class QamSlidingQuery final : public PreparedQuery {
 public:
  std::vector<int8_t> values;
  float scale = 0;
};

class QamSlidingEngine {
 public:
  // Format "QamSlidingEngine requires amp_bits=5 and phase_bits=6 (got {}, {})"
  // for any other codec.
  static Result<std::unique_ptr<const QamSlidingEngine>> from_codec(const QamLloydMaxCodec& codec);

  // Format errors: the query's length, a non-finite value; then the
  // rotation's own.
  Result<QamSlidingQuery> prepare_query(std::span<const float> query) const;

  // The same from a query already rotated by the codec's rotation (the
  // codec's prepare_query_rotated), which the engine shares: the rotation
  // is not done twice. The caller checked the query; Format for a length
  // other than dim().
  Result<QamSlidingQuery> prepare_rotated_query(std::span<const float> rotated) const;
  // The Euclidean norm of the record's decoded vector, from its amplitude
  // codes. Callers check the record's length first; a record of another
  // length gives 0.
  float base_norm(ByteSpan record) const;

  // inv_norm * (scale * -acc), acc the integer sum over the record's pairs.
  // The caller supplies the inverse of the record's base norm (precomputed by
  // the vector search state, or by asymmetric_distance).
  Result<float> asymmetric_distance_with_inv_norm(const QamSlidingQuery& query, ByteSpan record, float inv_norm) const;
  // The same for a query this engine prepared and a record of
  // record_len(), neither checked again: the scorer's loop over candidates.
  float distance_unchecked(const QamSlidingQuery& query, ByteSpan record, float inv_norm) const;
  // base_norm, its inverse (0 at or below 1e-12), then the above.
  Result<float> asymmetric_distance(const QamSlidingQuery& query, ByteSpan record) const;

  size_t dim() const { return dim_; }
  size_t num_pairs() const { return num_pairs_; }
  size_t block_size() const { return block_size_; }
  size_t record_len() const { return record_len_; }
  const qam::SlidingTables& tables() const { return tables_; }
  float amplitude_scale() const { return amplitude_scale_; }
  float phase_scale() const { return phase_scale_; }

 private:
  QamSlidingEngine() = default;
  qam::SlidingRecord areas(ByteSpan record) const;
  // The rotated query scaled per pair and quantized to 8 bits.
  QamSlidingQuery quantized(std::vector<float> x) const;
  Status check_query(const QamSlidingQuery& query, const char* op) const;

  std::vector<float> sigma_;
  std::vector<float> signs_;
  std::vector<float> levels_;
  size_t dim_ = 0;
  size_t num_pairs_ = 0;
  size_t block_size_ = 0;
  size_t record_len_ = 0;
  size_t amp_offset_ = 0, amp_len_ = 0;
  size_t phase_offset_ = 0, phase_len_ = 0;
  qam::SlidingTables tables_{};
  float amplitude_scale_ = 0;
  float phase_scale_ = 0;
};

}  // namespace zorbet
