// A term's postings in the two shared forms the scorers read, cached in the
// text space state (TextSpaceCaches, under its cache lock):
//   - impact order: term frequency descending, ties by ordinal ascending, so
//     that a posting budget keeps each term's highest-frequency postings;
//   - ordinal order: the list exactly as TextSpaceState::load_postings
//     returns it, binary-searched by the exact rescoring.
// Both are built together on the first miss with the lock released; two
// threads may build the same term at once, and the later insert wins (the
// values are equal). A term without postings caches an empty impact value
// and no ordinal value.
//
// The only errors are the state's own broken invariants ("BUG: ").
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "file/text/text_space_state.h"

namespace zorbet {

using SharedImpactPostings = std::shared_ptr<const ImpactPostings>;
using SharedPostingList = std::shared_ptr<const PostingList>;

Result<SharedImpactPostings> impact_ordered_postings(const TextSpaceState& state, uint32_t term_id);

// Null for a term without postings.
Result<SharedPostingList> ordinal_postings(const TextSpaceState& state, uint32_t term_id);

}  // namespace zorbet
