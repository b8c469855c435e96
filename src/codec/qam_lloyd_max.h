// The QAM Lloyd-Max codec. After the rotation a vector's values are read as
// dim/2 complex pairs (x[2p], x[2p+1]); each pair is coded in polar form: its
// radius over the pair's calibrated scale sigma[p] with amp_bits bits by a
// Lloyd-Max quantizer of the unit Rayleigh law, its angle uniformly with
// phase_bits bits. A record holds the packed amplitude codes, then the packed
// phase codes, each area rounded up to 64 bytes. Queries stay in floating
// point; with 5 + 6 bits the codec also carries the integer sliding engine
// (qam_sliding.h), used by its prepared queries and by vector search.
//
// A codec is immutable once built and shared by reference; every operation
// may run on many threads at once. The one interior state is the sliding
// engine, built at most once on first use (std::call_once: one caller builds,
// concurrent callers wait) and kept for the codec's life.
//
// Everything but the scales and the signs depends only on the bit widths, so
// a codec rebuilt from its parameters encodes byte-identical records as long
// as libm's exp, pow, cos, sin, atan2 and sqrt agree.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/vector_codec.h"
#include "format/qam_lloyd_max_params.h"
#include "format/vector_records.h"

namespace zorbet {

class QamSlidingEngine;

// The prepared query of codecs other than 5 + 6: the rotated query and its
// Euclidean norm.
class QamPreparedQuery final : public PreparedQuery {
 public:
  std::vector<float> rotated;
  float norm = 0;
};

class QamLloydMaxCodec final : public VectorCodec {
 public:
  // Trusts block_size (a power of two dividing dim) and the bit widths (1 to
  // 8): both callers check them first. Format errors, in order: dim !=
  // 2 * num_pairs, the sigma list's length, a sigma not finite and positive.
  static Result<std::shared_ptr<const QamLloydMaxCodec>> create(uint32_t dim, uint32_t num_pairs, uint32_t block_size,
                                                                uint64_t seed, uint8_t amp_bits, uint8_t phase_bits,
                                                                bool renormalize_at_decode,
                                                                std::vector<float> sigma_per_pair);
  // The codec stored parameters describe (the calibration id is not part of
  // it).
  static Result<std::shared_ptr<const QamLloydMaxCodec>> from_params(const QamLloydMaxParams& params);

  ~QamLloydMaxCodec() override;

  // VectorCodec, slot order.
  std::any as_any() const override;
  CodecFamily family() const override { return CodecFamily::QamLloydMax; }
  uint32_t dim() const override { return static_cast<uint32_t>(dim_); }
  size_t record_len() const override { return record_len_; }
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan record) const override;
  Result<Bytes> encode(std::span<const float> vector) const override;
  Result<std::vector<float>> decode_lossy(ByteSpan record) const override;
  // The float distance for every bit width, 5 + 6 included.
  Result<float> asymmetric_distance(std::span<const float> query, ByteSpan record, Metric metric) const override;
  // A QamSlidingQuery for 5 + 6 codecs (building the engine), else a
  // QamPreparedQuery.
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float> query) const override;
  // A QamSlidingQuery scores with the sliding engine (metric unused); a
  // QamPreparedQuery with the float distance; anything else is Integrity.
  Result<float> asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan record, Metric metric) const override;

  // encode, and in `read_back_length` the length the record decodes to
  // before any renormalisation: the root of the sum over pairs of (sigma[p]
  // * level[code])^2, which the inverse rotation keeps.
  Result<Bytes> encode_measuring(std::span<const float> vector, float& read_back_length) const;

  // The rotated query and its norm.
  Result<QamPreparedQuery> prepare_query_rotated(std::span<const float> query) const;
  // The float distance with caller-owned code buffers of num_pairs values
  // each, so that a rerank loop allocates nothing per candidate.
  Result<float> asymmetric_distance_with_rotated_scratch(std::span<const float> q_rot, float q_norm, ByteSpan record,
                                                         Metric metric, std::span<uint32_t> amp_scratch,
                                                         std::span<uint32_t> phase_scratch) const;
  // The same with buffers of its own.
  Result<float> asymmetric_distance_with_rotated(std::span<const float> q_rot, float q_norm, ByteSpan record,
                                                 Metric metric) const;

  // The sliding engine, built on first use; the error of its construction
  // (a codec that is not 5 + 6) on every call. Callers that know the codec
  // is 5 + 6 turn an error into a BUG stop.
  Result<const QamSlidingEngine*> sliding_engine() const;
  // The engine if some caller built it, else null.
  const QamSlidingEngine* sliding_engine_if_built() const;

  // What the sliding engine and vector search read.
  size_t num_pairs() const { return num_pairs_; }
  size_t block_size() const { return block_size_; }
  uint64_t seed() const { return seed_; }
  uint8_t amp_bits() const { return amp_bits_; }
  uint8_t phase_bits() const { return phase_bits_; }
  bool renormalize_at_decode() const { return renormalize_at_decode_; }
  const std::vector<float>& sigma_per_pair() const { return sigma_; }
  const std::vector<float>& signs() const { return signs_; }
  const std::vector<float>& levels() const { return levels_; }
  const std::vector<float>& thresholds() const { return thresholds_; }
  const std::vector<float>& phase_cosines() const { return cosines_; }
  const std::vector<float>& phase_sines() const { return sines_; }
  size_t amp_area_offset() const { return 0; }
  size_t amp_area_len() const { return amp_area_len_; }
  size_t phase_area_offset() const { return amp_area_len_; }
  size_t phase_area_len() const { return phase_area_len_; }

  // The codes of one record (record_len bytes, unchecked) into buffers of
  // num_pairs values.
  void unpack_record(ByteSpan record, std::span<uint32_t> amp, std::span<uint32_t> phase) const;

 private:
  QamLloydMaxCodec() = default;

  // The phase code of one pair with libm's atan2: the pairs the vectorised
  // angle leaves doubtful.
  uint32_t phase_code(float re, float im) const;
  // encode, measuring the read-back length when asked.
  Result<Bytes> encode_into(std::span<const float> vector, float* read_back_length) const;
  Result<float> float_distance(std::span<const float> q_rot, float q_norm, ByteSpan record, Metric metric,
                               std::span<uint32_t> amp, std::span<uint32_t> phase) const;
  qam::FloatDistanceTables tables() const;

  size_t dim_ = 0;
  size_t num_pairs_ = 0;
  size_t block_size_ = 0;
  uint64_t seed_ = 0;
  uint8_t amp_bits_ = 0;
  uint8_t phase_bits_ = 0;
  bool renormalize_at_decode_ = false;
  std::vector<float> sigma_;
  std::vector<float> signs_;
  std::vector<float> levels_;
  std::vector<float> thresholds_;
  std::vector<float> cosines_;
  std::vector<float> sines_;
  // Phase cells per turn, P / 6.2831855.
  float phase_factor_ = 0;
  size_t amp_area_len_ = 0;
  size_t phase_area_len_ = 0;
  size_t record_len_ = 0;

  // Written once inside engine_once_; the pointer is published with release
  // order so that sliding_engine_if_built() may read it without the flag.
  mutable std::once_flag engine_once_;
  mutable std::unique_ptr<const QamSlidingEngine> engine_;
  mutable std::optional<Error> engine_error_;
  mutable std::atomic<const QamSlidingEngine*> engine_published_{nullptr};
};

}  // namespace zorbet
