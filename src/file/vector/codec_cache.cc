/*
 * Decodes stored codec parameters by family through a swappable decoder table and rebuilds every
 * catalog codec into a cache keyed by codec id. decode_codec_params and build_codec_cache both
 * refuse the removed family before consulting the table, and refuse a family whose table slot is
 * null as not built. The table pointer g_decoders is process-wide state that
 * ScopedCodecParamsDecoders swaps and restores.
 */
#include "file/vector/codec_cache.h"

#include <string>

#include "codec/build_codec.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"

namespace zorbet {

namespace {

// This is the stored decoder for family F: it decodes the body as F and wraps the params in a
// shared CodecParamsDefinition.
template <CodecFamily F>
Result<std::shared_ptr<const CodecDefinition>> decode_stored(ByteSpan body) {
  ZORBET_ASSIGN_OR_RETURN(CodecParams params, CodecParams::decode(F, body));
  return std::shared_ptr<const CodecDefinition>(std::make_shared<const CodecParamsDefinition>(std::move(params)));
}

const CodecParamsDecoders kStoredDecoders{&decode_stored<CodecFamily::QamLloydMax>, &decode_stored<CodecFamily::Upq>};
// Points at the stored table until a ScopedCodecParamsDecoders guard swaps it.
const CodecParamsDecoders* g_decoders = &kStoredDecoders;

Error codecs_not_built_error() { return Error::unsupported("vector codecs are not built in this version"); }

// Reads the table in force at call time, so an installed test table is honoured; the removed
// family and values outside the enum yield null.
CodecParamsDecoder decoder_for(CodecFamily family) {
  switch (family) {
    case CodecFamily::Int4PcaZero: return nullptr;
    case CodecFamily::QamLloydMax: return codec_params_decoders().qam_lloyd_max;
    case CodecFamily::Upq: return codec_params_decoders().upq;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const VectorCodec>> CodecParamsDefinition::build() const {
  return build_codec_from_params(params_);
}

const CodecParamsDecoders& codec_params_decoders() { return *g_decoders; }

// Saves the table in force and restores it on destruction, so nested guards unwind in reverse
// order.
ScopedCodecParamsDecoders::ScopedCodecParamsDecoders(const CodecParamsDecoders& table) : previous_(g_decoders) {
  g_decoders = &table;
}

ScopedCodecParamsDecoders::~ScopedCodecParamsDecoders() { g_decoders = previous_; }

Result<std::shared_ptr<const CodecDefinition>> decode_codec_params(CodecFamily family, ByteSpan body) {
  // Checked before the table so that the removed family gets its own error, whatever the table
  // holds.
  if (family == CodecFamily::Int4PcaZero) return removed_codec_family_error();
  CodecParamsDecoder decoder = decoder_for(family);
  if (decoder == nullptr) return codecs_not_built_error();
  return decoder(body);
}

Result<CodecCache> build_codec_cache(int fd, const std::vector<CodecDesc>& codecs) {
  CodecCache cache;
  for (const CodecDesc& codec : codecs) {
    ZORBET_TRY(codec.check_params_ref());
    // Read (and so verify) the parameters before refusing them: a damaged
    // segment is reported as such, not as a missing feature.
    ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, codec.params_ref, SegmentType::CodecParams));
    std::string prefix = "build_codec_cache: codec " + std::to_string(codec.id) + ": ";
    // The removed family keeps the decoder's full text; a family this
    // version cannot read says so plainly.
    if (codec.family == CodecFamily::Int4PcaZero)
      return Error::unsupported(prefix + removed_codec_family_error().to_string());
    // Tested before the decode so that a family without a decoder is reported as not built rather
    // than as a payload decode error.
    if (decoder_for(codec.family) == nullptr) return Error::unsupported(prefix + codecs_not_built_error().message());
    auto params = decode_codec_params(codec.family, seg.payload);
    // The parameters' checksum held: what they decode or build to is what
    // their writer stored.
    if (!params.ok()) {
      // The error keeps its kind; its message becomes the codec prefix plus its full display text,
      // and it is tied to the params segment.
      return payload_decode_error(params.error().with_message(prefix + params.error().to_string()), codec.params_ref);
    }
    auto built = (*params)->build();
    if (!built.ok()) {
      return payload_decode_error(built.error().with_message(prefix + built.error().to_string()), codec.params_ref);
    }
    // A repeated codec id overwrites the codec built earlier.
    cache.insert_or_assign(codec.id, std::move(built).value());
  }
  return cache;
}

}  // namespace zorbet
