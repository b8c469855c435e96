#include "codec/direction_length.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/worker_pool.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_codec.h"

namespace zorbet {

namespace {

// One thread's copy of a vector scaled to length, grown to the largest
// dimension it met.
std::vector<float>& scaled_copy() {
  thread_local std::vector<float> scaled;
  return scaled;
}
// Made on each pool thread as it starts (base/worker_pool.h).
[[maybe_unused]] const bool g_scaled_copy_made = pool::make_on_pool_threads([] { scaled_copy(); });

double fitted_length(const std::vector<float>& sigma) {
  double sum = 0.0;
  for (const float s : sigma) sum += 2.0 * static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum);
}

// The squared length of `x` in double precision, in four lanes: every
// value's square is exact, and scaling `x` by a power of two scales the sum
// exactly.
double squared_length(std::span<const float> x) {
  double lanes[4] = {};
  size_t i = 0;
  for (; i + 4 <= x.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) lanes[k] += static_cast<double>(x[i + k]) * static_cast<double>(x[i + k]);
  }
  for (; i < x.size(); ++i) lanes[0] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// `in` times `scale` into `out`, each value rounded once.
void scale_into(std::span<const float> in, double scale, std::span<float> out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(static_cast<double>(in[i]) * scale);
}

}  // namespace

float squared_length_f32(std::span<const float> x) {
  float lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= x.size(); i += 8) {
    for (size_t k = 0; k < 8; ++k) lanes[k] += x[i + k] * x[i + k];
  }
  for (; i < x.size(); ++i) lanes[0] += x[i] * x[i];
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

std::optional<double> direction_length(const VectorCodec& codec) {
  if (const QamLloydMaxCodec* qam = codec_as<QamLloydMaxCodec>(codec)) {
    if (qam->renormalize_at_decode()) return fitted_length(qam->sigma_per_pair());
    return std::nullopt;
  }
  if (const UpqCodec* upq = codec_as<UpqCodec>(codec)) {
    if (upq->renormalize_at_decode()) return fitted_length(upq->sigma_per_pair());
  }
  return std::nullopt;
}

bool scale_to_length(std::span<float> x, double length) {
  const double sum = squared_length(x);
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  scale_into(x, length / std::sqrt(sum), x);
  return true;
}

Result<Bytes> encode_direction(const VectorCodec& codec, std::optional<double> length, std::span<const float> vector) {
  if (!length) return codec.encode(vector);
  std::vector<float>& scaled = scaled_copy();
  scaled.resize(vector.size());
  std::span<const float> from = vector;
  float sum = squared_length_f32(from);
  if (!(sum >= std::numeric_limits<float>::min()) || !std::isfinite(sum)) {
    // Squares that vanish or overflow: first a power of two, exact, brings
    // the largest magnitude into [1, 2). Without a length (all zeros, or a
    // value the codec refuses) the vector goes to the codec as it is.
    float largest = 0.0f;
    for (const float v : vector) largest = std::fmax(largest, std::fabs(v));
    if (largest == 0.0f || !std::isfinite(largest)) return codec.encode(vector);
    const int shift = -std::ilogb(largest);
    for (size_t i = 0; i < vector.size(); ++i) scaled[i] = std::ldexp(vector[i], shift);
    from = scaled;
    sum = squared_length_f32(from);
  }
  // In single precision: a vector and its multiples by powers of two give
  // the same values here, so the same record.
  const float scale = static_cast<float>(*length) / std::sqrt(sum);
  for (size_t i = 0; i < from.size(); ++i) scaled[i] = from[i] * scale;
  return codec.encode(scaled);
}

}  // namespace zorbet
