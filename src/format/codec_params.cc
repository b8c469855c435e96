/*
 * Decodes a codec's stored parameters by family into one of two variant alternatives. It encodes
 * the parameters and reports their family and dimension by dispatching on whichever alternative is
 * held.
 */
#include "format/codec_params.h"

namespace zorbet {

Error removed_codec_family_error() {
  return Error::unsupported(
      "CodecParams::decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs with a current codec");
}

Result<CodecParams> CodecParams::decode(CodecFamily family, ByteSpan body) {
  switch (family) {
    case CodecFamily::QamLloydMax: {
      ZORBET_ASSIGN_OR_RETURN(QamLloydMaxParams p, QamLloydMaxParams::decode(body));
      return CodecParams(std::move(p));
    }
    case CodecFamily::Upq: {
      ZORBET_ASSIGN_OR_RETURN(UpqParams p, UpqParams::decode(body));
      return CodecParams(std::move(p));
    }
    // Int4PcaZero leaves the switch without reading the body and reaches the Unsupported refusal
    // below. A family value outside the enum ends there too.
    case CodecFamily::Int4PcaZero: break;
  }
  return removed_codec_family_error();
}

Result<Bytes> CodecParams::encode() const {
  // Each alternative's own encode supplies the bytes or the error.
  return std::visit([](const auto& p) { return p.encode(); }, value_);
}

CodecFamily CodecParams::family() const {
  // The variant holds only two alternatives, so anything that is not QAM Lloyd-Max is UPQ.
  // Int4PcaZero is never returned.
  return std::holds_alternative<QamLloydMaxParams>(value_) ? CodecFamily::QamLloydMax : CodecFamily::Upq;
}

uint32_t CodecParams::dimension() const {
  // Both alternatives have a `dimension` member, which the generic lambda reads.
  return std::visit([](const auto& p) { return p.dimension; }, value_);
}

}  // namespace zorbet
