// The persisted parameters of one codec: "ZBQL" parameters of a QAM
// Lloyd-Max codec or "ZBUP" parameters of a UPQ codec, chosen by the codec's
// family. The body of a codec's CodecParams segment is the encoding of this
// value. A plain value; no locking.
#pragma once

#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "format/qam_lloyd_max_params.h"
#include "format/upq_params.h"
#include "format/vector_records.h"

namespace zorbet {

class CodecParams {
 public:
  CodecParams(QamLloydMaxParams qam) : value_(std::move(qam)) {}  // NOLINT: a tagged value
  CodecParams(UpqParams upq) : value_(std::move(upq)) {}          // NOLINT

  // The validated parameters of a codec of `family` stored as `body`. The
  // removed Int4PcaZero family is Unsupported "CodecParams::decode: the
  // Int4PcaZero family was removed in v2.2; rebuild the .zbs with a current
  // codec", whatever the body holds; otherwise the family's decode errors
  // (Format).
  static Result<CodecParams> decode(CodecFamily family, ByteSpan body);

  // Validates (its error unchanged), then the family's body.
  Result<Bytes> encode() const;

  CodecFamily family() const;
  uint32_t dimension() const;

  // The family's parameters, or null for the other family.
  const QamLloydMaxParams* qam() const { return std::get_if<QamLloydMaxParams>(&value_); }
  const UpqParams* upq() const { return std::get_if<UpqParams>(&value_); }

  bool operator==(const CodecParams&) const = default;

 private:
  std::variant<QamLloydMaxParams, UpqParams> value_;
};

// The refusal of the removed family, shared by every reader that meets it.
Error removed_codec_family_error();

}  // namespace zorbet
