// The UPQ vector codec: a vector of even dimension is rotated (block
// Hadamard with seeded signs), its coordinates are taken two by two as points
// of the plane, and each pair, divided by its pair's scale, is coded as one
// cell of a ring constellation in 11 bits. The constellation (ring radii and
// phase counts) comes from the design fit; the codec is rebuilt exactly from
// its UpqParams.
//
// A built codec is immutable and shared by reference; every operation may run
// on many threads at once. Prepared queries (UpqPreparedQuery) are immutable
// too. Distances compare a record with a rotated query in the rotated basis,
// from precomputed cell points: no trigonometry at query time. Non-finite
// inputs (NaN, infinities) are refused wherever a vector enters: a NaN would
// otherwise be stored silently as ring 0 or turn distances into NaNs that
// sort ahead of every real distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/upq/upq_int8.h"
#include "codec/upq/upq_ring_lookup.h"
#include "codec/vector_codec.h"
#include "format/upq_params.h"
#include "format/vector_records.h"

namespace zorbet {

// A query rotated once for many distances: the rotated values and their
// Euclidean norm.
class UpqPreparedQuery final : public PreparedQuery {
 public:
  UpqPreparedQuery(std::vector<float> rotated, float norm) : rotated_(std::move(rotated)), norm_(norm) {}
  const std::vector<float>& rotated() const { return rotated_; }
  float norm() const { return norm_; }

 private:
  std::vector<float> rotated_;
  float norm_;
};

class UpqCodec final : public VectorCodec {
 public:
  // Format "UpqCodec: dim {} must be positive and even", Format "UpqCodec:
  // block_size {} must be a power of two dividing dim {}", Unsupported
  // "UpqCodec: cells {} exceeds the 11-bit wire packing (max 2048)", then the
  // parameters' own Format "UpqParams: cells {} must be a power of two in [8,
  // 65536]", so that a fit refuses a count no parameters could hold before
  // it does any work.
  static Status check_geometry(uint32_t dim, uint32_t block_size, uint32_t cells);

  // The codec the parameters describe: UpqParams::validate, check_geometry,
  // then the tables (ring bases, weights, thresholds, cell points and sign
  // bits, rotation signs).
  static Result<std::shared_ptr<const UpqCodec>> from_params(const UpqParams& params);

  // VectorCodec slots.
  std::any as_any() const override { return static_cast<const UpqCodec*>(this); }
  CodecFamily family() const override { return CodecFamily::Upq; }
  uint32_t dim() const override { return dim_; }
  size_t record_len() const override { return record_len_; }
  Result<std::vector<uint64_t>> sign_sketch(ByteSpan record) const override;
  Result<Bytes> encode(std::span<const float> vector) const override;
  Result<std::vector<float>> decode_lossy(ByteSpan record) const override;
  Result<float> asymmetric_distance(std::span<const float> query, ByteSpan record, Metric metric) const override;
  Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float> query) const override;
  Result<float> asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan record, Metric metric) const override;

  // encode, and in `read_back_length` the length the record decodes to
  // before any renormalisation: the root of the sum over pairs of the squared
  // radii of their cell points scaled by sigma, which the inverse rotation
  // keeps.
  Result<Bytes> encode_measuring(std::span<const float> vector, float& read_back_length) const;

  // The query rotated, with its norm. Format "UpqCodec: query has {} dims,
  // codec expects {}"; Format "UpqCodec: non-finite input" when a value is
  // NaN or infinite (or the rotation overflows).
  Result<UpqPreparedQuery> prepare_query_rotated(std::span<const float> query) const;

  // 1 - <q, x> / max(|q| |x|, 1e-12) with x the record's pair points in the
  // rotated basis (no inverse rotation, no renormalisation); 1 with no pairs.
  Result<float> cosine_distance(ByteSpan record, const UpqPreparedQuery& query) const;

  // The cell code of pair i; Integrity "UpqCodec: pair {} decodes to cell {}
  // >= cells {}" for a code past the cells, Format for a record too short to
  // hold it.
  Result<uint32_t> unpack_pair_code(ByteSpan record, size_t pair) const;

  // The code encode gives a rotated pair (x, y) of pair index `pair`: the
  // ring of r = hypot(x, y) / sigma (a radius on a threshold stays in the
  // lower ring), then the phase cell nearest atan2(y, x), halves away from
  // angle 0, negative angles wrapped into the ring. `pair` must be below
  // num_pairs().
  uint32_t pair_code(float x, float y, size_t pair) const;

  // The tables the int8 row kernels read.
  UpqRowTables row_tables() const { return {points_.data(), cells_, sigma_.data(), sigma_.size()}; }

  uint32_t num_pairs() const { return num_pairs_; }
  uint32_t block_size() const { return block_size_; }
  uint64_t seed() const { return seed_; }
  uint32_t cells() const { return cells_; }
  uint8_t design_source() const { return design_source_; }
  bool renormalize_at_decode() const { return renormalize_; }
  const std::vector<float>& ring_radii() const { return radii_; }
  const std::vector<uint32_t>& ring_phases() const { return phases_; }
  const std::vector<uint32_t>& ring_bases() const { return bases_; }
  const std::vector<double>& ring_weights() const { return weights_; }
  const std::vector<float>& ring_thresholds() const { return thresholds_; }
  const std::vector<float>& sigma_per_pair() const { return sigma_; }
  // x, y of every cell code, interleaved.
  const std::vector<float>& cell_points() const { return points_; }
  const std::vector<uint8_t>& cell_sign_bits() const { return sign_bits_; }

  UpqCodec(const UpqCodec&) = delete;
  UpqCodec& operator=(const UpqCodec&) = delete;

 private:
  UpqCodec() = default;

  Status check_record(ByteSpan record) const;
  // encode, measuring the read-back length when asked.
  Result<Bytes> encode_into(std::span<const float> vector, float* read_back_length) const;
  // sum of squares and dot product of the record's scaled points with the
  // rotated query q, each bracket one fused multiply-add, first product fused.
  Status record_sums(ByteSpan record, const std::vector<float>& q, float& sq, float& dot) const;

  uint32_t dim_ = 0;
  uint32_t num_pairs_ = 0;
  uint32_t block_size_ = 0;
  uint64_t seed_ = 0;
  uint32_t cells_ = 0;
  uint8_t design_source_ = 0;
  bool renormalize_ = true;
  size_t record_len_ = 0;
  std::vector<float> signs_;
  std::vector<float> radii_;
  std::vector<uint32_t> phases_;
  std::vector<uint32_t> bases_;
  std::vector<double> weights_;
  std::vector<float> thresholds_;
  std::vector<float> points_;
  std::vector<uint8_t> sign_bits_;
  std::vector<float> sigma_;
  // What the encoder's fast path reads: the ring of a radius ratio, and each
  // ring's phase cells per turn, P / 6.2831855.
  UpqRingLookup ring_lookup_;
  std::vector<float> ring_factors_;
};

// The int8 form of a query for the UPQ int8 scan: m = max |value| (NaNs
// ignored, 0 when none), s = 127 / max(m, 1e-12), out[j] = values[j] * s
// rounded half away from zero and clamped to [-127, 127], for j below the
// shorter of the two lengths.
void quantize_query_i8(std::span<const float> values, std::span<int8_t> out);

}  // namespace zorbet
