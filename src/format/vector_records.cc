/*
 * Gives Metric and Dtype their message names, checks a codec row's parameter reference, and
 * computes the digest stored in codec rows.
 */
#include "format/vector_records.h"

namespace zorbet {

const char* dtype_name(Dtype d) {
  switch (d) {
    case Dtype::F32: return "F32";
    case Dtype::F16: return "F16";
    case Dtype::BF16: return "BF16";
    case Dtype::F8E4M3: return "F8E4M3";
    case Dtype::F8E5M2: return "F8E5M2";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

const char* metric_name(Metric m) {
  switch (m) {
    case Metric::Cosine: return "Cosine";
    case Metric::Dot: return "Dot";
    case Metric::L2: return "L2";
  }
  return "Unknown";
}

Status CodecDesc::check_params_ref() const {
  if (params_ref.length == 0)
    return Error::format("CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is mandatory)");
  if (params_ref.checksum_unrecorded()) return Error::format("CodecDesc.params_ref.checksum must be set");
  return ok_status();
}

// The 6 reserved bytes are the u32 family code and the u16 version that precede the parameter
// bytes.
Digest32 codec_params_digest(CodecFamily family, uint16_t params_version, ByteSpan params) {
  Bytes buf;
  buf.reserve(6 + params.size());
  put_le32(buf, static_cast<uint32_t>(family));
  put_le16(buf, params_version);
  put_bytes(buf, params);
  return blake3(buf);
}

}  // namespace zorbet
