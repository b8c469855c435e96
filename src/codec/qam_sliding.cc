/*
 * Approximates the QAM codec's asymmetric distance with integers, for codecs with 5-bit amplitudes
 * and 6-bit phases only. from_codec copies the codec's pair scales, rotation signs, levels and
 * record layout, and quantizes the levels to 0..127 and the phase cosines and sines to -63..63.
 * prepare_query rotates a float query and quantizes it to int8 with one float scale. The distance
 * calls then run qam::sliding_dot over a record's two code areas, rescale the integer sum by that
 * scale and divide by the record's base norm.
 */
#include "codec/qam_sliding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/float_round.h"
#include "codec/qam_lloyd_max.h"
#include "codec/rotation.h"

namespace zorbet {

namespace {

// Rounds to the nearest integer, halves away from zero, and clamps; a NaN
// gives 0.
int32_t round_clamp(float v, int32_t lo, int32_t hi) {
  const float r = round_half_away(v);
  // Comparing in float before the cast keeps out-of-range values from being converted. A NaN fails
  // both comparisons and r == r, so it gives 0. For example, 127.6 rounds to 128 and returns 127.
  if (r >= static_cast<float>(hi)) return hi;
  if (r <= static_cast<float>(lo)) return lo;
  return r == r ? static_cast<int32_t>(r) : 0;
}

std::string num(size_t v) { return std::to_string(v); }

}  // namespace

Result<std::unique_ptr<const QamSlidingEngine>> QamSlidingEngine::from_codec(const QamLloydMaxCodec& codec) {
  // The SlidingTables arrays hold exactly 32 amplitudes and 64 phases, and the loops below fill
  // them at those sizes.
  if (codec.amp_bits() != 5 || codec.phase_bits() != 6) {
    return Error::format("QamSlidingEngine requires amp_bits=5 and phase_bits=6 (got " + num(codec.amp_bits()) + ", " +
                         num(codec.phase_bits()) + ")");
  }
  std::unique_ptr<QamSlidingEngine> e(new QamSlidingEngine());
  e->sigma_ = codec.sigma_per_pair();
  e->signs_ = codec.signs();
  e->levels_ = codec.levels();
  e->dim_ = codec.dim();
  e->num_pairs_ = codec.num_pairs();
  e->block_size_ = codec.block_size();
  e->record_len_ = codec.record_len();
  e->amp_offset_ = codec.amp_area_offset();
  e->amp_len_ = codec.amp_area_len();
  e->phase_offset_ = codec.phase_area_offset();
  e->phase_len_ = codec.phase_area_len();

  float m = 0;
  for (float v : e->levels_) {
    if (v > m) m = v;  // skips NaN
  }
  // The floor keeps inv finite when no level is positive.
  m = std::max(m, 1e-12f);
  // Maps the largest level to 127: with a top level of 2.54 the scale is 0.02, and a level of 1.0
  // becomes 50.
  e->amplitude_scale_ = m / 127.0f;
  const float inv = 1.0f / e->amplitude_scale_;
  for (size_t k = 0; k < 32; ++k) {
    e->tables_.amplitude[k] = static_cast<int8_t>(round_clamp(e->levels_[k] * inv, 0, 127));
  }
  for (size_t k = 0; k < 64; ++k) {
    // Limiting to ±63 keeps cosine + 64 and sine + 64 within 1..127, as the biased AVX-512 tables
    // require.
    e->tables_.cosine[k] = static_cast<int8_t>(round_clamp(codec.phase_cosines()[k] * 63.0f, -63, 63));
    e->tables_.sine[k] = static_cast<int8_t>(round_clamp(codec.phase_sines()[k] * 63.0f, -63, 63));
  }
  qam::widen_sliding_tables(e->tables_);
  // Undoes the factor of 63 applied to the cosine and sine tables.
  e->phase_scale_ = 1.0f / 63.0f;
  return std::unique_ptr<const QamSlidingEngine>(std::move(e));
}

Result<QamSlidingQuery> QamSlidingEngine::prepare_query(std::span<const float> query) const {
  if (query.size() != dim_) {
    return Error::format("QamSlidingEngine::prepare_query: dim mismatch (" + num(query.size()) + " vs " + num(dim_) +
                         ")");
  }
  for (float v : query) {
    if (!std::isfinite(v)) return Error::format("QamSlidingEngine::prepare_query: non-finite input");
  }
  std::vector<float> x(query.begin(), query.end());
  ZORBET_TRY(block_hadamard_forward(x, signs_, block_size_));
  return quantized(std::move(x));
}

Result<QamSlidingQuery> QamSlidingEngine::prepare_rotated_query(std::span<const float> rotated) const {
  if (rotated.size() != dim_) {
    return Error::format("QamSlidingEngine::prepare_rotated_query: dim mismatch (" + num(rotated.size()) + " vs " +
                         num(dim_) + ")");
  }
  return quantized(std::vector<float>(rotated.begin(), rotated.end()));
}

QamSlidingQuery QamSlidingEngine::quantized(std::vector<float> x) const {
  float m = 0;
  for (size_t p = 0; p < num_pairs_; ++p) {
    // The integer amplitude table holds the levels without sigma, so sigma is folded into the
    // query instead; sum amplitude * term then tracks sum u_p * term.
    x[2 * p] = sigma_[p] * x[2 * p];
    x[2 * p + 1] = sigma_[p] * x[2 * p + 1];
    const float re = std::fabs(x[2 * p]), im = std::fabs(x[2 * p + 1]);
    if (re > m) m = re;  // a maximum that skips NaN
    if (im > m) m = im;
  }
  // Maps the largest magnitude to 127: m = 12.7 gives qs = 0.1, and a value of 3.14 becomes 31.
  // The floor keeps inv finite for an all-zero query.
  const float qs = std::max(m / 127.0f, 1e-30f);
  const float inv = 1.0f / qs;
  QamSlidingQuery out;
  out.values.resize(2 * num_pairs_);
  for (size_t i = 0; i < 2 * num_pairs_; ++i) {
    out.values[i] = static_cast<int8_t>(round_clamp(x[i] * inv, -127, 127));
  }
  // The 128 restores the division by 128 inside sliding_term, so scale * acc approximates the
  // float dot product.
  out.scale = ((qs * phase_scale_) * amplitude_scale_) * 128.0f;
  return out;
}

// The pointers point into `record`, which must be record_len_ bytes long and must outlive the
// result.
qam::SlidingRecord QamSlidingEngine::areas(ByteSpan record) const {
  return qam::SlidingRecord{record.data() + amp_offset_, amp_len_, record.data() + phase_offset_, phase_len_,
                            num_pairs_};
}

float QamSlidingEngine::base_norm(ByteSpan record) const {
  // A record of the wrong length gives a norm of 0.
  if (record.size() != record_len_) return 0;
  return qam::sliding_base_norm(areas(record), sigma_.data(), levels_.data());
}

Status QamSlidingEngine::check_query(const QamSlidingQuery& query, const char* op) const {
  // A query prepared by a codec of another dimension.
  if (query.values.size() != 2 * num_pairs_) {
    return Error::format(std::string(op) + ": query length mismatch (" + num(query.values.size()) + " vs " +
                         num(2 * num_pairs_) + ")");
  }
  return ok_status();
}

Result<float> QamSlidingEngine::asymmetric_distance_with_inv_norm(const QamSlidingQuery& query, ByteSpan record,
                                                                  float inv_norm) const {
  if (record.size() != record_len_) {
    return Error::format("QamSlidingEngine::asymmetric_distance_with_inv_norm: base length mismatch (" +
                         num(record.size()) + " vs " + num(record_len_) + ")");
  }
  ZORBET_TRY(check_query(query, "QamSlidingEngine::asymmetric_distance_with_inv_norm"));
  return distance_unchecked(query, record, inv_norm);
}

// Performs no length checks. The caller must pass a record_len_ record and a query of 2 *
// num_pairs_ values. The negation turns a larger dot product into a smaller distance.
float QamSlidingEngine::distance_unchecked(const QamSlidingQuery& query, ByteSpan record, float inv_norm) const {
  const int32_t acc = qam::sliding_dot(query.values.data(), areas(record), tables_);
  return inv_norm * (query.scale * -static_cast<float>(acc));
}

Result<float> QamSlidingEngine::asymmetric_distance(const QamSlidingQuery& query, ByteSpan record) const {
  if (record.size() != record_len_) {
    return Error::format("QamSlidingEngine::asymmetric_distance: base length mismatch (" + num(record.size()) + " vs " +
                         num(record_len_) + ")");
  }
  const float n = base_norm(record);
  // A norm at or below 1e-12 gives inv = 0, so the distance comes out 0 instead of a division by a
  // near-zero norm.
  const float inv = n > 1e-12f ? 1.0f / n : 0.0f;
  return asymmetric_distance_with_inv_norm(query, record, inv);
}

}  // namespace zorbet
