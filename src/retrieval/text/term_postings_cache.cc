/*
 * Builds a term's postings in impact order and in ordinal order, and caches both.
 * impact_ordered_postings loads the list once, sorts an index permutation, and stores both forms
 * in one locked step. ordinal_postings reads the cache and, on a miss, goes through
 * impact_ordered_postings to fill it.
 */
#include "retrieval/text/term_postings_cache.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace zorbet {

Result<SharedImpactPostings> impact_ordered_postings(const TextSpaceState& state, uint32_t term_id) {
  SharedImpactPostings hit = state.with_caches([&](TextSpaceCaches& c) -> SharedImpactPostings {
    auto it = c.impact_postings.find(term_id);
    return it == c.impact_postings.end() ? nullptr : it->second;
  });
  if (hit) return hit;

  ZORBET_ASSIGN_OR_RETURN(std::optional<PostingList> loaded, state.load_postings(term_id));
  // An absent term caches an empty impact value, so later queries do not reload it. No ordinal
  // entry is stored, so ordinal_postings yields null for it.
  if (!loaded) {
    auto empty = std::make_shared<const ImpactPostings>();
    state.with_caches([&](TextSpaceCaches& c) { c.impact_postings[term_id] = empty; });
    return empty;
  }
  const PostingList& list = *loaded;
  // The permutation indexes both columns, so both must have the same length.
  if (list.term_freqs.size() != list.ordinals.size()) {
    return Error::bug("postings of term " + std::to_string(term_id) + " have unequal columns");
  }
  std::vector<uint32_t> order(list.size());
  std::iota(order.begin(), order.end(), 0u);
  // Example: tfs [1, 3, 3] at ordinals [4, 7, 9] give the order 7, 9, 4.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (list.term_freqs[a] != list.term_freqs[b]) return list.term_freqs[a] > list.term_freqs[b];
    return list.ordinals[a] < list.ordinals[b];
  });
  auto impact = std::make_shared<ImpactPostings>();
  impact->ordinals.reserve(order.size());
  impact->term_freqs.reserve(order.size());
  for (uint32_t i : order) {
    impact->ordinals.push_back(list.ordinals[i]);
    impact->term_freqs.push_back(list.term_freqs[i]);
  }
  SharedImpactPostings shared = std::move(impact);
  // Moved only after the permutation has been applied, since list refers into *loaded.
  auto by_ordinal = std::make_shared<const PostingList>(std::move(*loaded));
  state.with_caches([&](TextSpaceCaches& c) {
    c.impact_postings[term_id] = shared;
    c.ordinal_postings[term_id] = by_ordinal;
  });
  return shared;
}

Result<SharedPostingList> ordinal_postings(const TextSpaceState& state, uint32_t term_id) {
  auto lookup = [&] {
    return state.with_caches([&](TextSpaceCaches& c) -> SharedPostingList {
      auto it = c.ordinal_postings.find(term_id);
      return it == c.ordinal_postings.end() ? nullptr : it->second;
    });
  };
  if (SharedPostingList hit = lookup()) return hit;
  ZORBET_TRY(impact_ordered_postings(state, term_id));
  // After the fill this finds the stored list; for a term without postings only an impact entry
  // exists, so it returns null.
  return lookup();
}

}  // namespace zorbet
