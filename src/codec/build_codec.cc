#include "codec/build_codec.h"

namespace zorbet {

Result<std::shared_ptr<const VectorCodec>> build_codec_from_params(const CodecParams& params) {
  if (params.qam() != nullptr) {
    return Error::unsupported("build_codec_from_params: the QamLloydMax codec is not built in this version");
  }
  ZORBET_TRY(params.upq()->validate());
  return Error::unsupported("build_codec_from_params: the Upq codec is not built in this version");
}

}  // namespace zorbet
