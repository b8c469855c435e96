// How much of a vector's length a codec that keeps lengths (those of Dot and
// L2 spaces) gives back.
//
// Such a codec codes each rotated pair's radius against a scale fitted to
// its calibration sample, with a largest level (QAM) or outer ring (UPQ) a
// few times that scale. A vector about as long as the sample's reads back at
// its length; a longer one has pairs past the largest level, which read back
// at that level, so it reads back shorter, the more so the longer it is.
// Nothing in the record says so: the encoder measures it, from the codes it
// just chose, at the cost of one table lookup a pair.
#pragma once

#include <optional>
#include <span>

#include "base/result.h"
#include "codec/vector_codec.h"

namespace zorbet {

class QamLloydMaxCodec;
class UpqCodec;

// A read-back length below this share of the length put counts as a
// shortened vector.
inline constexpr float kShortenedLengthRatio = 0.9f;

// A codec's encode that also measures the length its records read back at.
// Holds the codec by reference: it must outlive this.
class LengthKeepingEncoder {
 public:
  // Nothing for a codec of directions (one that renormalizes at decode) or
  // of a family this does not know.
  static std::optional<LengthKeepingEncoder> of(const VectorCodec& codec);

  // codec.encode of `vector`, and in `ratio` the length its record reads
  // back at over the vector's own (1 for a vector with no length). Errors
  // are the codec's.
  Result<Bytes> encode(std::span<const float> vector, float& ratio) const;

 private:
  LengthKeepingEncoder(const QamLloydMaxCodec* qam, const UpqCodec* upq) : qam_(qam), upq_(upq) {}

  const QamLloydMaxCodec* qam_;
  const UpqCodec* upq_;
};

}  // namespace zorbet
