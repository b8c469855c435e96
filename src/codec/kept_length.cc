/*
 * Encodes with a codec that keeps lengths while measuring how long its record reads back, and
 * reports that length as a share of the vector's own length.
 */
#include "codec/kept_length.h"

#include <cmath>

#include "codec/direction_length.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_codec.h"

namespace zorbet {

std::optional<LengthKeepingEncoder> LengthKeepingEncoder::of(const VectorCodec& codec) {
  if (const QamLloydMaxCodec* qam = codec_as<QamLloydMaxCodec>(codec)) {
    if (!qam->renormalize_at_decode()) return LengthKeepingEncoder(qam, nullptr);
    return std::nullopt;
  }
  if (const UpqCodec* upq = codec_as<UpqCodec>(codec)) {
    if (!upq->renormalize_at_decode()) return LengthKeepingEncoder(nullptr, upq);
  }
  return std::nullopt;
}

Result<Bytes> LengthKeepingEncoder::encode(std::span<const float> vector, float& ratio) const {
  float read_back = 0.0f;
  Result<Bytes> record =
      qam_ != nullptr ? qam_->encode_measuring(vector, read_back) : upq_->encode_measuring(vector, read_back);
  const float put = squared_length_f32(vector);
  // A zero or overflowing squared length gives no share to take, so the ratio is 1 and such a
  // vector stays above kShortenedLengthRatio.
  ratio = put > 0.0f && std::isfinite(put) ? read_back / std::sqrt(put) : 1.0f;
  return record;
}

}  // namespace zorbet
