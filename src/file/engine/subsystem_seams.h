// Seams for subsystems this version does not have yet: the vector codecs
// (the codec interface, codec parameters and the codec cache) and the
// documents staged for text indexing; and the placeholder of the vector
// search state, which every open and create starts empty.
//
// Codecs. `VectorCodec` and `CodecParams` are the interfaces registration and
// the open use: a codec's family and dimension; the parameters' family,
// dimension, encoded bytes and the codec they build. How stored parameter
// bytes are read back is a table of per-family decoders
// (`codec_params_decoders()`), empty in this version: registration works with
// any CodecParams a caller hands in, while an open or `codec_params` of a
// family without a decoder is refused. Tests install decoders of their own
// for the life of a scope.
//
// Text. The documents staged for a space are empty placeholders. The
// analyzer cache has its own file (analyzer_cache.h); the text index of a
// space and its load at open live in file/text/.
//
// Every refusal of a missing subsystem is Unsupported (never Format): the
// open treats it as fatal instead of falling back to an older footer, which
// would silently hide newer data.
//
// When a subsystem arrives it replaces its placeholder type and the body of
// its hook; the map types and the hook signatures stay.
//
// The hooks are pure apart from reading the file by offset; the caches are
// plain values owned by whoever holds them (the open's LoadedSnapshot, then
// the engine state behind its read-write lock). Codecs are immutable once
// built and shared by reference. The decoder table is process-wide and read
// without a lock: it is replaced only by a test's override, never while
// engine work runs. The vector search state lives in a slot of the engine
// with a lock of its own (vector_search_slot.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/store/toc_footer.h"
#include "file/text/text_state_load.h"
#include "format/catalog_records.h"
#include "format/vector_records.h"

namespace zorbet {

// A built vector codec: immutable, shared by every user of the codec cache.
class VectorCodec {
 public:
  virtual ~VectorCodec() = default;
  virtual CodecFamily family() const = 0;
  virtual uint32_t dim() const = 0;
};

// The persisted parameters of one codec, from which the codec is rebuilt
// exactly. A plain value behind the interface; never of the removed
// Int4PcaZero family.
class CodecParams {
 public:
  virtual ~CodecParams() = default;
  virtual CodecFamily family() const = 0;
  virtual uint32_t dimension() const = 0;
  // Validates, then the body of the codec's CodecParams segment; decoding it
  // with the family's decoder gives equal parameters back.
  virtual Result<Bytes> encode() const = 0;
  // The codec these parameters describe, new and shared.
  virtual Result<std::shared_ptr<const VectorCodec>> build() const = 0;
};

using CodecParamsDecoder = Result<std::shared_ptr<const CodecParams>> (*)(ByteSpan body);

// One decoder per family that has parameters; none means the family cannot
// be read in this version.
struct CodecParamsDecoders {
  CodecParamsDecoder qam_lloyd_max = nullptr;
  CodecParamsDecoder upq = nullptr;
};

// The table in force: empty unless a test installed another.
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

// The parameters stored for a codec of `family`: Unsupported "CodecParams::
// decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs with a
// current codec" for the removed family, whatever the body holds; Unsupported
// "vector codecs are not built in this version" for a family without a
// decoder; else the decoder's result.
Result<std::shared_ptr<const CodecParams>> decode_codec_params(CodecFamily family, ByteSpan body);

// Placeholder for the vector search state: the search structures over the
// live vectors. A default-constructed one is the empty state, which is what
// every open and create starts from and all this version can hold.
struct PendingVectorSearchState {};

// Placeholder for the analysed text of one staged frame, made when the frame
// is put and indexed at the next commit.
struct PendingDoc {};
// The texts staged for one text space since the last commit: frame id -> its
// document. A text space with staged documents cannot be queried.
using PendingTextIndex = std::map<uint64_t, PendingDoc>;
// Text space id -> its staged texts.
using PendingTextDocs = std::unordered_map<uint32_t, PendingTextIndex>;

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
