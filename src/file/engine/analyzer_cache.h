// The analyzer cache: one built Analyzer per text space, keyed by the
// space's id. Registration fills it for each new text space and the open
// builds it for every text space of the catalog, both through
// build_analyzer, so a description that one refuses the other refuses with
// the same error.
//
// A plain value owned by whoever holds it (the open's LoadedSnapshot, then
// the engine's CacheState under the engine lock). The analyzers are
// immutable and shared by reference; any number of threads may analyse
// through one at once.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "format/catalog_records.h"
#include "format/profile_records.h"
#include "text/analyzer.h"

namespace zorbet {

// Text space id -> the analyzer its `analyzer_id` names.
using AnalyzerCache = std::unordered_map<uint32_t, std::shared_ptr<const Analyzer>>;

// The analyzer of `desc`, shared (Analyzer::from_desc; its one refusal is
// the reserved tokenizer).
Result<std::shared_ptr<const Analyzer>> build_analyzer(const AnalyzerDesc& desc);

// One analyzer per text space, keyed by the space's id: the first analyzer
// row whose id is the space's `analyzer_id` (Integrity "text_space {}
// references unknown analyzer_id {}" when none), built by build_analyzer.
Result<AnalyzerCache> build_analyzer_cache(const std::vector<TextSpaceDesc>& text_spaces,
                                           const std::vector<AnalyzerDesc>& analyzers);

}  // namespace zorbet
