#include "codec/build_codec.h"

#include "codec/upq/upq_codec.h"

namespace zorbet {

Result<std::shared_ptr<const VectorCodec>> build_codec_from_params(const CodecParams& params) {
  if (params.qam() != nullptr) {
    return Error::unsupported("build_codec_from_params: the QamLloydMax codec is not built in this version");
  }
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const UpqCodec> upq, UpqCodec::from_params(*params.upq()));
  return std::shared_ptr<const VectorCodec>(std::move(upq));
}

}  // namespace zorbet
