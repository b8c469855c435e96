/*
 * Implements the UPQ codec. from_params copies the parameters and derives the lookup tables once:
 * ring bases, weights, thresholds, cell points, sign bits, rotation signs and per-ring phase
 * factors. Encoding rotates the vector, picks each pair's ring and phase cell, and packs one code
 * per pair into the record. Decoding, sign sketches and distances unpack those codes and read the
 * cell points scaled by each pair's sigma. The only mutable state is the thread-local encode
 * scratch, so a built codec is read-only.
 */
#include "codec/upq/upq_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/worker_pool.h"
#include "codec/pair_angle.h"
#include "codec/rotation.h"
#include "codec/upq/upq_geometry.h"
#include "codec/upq/upq_int8_kernels.h"

namespace zorbet {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// v rounded half away from zero as a signed 64-bit integer: v plus
// 0.49999997 with v's sign, truncated; NaN gives 0, out-of-range values
// saturate.
int64_t round_to_i64(float v) {
  // Example: 2.4 becomes 2.89999997 and truncates to 2; 2.6 becomes 3.09999997 and truncates to 3.
  const float w = v + std::copysign(0.49999997f, v);
  // w != w holds only for NaN.
  if (w != w) return 0;
  // Values at or past about 2^63 cannot be converted to int64_t, so they saturate instead.
  if (w >= 9.2233720e18f) return std::numeric_limits<int64_t>::max();
  if (w <= -9.2233720e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(w);
}

// One thread's buffers for encoding, grown to the largest codec it met.
struct EncodeScratch {
  std::vector<float> factors;
  std::vector<uint16_t> rings;
  std::vector<int32_t> steps;
  std::vector<uint32_t> doubtful;

  void size_for(size_t pairs) {
    // Buffers only grow, so later calls on the same thread allocate nothing. Entries past
    // num_pairs_ are stale and never read.
    if (factors.size() < pairs) {
      factors.resize(pairs);
      rings.resize(pairs);
      steps.resize(pairs);
      doubtful.resize(pairs);
    }
  }
};

EncodeScratch& encode_scratch() {
  thread_local EncodeScratch scratch;
  return scratch;
}
// Made on each pool thread as it starts (base/worker_pool.h).
[[maybe_unused]] const bool g_encode_scratch_made = pool::make_on_pool_threads([] { encode_scratch(); });

// Pair coordinates whose squares neither overflow nor vanish: there
// sqrt(x^2 + y^2) in single precision is within a few roundings of hypot.
constexpr float kRadiusSmallest = 8.6736174e-19f;  // 2^-60
constexpr float kRadiusLargest = 1.1529215e18f;    // 2^60

}  // namespace

Status UpqCodec::check_geometry(uint32_t dim, uint32_t block_size, uint32_t cells) {
  if (dim == 0 || dim % 2 != 0) return Error::format("UpqCodec: dim " + num(dim) + " must be positive and even");
  // A block_size of 0 has no single bit, so it is refused before dim % block_size could divide by
  // zero.
  if (!std::has_single_bit(block_size) || dim % block_size != 0) {
    return Error::format("UpqCodec: block_size " + num(block_size) + " must be a power of two dividing dim " +
                         num(dim));
  }
  if (cells > kUpqMaxCells) {
    return Error::unsupported("UpqCodec: cells " + num(cells) + " exceeds the " + num(kUpqCodeBits) +
                              "-bit wire packing (max " + num(kUpqMaxCells) + ")");
  }
  return UpqParams::check_cells(cells);
}

Result<std::shared_ptr<const UpqCodec>> UpqCodec::from_params(const UpqParams& params) {
  ZORBET_TRY(params.validate());
  ZORBET_TRY(check_geometry(params.dimension, params.block_size, params.cells));
  std::shared_ptr<UpqCodec> c(new UpqCodec());
  c->dim_ = params.dimension;
  c->num_pairs_ = params.num_pairs;
  c->block_size_ = params.block_size;
  c->seed_ = params.seed;
  c->cells_ = params.cells;
  c->design_source_ = params.design_source;
  c->renormalize_ = params.renormalize_at_decode;
  c->radii_ = params.ring_radii;
  c->phases_ = params.ring_phases;
  c->sigma_ = params.sigma_per_pair;
  const size_t rings = c->radii_.size();
  c->bases_.reserve(rings);
  c->weights_.reserve(rings);
  std::vector<double> wide(rings);
  // bases_[k] is the first code of ring k: phases {8, 16, 32} give bases {0, 8, 24}, so codes run
  // from 0 to 55.
  uint32_t base = 0;
  for (size_t k = 0; k < rings; ++k) {
    c->bases_.push_back(base);
    base += c->phases_[k];
    c->weights_.push_back(upq_ring_weight(c->phases_[k]));
    wide[k] = static_cast<double>(c->radii_[k]);
  }
  // Thresholds are computed in double from the radii and weights, then stored as float for
  // lower_bound in pair_code and for ring_lookup_.
  for (const double t : upq_ring_thresholds(wide, c->weights_)) c->thresholds_.push_back(static_cast<float>(t));
  UpqCellTables tables = upq_ring_phase_tables(c->radii_, c->phases_, c->bases_, c->cells_);
  c->points_ = std::move(tables.points);
  c->sign_bits_ = std::move(tables.sign_bits);
  c->signs_ = random_signs(c->seed_, c->dim_);
  c->record_len_ = upq_record_len(c->num_pairs_);
  // This must follow the threshold loop, because the lookup is built from thresholds_.
  c->ring_lookup_ = UpqRingLookup(c->thresholds_);
  // Phase cells per radian: a ring of 16 phases maps a quarter-turn angle to 4 cells.
  for (const uint32_t p : c->phases_) c->ring_factors_.push_back(static_cast<float>(p) / 6.2831855f);
  return std::shared_ptr<const UpqCodec>(std::move(c));
}

Status UpqCodec::check_record(ByteSpan record) const {
  if (record.size() < record_len_) {
    return Error::format("UpqCodec: base record is " + num(record.size()) + " bytes, expected " + num(record_len_));
  }
  return ok_status();
}

Result<uint32_t> UpqCodec::unpack_pair_code(ByteSpan record, size_t pair) const {
  // Codes sit kUpqCodeBits apart, and the check asks for four bytes from a code's first byte; with
  // 11-bit codes, pair 3 starts at byte 4 and needs 8 bytes.
  const size_t off = kUpqCodeBits * pair / 8;
  if (record.size() < off + 4) {
    return Error::format("UpqCodec: base record is " + num(record.size()) + " bytes, expected " + num(record_len_));
  }
  const uint32_t code = upq_load_code(record.data(), pair);
  // Callers index points_ and sign_bits_ with the code, so a code at or past cells_ is refused
  // before any lookup.
  if (code >= cells_) {
    return Error::integrity("UpqCodec: pair " + num(pair) + " decodes to cell " + num(code) + " >= cells " +
                            num(cells_));
  }
  return code;
}

Result<UpqPreparedQuery> UpqCodec::prepare_query_rotated(std::span<const float> query) const {
  if (query.size() != dim_) {
    return Error::format("UpqCodec: query has " + num(query.size()) + " dims, codec expects " + num(dim_));
  }
  std::vector<float> rotated(query.begin(), query.end());
  ZORBET_TRY(block_hadamard_forward(rotated, signs_, block_size_));
  float sq = 0.0f;
  for (const float v : rotated) {
    // A non-finite input leaves a non-finite value after the rotation; so
    // does a finite one the rotation overflows.
    if (!std::isfinite(v)) return Error::format("UpqCodec: non-finite input");
    sq = sq + v * v;
  }
  return UpqPreparedQuery(std::move(rotated), std::sqrt(sq));
}

uint32_t UpqCodec::pair_code(float x, float y, size_t pair) const {
  const float r = std::hypot(x, y) / sigma_[pair];
  // Thresholds below r; one equal to r keeps the lower ring, NaN gives ring 0.
  const size_t ring =
      static_cast<size_t>(std::lower_bound(thresholds_.begin(), thresholds_.end(), r) - thresholds_.begin());
  const uint32_t p = phases_[ring];
  const float v = std::atan2(y, x) * ring_factors_[ring];
  const int64_t n = round_to_i64(v);
  // C++ % keeps the dividend's sign, hence the wrap. With 16 phases, an angle of -pi/2 gives v =
  // -4, n % 16 = -4 and u = 12.
  int64_t u = n % static_cast<int64_t>(p);
  if (u < 0) u += p;
  return bases_[ring] + static_cast<uint32_t>(u);
}

Result<Bytes> UpqCodec::encode(std::span<const float> vector) const { return encode_into(vector, nullptr); }

Result<Bytes> UpqCodec::encode_measuring(std::span<const float> vector, float& read_back_length) const {
  return encode_into(vector, &read_back_length);
}

Result<Bytes> UpqCodec::encode_into(std::span<const float> vector, float* read_back_length) const {
  ZORBET_ASSIGN_OR_RETURN(const UpqPreparedQuery q, prepare_query_rotated(vector));
  Bytes record(record_len_, 0);
  const float* x = q.rotated().data();
  EncodeScratch& s = encode_scratch();
  s.size_for(num_pairs_);
  // The ring from an estimate of the radius ratio where that settles it;
  // the pairs it leaves undecided keep ring 0's factor and are coded
  // exactly below.
  for (size_t i = 0; i < num_pairs_; ++i) {
    const float px = x[2 * i], py = x[2 * i + 1];
    const float ax = std::fabs(px), ay = std::fabs(py);
    const float m = ax > ay ? ax : ay;
    uint16_t ring = UpqRingLookup::kUndecided;
    // The square-root estimate runs only when the larger coordinate lies in [2^-60, 2^60]. Other
    // pairs, including all-zero ones, stay kUndecided and are coded by pair_code's hypot.
    if (m >= kRadiusSmallest && m <= kRadiusLargest) ring = ring_lookup_.ring(std::sqrt(px * px + py * py) / sigma_[i]);
    s.rings[i] = ring;
    // Undecided pairs still need a factor for pair_angle_steps; they take ring 0's, and their step
    // is ignored below.
    s.factors[i] = ring_factors_[ring == UpqRingLookup::kUndecided ? 0 : ring];
  }
  // open counts the pairs whose step could not be settled; their indices fill s.doubtful up to
  // open.
  const size_t open = pair_angle_steps(x, num_pairs_, s.factors.data(), 1, s.steps.data(), s.doubtful.data());
  size_t next_doubtful = 0;
  float squares = 0.0f;
  for (size_t i = 0; i < num_pairs_; ++i) {
    uint32_t code;
    // next_doubtful advances only on a match, so the merge needs s.doubtful in increasing index
    // order.
    const bool doubtful = next_doubtful < open && s.doubtful[next_doubtful] == i;
    next_doubtful += doubtful ? 1 : 0;
    const uint16_t ring = s.rings[i];
    if (doubtful || ring == UpqRingLookup::kUndecided) {
      code = pair_code(x[2 * i], x[2 * i + 1], i);
    } else {
      // Phase counts are powers of two: the mask wraps negative steps too.
      code = bases_[ring] + (static_cast<uint32_t>(s.steps[i]) & (phases_[ring] - 1));
    }
    upq_store_code(record.data(), i, code);
    if (read_back_length != nullptr) {
      // The pair as decode_lossy scales its point.
      const float px = points_[2 * size_t{code}] * sigma_[i], py = points_[2 * size_t{code} + 1] * sigma_[i];
      squares += px * px + py * py;
    }
  }
  if (read_back_length != nullptr) *read_back_length = std::sqrt(squares);
  return record;
}

Result<std::vector<float>> UpqCodec::decode_lossy(ByteSpan record) const {
  ZORBET_TRY(check_record(record));
  std::vector<float> out(dim_);
  for (size_t i = 0; i < num_pairs_; ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t code, unpack_pair_code(record, i));
    out[2 * i] = sigma_[i] * points_[2 * size_t{code}];
    out[2 * i + 1] = points_[2 * size_t{code} + 1] * sigma_[i];
  }
  // The points are scaled by sigma in the rotated basis first; only then does the inverse rotation
  // return them to the input basis.
  ZORBET_TRY(block_hadamard_inverse(out, signs_, block_size_));
  if (renormalize_ && dim_ > 0) {
    float sq = 0.0f;
    for (const float v : out) sq = sq + v * v;
    const float n = std::sqrt(sq);
    // A decode of length at most 1e-12 is returned unscaled, so an all-zero decode stays zero
    // instead of being divided by zero.
    if (n > 1e-12f) {
      const float inv = 1.0f / n;
      for (float& v : out) v = v * inv;
    }
  }
  return out;
}

Result<std::vector<uint64_t>> UpqCodec::sign_sketch(ByteSpan record) const {
  ZORBET_TRY(check_record(record));
  // One bit per coordinate, rounded up to whole words: dim 100 gives 2 words. Bit 0 of a cell's
  // sign bits goes to coordinate 2i and bit 1 to 2i + 1.
  std::vector<uint64_t> words((size_t{dim_} + 63) / 64, 0);
  for (size_t i = 0; i < num_pairs_; ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t code, unpack_pair_code(record, i));
    const uint64_t bits = sign_bits_[code];
    const size_t j = 2 * i;
    words[j / 64] |= (bits & 1) << (j % 64);
    words[(j + 1) / 64] |= ((bits >> 1) & 1) << ((j + 1) % 64);
  }
  return words;
}

Status UpqCodec::record_sums(ByteSpan record, const std::vector<float>& q, float& sq, float& dot) const {
  // A context prepared by a codec of another dimension.
  if (q.size() != dim_) {
    return Error::format("UpqCodec: query has " + num(q.size()) + " dims, codec expects " + num(dim_));
  }
  sq = 0.0f;
  dot = 0.0f;
  for (size_t i = 0; i < num_pairs_; ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t code, unpack_pair_code(record, i));
    const float px = sigma_[i] * points_[2 * size_t{code}];
    const float py = sigma_[i] * points_[2 * size_t{code} + 1];
    sq = sq + std::fma(px, px, py * py);
    dot = dot + std::fma(px, q[2 * i], py * q[2 * i + 1]);
  }
  return ok_status();
}

Result<std::shared_ptr<const PreparedQuery>> UpqCodec::prepare_query(std::span<const float> query) const {
  ZORBET_ASSIGN_OR_RETURN(UpqPreparedQuery q, prepare_query_rotated(query));
  return std::shared_ptr<const PreparedQuery>(std::make_shared<UpqPreparedQuery>(std::move(q)));
}

Result<float> UpqCodec::asymmetric_distance(std::span<const float> query, ByteSpan record, Metric metric) const {
  ZORBET_ASSIGN_OR_RETURN(const UpqPreparedQuery q, prepare_query_rotated(query));
  return asymmetric_distance_prepared(q, record, metric);
}

Result<float> UpqCodec::asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan record, Metric metric) const {
  const UpqPreparedQuery* q = prepared_as<UpqPreparedQuery>(ctx);
  // A null from prepared_as is reported as an integrity error.
  if (q == nullptr) return Error::integrity("UpqCodec: prepared ctx is not UpqPreparedQuery");
  ZORBET_TRY(check_record(record));
  float sq = 0.0f, dot = 0.0f;
  ZORBET_TRY(record_sums(record, q->rotated(), sq, dot));
  const float bn = std::sqrt(sq);
  const float qn = q->norm();
  switch (metric) {
    // The 1e-12 floor covers a zero record or query; dot is then 0, so the result is 1.
    case Metric::Cosine: return 1.0f - dot / std::fmax(bn * qn, 1e-12f);
    // Negated so that a larger dot product sorts as a smaller distance.
    case Metric::Dot: return -dot;
    case Metric::L2: break;
  }
  // Squared Euclidean distance |b|^2 + |q|^2 - 2<b, q>, with no root taken; a metric value outside
  // the three cases also reaches this line.
  return std::fma(bn, bn, qn * qn) - (dot + dot);
}

Result<float> UpqCodec::cosine_distance(ByteSpan record, const UpqPreparedQuery& query) const {
  ZORBET_TRY(check_record(record));
  float sq = 0.0f, dot = 0.0f;
  ZORBET_TRY(record_sums(record, query.rotated(), sq, dot));
  return 1.0f - dot / std::fmax(query.norm() * std::sqrt(sq), 1e-12f);
}

void quantize_query_i8(std::span<const float> values, std::span<int8_t> out) {
  float m = 0.0f;
  for (const float v : values) {
    const float a = std::fabs(v);
    if (a > m) m = a;  // NaN never compares greater
  }
  // The largest magnitude maps to 127: {0.5, -1} gives s = 127 and out {64, -127}. An all-zero
  // input gives a huge s, but its zeros still scale to 0.
  const float s = 127.0f / std::fmax(m, 1e-12f);
  const size_t n = std::min(values.size(), out.size());
  for (size_t j = 0; j < n; ++j) out[j] = upq_int8_internal::quantize_one(values[j] * s);
}

}  // namespace zorbet
