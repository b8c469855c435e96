// The text-space states of an open store: one TextSpaceState per registered
// text space, loaded at open from the space's text index root in the footer,
// or empty when the footer has none.
//
// Loading a root is a seam for now: the chain walk that reads the segments
// the root names comes later, so a root naming indexed text is refused as
// Unsupported (never Format: the open treats it as fatal instead of falling
// back to an older footer, which would silently hide newer data). The apply
// steps the walk will use are in text_state_apply.h.
//
// The map is a plain value owned by whoever holds it (the open's loaded
// snapshot, then the engine state behind its read-write lock).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/store/toc_footer.h"
#include "file/text/text_space_state.h"
#include "format/catalog_records.h"

namespace zorbet {

// Text space id -> its text index.
using TextSpaceStates = std::unordered_map<uint32_t, TextSpaceState>;

// The text index of one text space from its footer root. Unsupported for now:
// a root means there is indexed text that this version cannot load.
Result<TextSpaceState> load_text_space_state(int fd, const TextIndexRoot& root);

// One state per text space: loaded from the first root naming it, else
// empty. Roots of text spaces not in the catalog are ignored.
Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots);

}  // namespace zorbet
