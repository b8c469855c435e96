// Seams for the caches that an open builds for subsystems this version does
// not have yet: the vector codecs (codec cache), text analysis (analyzer
// cache) and text indexing (text-space states); and the placeholder of the
// vector search state, which every open and create starts empty.
//
// Each cache is a map from its id to a placeholder value. The hooks below do
// every check that can be made without the missing subsystem, load nothing
// when the catalog or footer holds nothing of their kind, and otherwise stop
// with an Unsupported error that names what is missing. Unsupported (never
// Format) matters: the open treats it as fatal instead of falling back to an
// older footer, which would silently hide newer data.
//
// When a subsystem arrives it replaces its placeholder type and the body of
// its hook; the map types and the hook signatures stay.
//
// The hooks are pure apart from reading the file by offset; the caches are
// plain values owned by whoever holds them (the open's LoadedSnapshot, then
// the engine state behind its read-write lock). The vector search state
// lives in a slot of the engine with a lock of its own (vector_search_slot.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/store/toc_footer.h"
#include "format/catalog_records.h"
#include "format/vector_records.h"

namespace zorbet {

// Placeholder for the shared vector codec built from a codec's parameters.
struct PendingVectorCodec {};
// Placeholder for the analyzer of one text space.
struct PendingAnalyzer {};
// Placeholder for the in-memory text index of one text space. A
// default-constructed one is the empty index (no terms, postings or
// documents), which is all this version can hold.
struct PendingTextSpaceState {};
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
using CodecCache = std::unordered_map<uint32_t, std::shared_ptr<const PendingVectorCodec>>;
// Text space id -> the analyzer its `analyzer_id` names.
using AnalyzerCache = std::unordered_map<uint32_t, std::shared_ptr<const PendingAnalyzer>>;
// Text space id -> its text index.
using TextSpaceStates = std::unordered_map<uint32_t, PendingTextSpaceState>;

// One codec per row, in the given (id) order: the params_ref checks (Format
// "CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is
// mandatory)", then "CodecDesc.params_ref.checksum must be set"), the read of
// the CodecParams segment (its error unchanged), then the parameters: the
// removed Int4PcaZero family and, for now, every other family are refused as
// Unsupported "build_codec_cache: codec {}: {}".
Result<CodecCache> build_codec_cache(int fd, const std::vector<CodecDesc>& codecs);

// One analyzer per text space: the first analyzer row whose id is the space's
// `analyzer_id` (Integrity "text_space {} references unknown analyzer_id {}"
// when none), a reserved tokenizer refused as Unsupported, then Unsupported
// because text analysis is not built yet.
Result<AnalyzerCache> build_analyzer_cache(const std::vector<TextSpaceDesc>& text_spaces,
                                           const std::vector<AnalyzerDesc>& analyzers);

// The text index of one text space from its footer root. Unsupported for now:
// a root means there is indexed text that this version cannot load.
Result<PendingTextSpaceState> load_text_space_state(int fd, const TextIndexRoot& root);

// One state per text space: loaded from the first root naming it, else
// empty. Roots of text spaces not in the catalog are ignored.
Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots);

}  // namespace zorbet
