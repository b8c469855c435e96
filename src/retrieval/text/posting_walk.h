// The postings a text scorer reads for one query term. Every scorer walks
// them the same way and differs only in what one posting adds to its
// document's score, so the walk is written once.
//
// Without a posting budget every posting is read, in ordinal order: the sums
// are those of impact order, the score arena is touched in ascending order,
// and the walk stops at the first ordinal past the state's slots. With one,
// the term's impact-ordered postings are read until its allotment is used
// up; only admitted postings use it up, so the tombstoned old versions of a
// record (which share its frequency and precede it) cannot crowd out its
// live one. Excluded ordinals are skipped in both.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "file/text/excluded_set.h"
#include "file/text/text_space_state.h"
#include "retrieval/text/posting_budget.h"
#include "retrieval/text/term_postings_cache.h"

namespace zorbet {

// Calls visit(ordinal, term_frequency) for each admitted posting of
// `term_id` below `slot_count`. `allotment` is null without a budget; a term
// it does not name is read not at all. Errors are the postings caches'.
template <class Visit>
Status for_each_admitted_posting(const TextSpaceState& state, uint32_t term_id, uint64_t slot_count,
                                 const ExcludedSet* excluded, const PostingAllotment* allotment, Visit&& visit) {
  if (allotment == nullptr) {
    ZORBET_ASSIGN_OR_RETURN(SharedPostingList list, ordinal_postings(state, term_id));
    if (!list) return ok_status();
    const size_t count = list->size();
    for (size_t i = 0; i < count; ++i) {
      const uint64_t d = list->ordinals[i];
      if (d >= slot_count) break;  // ascending: nothing after it is in range
      if (excluded != nullptr && excluded->contains(d)) continue;
      visit(d, list->term_freqs[i]);
    }
    return ok_status();
  }
  auto allotted = allotment->find(term_id);
  if (allotted == allotment->end()) return ok_status();
  ZORBET_ASSIGN_OR_RETURN(SharedImpactPostings impact, impact_ordered_postings(state, term_id));
  uint64_t left = allotted->second;
  const size_t count = impact->ordinals.size();
  for (size_t i = 0; i < count && left != 0; ++i) {
    const uint64_t d = impact->ordinals[i];
    if (d >= slot_count || (excluded != nullptr && excluded->contains(d))) continue;
    --left;
    visit(d, impact->term_freqs[i]);
  }
  return ok_status();
}

}  // namespace zorbet
