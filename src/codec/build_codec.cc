/*
 * Turns stored codec parameters into a shared immutable codec of the family they hold, returning a
 * constructor's error unchanged.
 */
#include "codec/build_codec.h"

#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_codec.h"

namespace zorbet {

Result<std::shared_ptr<const VectorCodec>> build_codec_from_params(const CodecParams& params) {
  if (const QamLloydMaxParams* qam = params.qam()) {
    ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const QamLloydMaxCodec> codec, QamLloydMaxCodec::from_params(*qam));
    return std::shared_ptr<const VectorCodec>(std::move(codec));
  }
  // Parameters without QAM ones go to the UPQ constructor.
  ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const UpqCodec> upq, UpqCodec::from_params(*params.upq()));
  return std::shared_ptr<const VectorCodec>(std::move(upq));
}

}  // namespace zorbet
