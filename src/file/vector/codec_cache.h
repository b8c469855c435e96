// The engine's codecs: what registration takes, how the open rebuilds every
// registered codec, and the cache that holds them.
//
// `CodecDefinition` is what registration stores and builds: a codec family,
// its dimension, the bytes of its CodecParams segment and the codec they
// build. The real definition is `CodecParamsDefinition` (stored parameters,
// built by build_codec_from_params); tests put fakes of their own behind the
// same interface.
//
// Stored parameter bytes are read back through a table of per-family
// decoders (`codec_params_decoders()`), which holds the stored-parameter
// decoders of both families; a test may install another table for the life
// of a scope, and a family without a decoder is refused as not built.
//
// The decoder table is process-wide and read without a lock: it is replaced
// only by a test's override, never while engine work runs. The cache is a
// plain value owned by whoever holds it (the open's LoadedSnapshot, then the
// engine state behind its read-write lock); codecs in it are immutable and
// shared by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/vector_codec.h"
#include "format/codec_params.h"
#include "format/vector_records.h"

namespace zorbet {

// The persisted description of one codec, from which the codec is rebuilt
// exactly. Never of the removed Int4PcaZero family.
class CodecDefinition {
 public:
  virtual ~CodecDefinition() = default;
  virtual CodecFamily family() const = 0;
  virtual uint32_t dimension() const = 0;
  // Validates, then the body of the codec's CodecParams segment; decoding it
  // with the family's decoder gives an equal definition back.
  virtual Result<Bytes> encode() const = 0;
  // The codec it describes, new and shared.
  virtual Result<std::shared_ptr<const VectorCodec>> build() const = 0;
};

// Stored codec parameters as a definition.
class CodecParamsDefinition final : public CodecDefinition {
 public:
  explicit CodecParamsDefinition(CodecParams params) : params_(std::move(params)) {}
  const CodecParams& params() const { return params_; }

  CodecFamily family() const override { return params_.family(); }
  uint32_t dimension() const override { return params_.dimension(); }
  Result<Bytes> encode() const override { return params_.encode(); }
  Result<std::shared_ptr<const VectorCodec>> build() const override;

 private:
  CodecParams params_;
};

using CodecParamsDecoder = Result<std::shared_ptr<const CodecDefinition>> (*)(ByteSpan body);

// One decoder per family that has parameters; none means the family cannot
// be read.
struct CodecParamsDecoders {
  CodecParamsDecoder qam_lloyd_max = nullptr;
  CodecParamsDecoder upq = nullptr;
};

// The table in force: the stored-parameter decoders unless a test installed
// another.
const CodecParamsDecoders& codec_params_decoders();

// Installs `table` for the lifetime of the guard (tests only). `table` must
// outlive the guard. Not meant to be nested across threads.
class ScopedCodecParamsDecoders {
 public:
  explicit ScopedCodecParamsDecoders(const CodecParamsDecoders& table);
  ~ScopedCodecParamsDecoders();
  ScopedCodecParamsDecoders(const ScopedCodecParamsDecoders&) = delete;
  ScopedCodecParamsDecoders& operator=(const ScopedCodecParamsDecoders&) = delete;

 private:
  const CodecParamsDecoders* previous_;
};

// The definition stored for a codec of `family`: Unsupported "CodecParams::
// decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs with a
// current codec" for the removed family, whatever the body holds;
// Unsupported "vector codecs are not built in this version" for a family
// without a decoder; else the decoder's result.
Result<std::shared_ptr<const CodecDefinition>> decode_codec_params(CodecFamily family, ByteSpan body);

// Codec id -> codec.
using CodecCache = std::unordered_map<uint32_t, std::shared_ptr<const VectorCodec>>;

// One codec per row, in the given (id) order: the params_ref checks (Format
// "CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is
// mandatory)", then "CodecDesc.params_ref.checksum must be set"), the read of
// the CodecParams segment (its error unchanged), then the decode and the
// build. The removed Int4PcaZero family and a family without a decoder are
// Unsupported "build_codec_cache: codec {}: {}"; a decode or build failure
// keeps its kind, its message becoming "build_codec_cache: codec {}: " and
// the error's display text.
Result<CodecCache> build_codec_cache(int fd, const std::vector<CodecDesc>& codecs);

}  // namespace zorbet
