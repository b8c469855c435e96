/*
 * Implements the QAM Lloyd-Max codec. Each vector is rotated by a block Hadamard transform with
 * the seed's random signs. Each coordinate pair is then coded as an amplitude code, set against
 * that pair's Rayleigh scale, and a phase code from the pair angle kernel, and the two code areas
 * are packed into one record. Decoding and distances read the same tables back: level times sigma
 * for radius, and cosine and sine for phase. create fixes every table; after that the codec
 * changes only by building its sliding engine once, which 5-bit amplitude, 6-bit phase codecs use
 * for prepared queries.
 */
#include "codec/qam_lloyd_max.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/float_round.h"
#include "base/shortest_float.h"
#include "base/worker_pool.h"
#include "codec/pair_angle.h"
#include "codec/qam_lloyd_max/code_packing.h"
#include "codec/qam_lloyd_max/rayleigh_quantizer.h"
#include "codec/qam_sliding.h"
#include "codec/rotation.h"

namespace zorbet {

namespace {

// 2*pi in single precision, the divisor that turns the phase cell count into phase_factor_.
constexpr float kTwoPi = 6.2831855f;

// Packed bits are rounded up to whole bytes, then to a multiple of 64: 300 pairs at 5 bits is 1500
// bits, 188 bytes, padded to 192.
size_t area_len(size_t pairs, unsigned bits) {
  const size_t bytes = (pairs * bits + 7) / 8;
  return (bytes + 63) / 64 * 64;
}

bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Sums the squares left to right in single precision, so decode and prepared queries get the same
// rounding for the same values.
float norm_in_order(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum = sum + x * x;
  return std::sqrt(sum);
}

std::string num(size_t v) { return std::to_string(v); }

// One thread's buffers for encoding, grown to the largest codec it met: an
// encode allocates nothing but its record.
struct EncodeScratch {
  std::vector<float> x;
  std::vector<uint32_t> amp, phase, doubtful;
  std::vector<int32_t> steps;

  // The buffers only grow, so a smaller codec reuses larger buffers. The four pair buffers are
  // always resized together, so checking amp alone sizes them all.
  void size_for(size_t dim, size_t pairs) {
    if (x.size() < dim) x.resize(dim);
    if (amp.size() < pairs) {
      amp.resize(pairs);
      phase.resize(pairs);
      doubtful.resize(pairs);
      steps.resize(pairs);
    }
  }
};

EncodeScratch& encode_scratch() {
  // thread_local, so encodes running on different threads never share buffers.
  thread_local EncodeScratch scratch;
  return scratch;
}
// Made on each pool thread as it starts (base/worker_pool.h).
[[maybe_unused]] const bool g_encode_scratch_made = pool::make_on_pool_threads([] { encode_scratch(); });

}  // namespace

QamLloydMaxCodec::~QamLloydMaxCodec() = default;

Result<std::shared_ptr<const QamLloydMaxCodec>> QamLloydMaxCodec::create(uint32_t dim, uint32_t num_pairs,
                                                                         uint32_t block_size, uint64_t seed,
                                                                         uint8_t amp_bits, uint8_t phase_bits,
                                                                         bool renormalize_at_decode,
                                                                         std::vector<float> sigma_per_pair) {
  // Widened to 64 bits so 2 * num_pairs cannot wrap; in 32 bits, num_pairs 2^31 would match dim 0.
  if (static_cast<uint64_t>(dim) != 2 * static_cast<uint64_t>(num_pairs)) {
    return Error::format("QamLloydMaxCodec: num_pairs (" + num(num_pairs) + ") * 2 must equal dim (" + num(dim) + ")");
  }
  if (sigma_per_pair.size() != num_pairs) {
    return Error::format("QamLloydMaxCodec: sigma_per_pair length " + num(sigma_per_pair.size()) +
                         " must equal num_pairs " + num(num_pairs));
  }
  for (size_t i = 0; i < sigma_per_pair.size(); ++i) {
    const float s = sigma_per_pair[i];
    // !isfinite rejects NaN, which s <= 0 alone would let through.
    if (!std::isfinite(s) || s <= 0) {
      return Error::format("QamLloydMaxCodec: sigma_per_pair[" + num(i) + "] = " + shortest_float(s) +
                           " must be finite and positive");
    }
  }
  std::shared_ptr<QamLloydMaxCodec> c(new QamLloydMaxCodec());
  c->dim_ = dim;
  c->num_pairs_ = num_pairs;
  c->block_size_ = block_size;
  c->seed_ = seed;
  c->amp_bits_ = amp_bits;
  c->phase_bits_ = phase_bits;
  c->renormalize_at_decode_ = renormalize_at_decode;
  c->sigma_ = std::move(sigma_per_pair);
  c->signs_ = random_signs(seed, dim);
  // Levels and thresholds are in units of sigma; decode multiplies a level by its pair's sigma.
  qam::AmplitudeQuantizer q = qam::fit_rayleigh_quantizer(amp_bits);
  c->levels_ = std::move(q.levels);
  c->thresholds_ = std::move(q.thresholds);
  qam::PhaseTables p = qam::make_phase_tables(phase_bits);
  c->cosines_ = std::move(p.cosines);
  c->sines_ = std::move(p.sines);
  // Cells per radian: with 64 phase cells this is 64 / 6.2831855, about 10.19.
  c->phase_factor_ = static_cast<float>(c->cosines_.size()) / kTwoPi;
  c->amp_area_len_ = area_len(num_pairs, amp_bits);
  c->phase_area_len_ = area_len(num_pairs, phase_bits);
  // A record is the amplitude area followed by the phase area, so every record of this codec has
  // the same length.
  c->record_len_ = c->amp_area_len_ + c->phase_area_len_;
  return std::shared_ptr<const QamLloydMaxCodec>(std::move(c));
}

Result<std::shared_ptr<const QamLloydMaxCodec>> QamLloydMaxCodec::from_params(const QamLloydMaxParams& params) {
  // create() trusts the block size and bit widths; the parameters' own
  // validation is what establishes them.
  ZORBET_TRY(params.validate());
  return create(params.dimension, params.num_pairs, params.block_size, params.seed, params.amp_bits, params.phase_bits,
                params.renormalize_at_decode, params.sigma_per_pair);
}

// The std::any holds a const QamLloydMaxCodec* to this codec.
std::any QamLloydMaxCodec::as_any() const { return this; }

qam::FloatDistanceTables QamLloydMaxCodec::tables() const {
  return qam::FloatDistanceTables{sigma_.data(), levels_.data(), cosines_.data(), sines_.data()};
}

// Exact path for doubtful pairs: libm atan2 in single precision, scaled, rounded half away from
// zero, then wrapped into [0, p). With 64 cells, an angle of -pi gives v of about -32 and code 32.
uint32_t QamLloydMaxCodec::phase_code(float re, float im) const {
  const int64_t p = static_cast<int64_t>(cosines_.size());
  const float theta = std::atan2(im, re);
  const float v = theta * phase_factor_;
  // Only a rotated value that overflowed gives no angle; it codes as 0.
  if (!std::isfinite(v)) return 0;
  const int64_t k = static_cast<int64_t>(round_half_away(v));
  // C++ % keeps the dividend's sign, so adding p and taking % again maps a negative k into range.
  return static_cast<uint32_t>(((k % p) + p) % p);
}

Result<Bytes> QamLloydMaxCodec::encode(std::span<const float> vector) const { return encode_into(vector, nullptr); }

// Produces the same record as encode, and also writes the read-back length.
Result<Bytes> QamLloydMaxCodec::encode_measuring(std::span<const float> vector, float& read_back_length) const {
  return encode_into(vector, &read_back_length);
}

// Shared by encode and encode_measuring; a null read_back_length skips the measurement.
Result<Bytes> QamLloydMaxCodec::encode_into(std::span<const float> vector, float* read_back_length) const {
  if (vector.size() != dim_) {
    return Error::format("QamLloydMaxCodec::encode: dim mismatch (expected " + num(dim_) + ", got " +
                         num(vector.size()) + ")");
  }
  // Non-finite input is refused here, so a non-finite rotated value can only come from overflow
  // inside the rotation.
  if (!all_finite(vector)) return Error::format("QamLloydMaxCodec::encode: non-finite input");
  EncodeScratch& s = encode_scratch();
  s.size_for(dim_, num_pairs_);
  float* x = s.x.data();
  std::copy(vector.begin(), vector.end(), x);
  ZORBET_TRY(block_hadamard_forward(std::span<float>(x, dim_), signs_, block_size_));
  qam::amplitude_codes(x, sigma_.data(), num_pairs_, thresholds_.data(), amp_bits_, s.amp.data());
  // The cell count is a power of two: the mask wraps negative steps too.
  const size_t open = pair_angle_steps(x, num_pairs_, &phase_factor_, 0, s.steps.data(), s.doubtful.data());
  const uint32_t mask = static_cast<uint32_t>(cosines_.size()) - 1;
  // Settled pairs lie away from half-integers, so nearbyint agrees with phase_code's half-away
  // rounding on them. With 64 cells, step -3 becomes 61 and step 64 becomes 0, as phase_code's
  // wrap gives.
  for (size_t p = 0; p < num_pairs_; ++p) s.phase[p] = static_cast<uint32_t>(s.steps[p]) & mask;
  // Doubtful pairs, including uncovered ones whose step was written as 0, are overwritten with the
  // exact libm code.
  for (size_t k = 0; k < open; ++k) {
    const size_t p = s.doubtful[k];
    s.phase[p] = phase_code(x[2 * p], x[2 * p + 1]);
  }
  // Zero-filled, so any byte that pack_codes leaves unwritten, such as area padding, is zero.
  Bytes record(record_len_, 0);
  qam::pack_codes(s.amp.data(), num_pairs_, amp_bits_, record.data());
  qam::pack_codes(s.phase.data(), num_pairs_, phase_bits_, record.data() + amp_area_len_);
  if (read_back_length != nullptr) {
    if (amp_bits_ == 5) {
      // From the packed codes, eight pairs a step: the norm the search
      // state gives the record.
      const qam::SlidingRecord packed{record.data(), amp_area_len_, record.data() + amp_area_len_, phase_area_len_,
                                      num_pairs_};
      *read_back_length = qam::sliding_base_norm(packed, sigma_.data(), levels_.data());
    } else {
      // The radius that decode_lossy gives each pair, level times sigma, squared and summed; phase
      // plays no part.
      float sum = 0.0f;
      for (size_t p = 0; p < num_pairs_; ++p) {
        const float u = levels_[s.amp[p]] * sigma_[p];
        sum += u * u;
      }
      *read_back_length = std::sqrt(sum);
    }
  }
  return record;
}

// Reads the two areas at their fixed offsets; amp and phase must each hold num_pairs_ codes, and
// the caller checks the record length.
void QamLloydMaxCodec::unpack_record(ByteSpan record, std::span<uint32_t> amp, std::span<uint32_t> phase) const {
  qam::unpack_codes(record.data(), amp_area_len_, num_pairs_, amp_bits_, amp.data());
  qam::unpack_codes(record.data() + amp_area_len_, phase_area_len_, num_pairs_, phase_bits_, phase.data());
}

Result<std::vector<float>> QamLloydMaxCodec::decode_lossy(ByteSpan record) const {
  if (record.size() != record_len_) {
    return Error::format("QamLloydMaxCodec::decode_lossy: base length mismatch (expected " + num(record_len_) +
                         ", got " + num(record.size()) + ")");
  }
  std::vector<uint32_t> amp(num_pairs_), phase(num_pairs_);
  unpack_record(record, amp, phase);
  std::vector<float> x(dim_);
  for (size_t p = 0; p < num_pairs_; ++p) {
    const float u = levels_[amp[p]] * sigma_[p];
    x[2 * p] = u * cosines_[phase[p]];
    x[2 * p + 1] = u * sines_[phase[p]];
  }
  // Pairs are rebuilt in the rotated space, so the inverse rotation comes last.
  ZORBET_TRY(block_hadamard_inverse(x, signs_, block_size_));
  // Renormalizing codecs return unit vectors; a reconstruction whose norm is at most 1e-12 is
  // returned unscaled rather than divided.
  if (renormalize_at_decode_) {
    const float n = norm_in_order(x);
    if (n > 1e-12f) {
      const float inv = 1.0f / n;
      for (float& v : x) v *= inv;
    }
  }
  return x;
}

// One bit per rotated coordinate: bit 2p is set where pair p's phase cosine is non-negative and
// bit 2p+1 where its sine is. Only the phase area is read, so dim 130 gives three words, with bit
// 64 at bit 0 of words[1].
Result<std::vector<uint64_t>> QamLloydMaxCodec::sign_sketch(ByteSpan record) const {
  if (record.size() != record_len_) {
    return Error::format("QamLloydMaxCodec::sign_sketch: base length mismatch (expected " + num(record_len_) +
                         ", got " + num(record.size()) + ")");
  }
  std::vector<uint32_t> phase(num_pairs_);
  qam::unpack_codes(record.data() + amp_area_len_, phase_area_len_, num_pairs_, phase_bits_, phase.data());
  std::vector<uint64_t> words((dim_ + 63) / 64, 0);
  for (size_t p = 0; p < num_pairs_; ++p) {
    const size_t b = 2 * p;
    if (cosines_[phase[p]] >= 0) words[b / 64] |= uint64_t{1} << (b % 64);
    if (sines_[phase[p]] >= 0) words[(b + 1) / 64] |= uint64_t{1} << ((b + 1) % 64);
  }
  return words;
}

// Rotates the query once, so that each distance against it skips the transform; the norm is taken
// of the rotated query.
Result<QamPreparedQuery> QamLloydMaxCodec::prepare_query_rotated(std::span<const float> query) const {
  if (query.size() != dim_) {
    return Error::format("QamLloydMaxCodec::prepare_query_rotated: dim mismatch (expected " + num(dim_) + ", got " +
                         num(query.size()) + ")");
  }
  if (!all_finite(query)) return Error::format("QamLloydMaxCodec::prepare_query_rotated: non-finite input");
  QamPreparedQuery out;
  out.rotated.assign(query.begin(), query.end());
  ZORBET_TRY(block_hadamard_forward(out.rotated, signs_, block_size_));
  out.norm = norm_in_order(out.rotated);
  return out;
}

Result<float> QamLloydMaxCodec::float_distance(std::span<const float> q_rot, float q_norm, ByteSpan record,
                                               Metric metric, std::span<uint32_t> amp,
                                               std::span<uint32_t> phase) const {
  qam::DotAndSquares k;
  if (amp_bits_ == 5 && phase_bits_ == 6) {
    // The codes are read where they lie, without unpacking them first.
    const qam::SlidingRecord areas{record.data(), amp_area_len_, record.data() + amp_area_len_, phase_area_len_,
                                   num_pairs_};
    k = qam::qam_distance_packed56(q_rot.data(), areas, tables(), amp.data(), phase.data());
  } else {
    unpack_record(record, amp, phase);
    k = qam::qam_distance_kernel(q_rot.data(), amp.data(), phase.data(), num_pairs_, tables());
  }
  // dot and s are used as the query's dot with the reconstructed rotated pairs and the
  // reconstruction's squared length, which the L2 formula below requires; b is that length before
  // any renormalizing.
  const float dot = k.dot, s = k.squares;
  const float b = std::sqrt(s);
  // inv is 0 for a reconstruction whose length is at most 1e-12, so Dot gives 0 and renormalized
  // L2 gives q_norm^2 + 1.
  const float inv = b > 1e-12f ? 1.0f / b : 0.0f;
  switch (metric) {
    // Cosine divides by both lengths, floored at 1e-12, so renormalizing does not change it.
    case Metric::Cosine: return 1.0f - dot / std::max(b * q_norm, 1e-12f);
    // A renormalized record stands for x / b, so its dot is dot / b; the sign is negated so that
    // smaller means nearer.
    case Metric::Dot: return renormalize_at_decode_ ? -dot * inv : -dot;
    case Metric::L2:
      // ||q - x/b||^2 = q_norm^2 + 1 - 2 dot / b, else q_norm^2 + s - 2 dot. For q_norm 1, s 4,
      // dot 2 this gives 1 + 4 - 4 = 1 kept and 1 + 1 - 2 = 0 renormalized.
      return renormalize_at_decode_ ? (q_norm * q_norm + 1.0f) - 2.0f * dot * inv : (q_norm * q_norm + s) - 2.0f * dot;
  }
  // Reached only for a Metric value outside the three cases.
  return Error::format("QamLloydMaxCodec: unknown metric " + num(static_cast<uint8_t>(metric)));
}

Result<float> QamLloydMaxCodec::asymmetric_distance_with_rotated_scratch(std::span<const float> q_rot, float q_norm,
                                                                         ByteSpan record, Metric metric,
                                                                         std::span<uint32_t> amp_scratch,
                                                                         std::span<uint32_t> phase_scratch) const {
  if (q_rot.size() != dim_) {
    return Error::format("QamLloydMaxCodec::asymmetric_distance_with_rotated: q_rot length mismatch (expected " +
                         num(dim_) + ", got " + num(q_rot.size()) + ")");
  }
  if (record.size() != record_len_) {
    return Error::format("QamLloydMaxCodec::asymmetric_distance_with_rotated: base length mismatch (expected " +
                         num(record_len_) + ", got " + num(record.size()) + ")");
  }
  // The scratch spans must each hold exactly one code per pair.
  if (amp_scratch.size() != num_pairs_ || phase_scratch.size() != num_pairs_) {
    return Error::format(
        "QamLloydMaxCodec::asymmetric_distance_with_rotated_scratch: scratch length mismatch (expected " +
        num(num_pairs_) + ", got amp=" + num(amp_scratch.size()) + " phase=" + num(phase_scratch.size()) + ")");
  }
  return float_distance(q_rot, q_norm, record, metric, amp_scratch, phase_scratch);
}

Result<float> QamLloydMaxCodec::asymmetric_distance_with_rotated(std::span<const float> q_rot, float q_norm,
                                                                 ByteSpan record, Metric metric) const {
  // Allocates fresh scratch on each call; the _scratch variant lets a caller reuse buffers across
  // records.
  std::vector<uint32_t> amp(num_pairs_), phase(num_pairs_);
  return asymmetric_distance_with_rotated_scratch(q_rot, q_norm, record, metric, amp, phase);
}

Result<float> QamLloydMaxCodec::asymmetric_distance(std::span<const float> query, ByteSpan record,
                                                    Metric metric) const {
  // The query is checked and rotated first, so its errors come before a record length error.
  ZORBET_ASSIGN_OR_RETURN(QamPreparedQuery q, prepare_query_rotated(query));
  if (record.size() != record_len_) {
    return Error::format("QamLloydMaxCodec::asymmetric_distance_prepared_blob: base length mismatch (expected " +
                         num(record_len_) + ", got " + num(record.size()) + ")");
  }
  return asymmetric_distance_with_rotated(q.rotated, q.norm, record, metric);
}

Result<const QamSlidingEngine*> QamLloydMaxCodec::sliding_engine() const {
  // The engine is built at most once per codec; a failed build is stored and returned on every
  // later call.
  std::call_once(engine_once_, [this] {
    Result<std::unique_ptr<const QamSlidingEngine>> built = QamSlidingEngine::from_codec(*this);
    if (built.ok()) {
      engine_ = std::move(built).value();
      // The release store publishes the finished engine to sliding_engine_if_built, whose acquire
      // load then sees it fully built.
      engine_published_.store(engine_.get(), std::memory_order_release);
    } else {
      engine_error_ = std::move(built).error();
    }
  });
  // call_once orders the lambda's writes before this point, and nothing writes engine_ or
  // engine_error_ again.
  if (engine_error_.has_value()) return *engine_error_;
  return engine_.get();
}

// Never builds the engine; this stays null until some call to sliding_engine has built it
// successfully.
const QamSlidingEngine* QamLloydMaxCodec::sliding_engine_if_built() const {
  return engine_published_.load(std::memory_order_acquire);
}

Result<std::shared_ptr<const PreparedQuery>> QamLloydMaxCodec::prepare_query(std::span<const float> query) const {
  // 5-bit amplitude, 6-bit phase queries go to the sliding engine; a build failure for such a
  // codec is reported as a bug.
  if (amp_bits_ == 5 && phase_bits_ == 6) {
    Result<const QamSlidingEngine*> engine = sliding_engine();
    if (!engine.ok()) return Error::bug("QamSlidingEngine::from_codec failed for 5+6 codec");
    ZORBET_ASSIGN_OR_RETURN(QamSlidingQuery q, (*engine)->prepare_query(query));
    return std::shared_ptr<const PreparedQuery>(std::make_shared<const QamSlidingQuery>(std::move(q)));
  }
  ZORBET_ASSIGN_OR_RETURN(QamPreparedQuery q, prepare_query_rotated(query));
  return std::shared_ptr<const PreparedQuery>(std::make_shared<const QamPreparedQuery>(std::move(q)));
}

Result<float> QamLloydMaxCodec::asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan record,
                                                             Metric metric) const {
  // A sliding query comes from prepare_query, which built the engine first, so finding no engine
  // here is reported as an integrity error.
  if (const auto* sliding = prepared_as<QamSlidingQuery>(ctx)) {
    const QamSlidingEngine* engine = sliding_engine_if_built();
    if (engine == nullptr) {
      return Error::integrity("QamLloydMaxCodec::asymmetric_distance_prepared: sliding ctx without engine");
    }
    return engine->asymmetric_distance(*sliding, record);
  }
  if (const auto* prepared = prepared_as<QamPreparedQuery>(ctx)) {
    // A rotated prepared query goes through the generic distance path; any other kind of prepared
    // query is rejected below.
    return asymmetric_distance_with_rotated(prepared->rotated, prepared->norm, record, metric);
  }
  return Error::integrity("QamLloydMaxCodec: asymmetric_distance_prepared expects QamPreparedQuery ctx");
}

}  // namespace zorbet
