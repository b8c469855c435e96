/*
 * Builds one shared, const Analyzer for each text space, from the analyzer description that the
 * space's analyzer_id names.
 */
#include "file/engine/analyzer_cache.h"

#include <string>

namespace zorbet {

Result<std::shared_ptr<const Analyzer>> build_analyzer(const AnalyzerDesc& desc) {
  ZORBET_ASSIGN_OR_RETURN(Analyzer analyzer, Analyzer::from_desc(desc));
  return std::make_shared<const Analyzer>(std::move(analyzer));
}

Result<AnalyzerCache> build_analyzer_cache(const std::vector<TextSpaceDesc>& text_spaces,
                                           const std::vector<AnalyzerDesc>& analyzers) {
  AnalyzerCache cache;
  for (const TextSpaceDesc& space : text_spaces) {
    const AnalyzerDesc* found = nullptr;
    // A linear scan; with duplicate analyzer ids, the first row wins.
    for (const AnalyzerDesc& a : analyzers) {
      if (a.id == space.analyzer_id) {
        found = &a;
        break;
      }
    }
    if (found == nullptr)
      return Error::integrity("text_space " + std::to_string(space.id) + " references unknown analyzer_id " +
                              std::to_string(space.analyzer_id));
    ZORBET_ASSIGN_OR_RETURN(std::shared_ptr<const Analyzer> analyzer, build_analyzer(*found));
    // A repeated space id keeps the later space's analyzer. Any failure above discards the partial
    // cache.
    cache.insert_or_assign(space.id, std::move(analyzer));
  }
  return cache;
}

}  // namespace zorbet
