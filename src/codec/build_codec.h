// The codec that stored parameters describe. Registration and the open both
// build codecs here, so that a codec rebuilt from its parameters is bit for
// bit the one that encoded the stored records. Pure; the result is a new,
// immutable, shared codec.
#pragma once

#include <memory>

#include "base/result.h"
#include "codec/vector_codec.h"
#include "format/codec_params.h"

namespace zorbet {

// QAM Lloyd-Max parameters build a QamLloydMaxCodec, UPQ parameters (after
// UpqParams::validate) a UpqCodec; the constructors' errors are returned. A
// family whose codec this build lacks is Unsupported.
Result<std::shared_ptr<const VectorCodec>> build_codec_from_params(const CodecParams& params);

}  // namespace zorbet
