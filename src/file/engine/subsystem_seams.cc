/*
 * Builds, at open, the codec cache, the analyzer cache and the per-text-space states from the
 * loaded catalog rows and the footer's text-index roots. Each builder walks its rows in stored
 * order and returns the first refusal. An empty row list yields an empty result. A codec row or a
 * text space handed to the analyzer builder always ends in an error. build_text_space_states gives
 * a space with no index root an empty state and refuses one that has a root.
 */
#include "file/engine/subsystem_seams.h"

#include <string>

#include "file/store/segment_header.h"
#include "file/store/segment_io.h"

namespace zorbet {

Result<CodecCache> build_codec_cache(int fd, const std::vector<CodecDesc>& codecs) {
  CodecCache cache;
  for (const CodecDesc& codec : codecs) {
    // The reference's own check runs first, and its error returns before the descriptor is read.
    ZORBET_TRY(codec.check_params_ref());
    // Read (and so verify) the parameters before refusing them: a damaged
    // segment is reported as such, not as a missing feature.
    ZORBET_TRY(read_segment_at(fd, codec.params_ref, SegmentType::CodecParams));
    // Each refusal below starts with the row's id, for example "build_codec_cache: codec 7: ".
    std::string prefix = "build_codec_cache: codec " + std::to_string(codec.id) + ": ";
    if (codec.family == CodecFamily::Int4PcaZero) {
      // The decoder's refusal of the removed family, with its full text.
      Error inner = Error::unsupported(
          "CodecParams::decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs with a "
          "current codec");
      return Error::unsupported(prefix + inner.to_string());
    }
    // Reached by the first row of any other family, so the loop never gets past one row.
    return Error::unsupported(prefix + "vector codecs are not built in this version");
  }
  return cache;
}

Result<AnalyzerCache> build_analyzer_cache(const std::vector<TextSpaceDesc>& text_spaces,
                                           const std::vector<AnalyzerDesc>& analyzers) {
  AnalyzerCache cache;
  for (const TextSpaceDesc& space : text_spaces) {
    const AnalyzerDesc* found = nullptr;
    // A linear scan in which the first analyzer with the id wins, so a repeated id would use the
    // earlier row.
    for (const AnalyzerDesc& a : analyzers) {
      if (a.id == space.analyzer_id) {
        found = &a;
        break;
      }
    }
    if (found == nullptr)
      return Error::integrity("text_space " + std::to_string(space.id) + " references unknown analyzer_id " +
                              std::to_string(space.analyzer_id));
    // Reserved tokenizers are refused before the general refusal, so their message names the
    // tokenizer.
    if (found->tokenizer == Tokenizer::CharNgram || found->tokenizer == Tokenizer::TokenShingle)
      return Error::unsupported(std::string("Tokenizer::") + tokenizer_name(found->tokenizer) +
                                " is reserved for v2; v1 supports only UnicodeWords and Whitespace");
    return Error::unsupported("analyzer_cache: text space " + std::to_string(space.id) +
                              ": text analysis is not built in this version");
  }
  return cache;
}

Result<PendingTextSpaceState> load_text_space_state(int /*fd*/, const TextIndexRoot& root) {
  return Error::unsupported("load_text_space_state: text space " + std::to_string(root.text_space_id) +
                            ": text indexing is not built in this version");
}

Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots) {
  TextSpaceStates states;
  for (const TextSpaceDesc& space : text_spaces) {
    const TextIndexRoot* found = nullptr;
    // The first root with the space's id wins, and a root whose id matches no space is never
    // looked at.
    for (const TextIndexRoot& r : roots) {
      if (r.text_space_id == space.id) {
        found = &r;
        break;
      }
    }
    // A space without an index root gets an empty pending state rather than an error.
    if (found == nullptr) {
      states.emplace(space.id, PendingTextSpaceState{});
      continue;
    }
    // A space with a root fails here with load_text_space_state's Unsupported, which names the
    // space's id.
    ZORBET_ASSIGN_OR_RETURN(PendingTextSpaceState state, load_text_space_state(fd, *found));
    states.emplace(space.id, std::move(state));
  }
  return states;
}

}  // namespace zorbet
