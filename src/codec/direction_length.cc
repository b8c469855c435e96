#include "codec/direction_length.h"

#include <cmath>
#include <vector>

#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_codec.h"

namespace zorbet {

namespace {

double fitted_length(const std::vector<float>& sigma) {
  double sum = 0.0;
  for (const float s : sigma) sum += 2.0 * static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum);
}

}  // namespace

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
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  const double scale = length / std::sqrt(sum);
  for (float& v : x) v = static_cast<float>(static_cast<double>(v) * scale);
  return true;
}

Result<Bytes> encode_direction(const VectorCodec& codec, std::optional<double> length, std::span<const float> vector) {
  if (!length) return codec.encode(vector);
  // One thread's copy, grown to the largest dimension it met.
  thread_local std::vector<float> scaled;
  scaled.assign(vector.begin(), vector.end());
  // Without a length (all zeros, or a value the codec refuses) the vector
  // goes to the codec as it is.
  if (!scale_to_length(scaled, *length)) return codec.encode(vector);
  return codec.encode(scaled);
}

}  // namespace zorbet
