/*
 * Counts, per document, how many distinct query terms it holds by adding 1 per posting in the
 * thread's arena. Each touched count is then replaced by the chosen measure's score, and the hits
 * are ranked. set_overlap_score is the formula alone and can be called on its own.
 */
#include "retrieval/text/jaccard.h"

#include <cmath>

#include "retrieval/query_arena.h"
#include "retrieval/text/term_postings_cache.h"

namespace zorbet {

float set_overlap_score(SetOverlap measure, uint32_t i, uint32_t query_terms, uint32_t doc_terms) {
  const float fi = static_cast<float>(i);
  const float q = static_cast<float>(query_terms);
  const float d = static_cast<float>(doc_terms);
  float num = fi;
  float den = 0;
  switch (measure) {
    case SetOverlap::Dice:
      num = fi + fi;
      den = q + d;
      break;
    case SetOverlap::Overlap:
      // An operand that does not compare yields to the other.
      den = std::isnan(q) ? d : std::isnan(d) ? q : (d < q ? d : q);
      break;
    case SetOverlap::Containment: den = q; break;
    // Example: i = 2, |Q| = 3, |D| = 4 gives 2 / (7 − 2) = 0.4.
    case SetOverlap::JaccardExact: den = (d + q) - fi; break;
  }
  // Example: Overlap for a document with |D| 0 (beyond the unique_terms column) has min 0 and
  // scores 0 instead of dividing.
  if (den == 0) return 0.0f;
  return num / den;
}

Result<std::vector<TextHit>> score_set_overlap(SetOverlap measure, const TextSpaceState& state,
                                               const ScoringExclusions& exclusions, std::span<const std::string> tokens,
                                               std::optional<uint64_t> top_k) {
  std::vector<TextHit> none;
  if (tokens.empty()) return none;
  // Each pair is one distinct term; its count is ignored, so i counts terms held, not occurrences.
  const std::vector<std::pair<uint32_t, uint32_t>> query = state.term_frequencies(tokens);
  if (query.empty()) return none;
  const uint32_t query_terms = static_cast<uint32_t>(query.size());
  const uint64_t n = state.slot_count();
  const ExcludedSet* excluded = exclusions.lookup();

  // The arena's score of a document counts the query terms it holds (small
  // integers, exact in f32) until the formula replaces it.
  ZORBET_ASSIGN_OR_RETURN(QueryArena::Hold arena, QueryArena::hold());
  // Reset before any add, so counts left by this thread's previous query are not read.
  arena->reset(n);
  for (const auto& [term, count] : query) {
    ZORBET_ASSIGN_OR_RETURN(SharedPostingList list, ordinal_postings(state, term));
    if (!list) continue;
    for (const uint64_t d : list->ordinals) {
      if (d >= n) break;  // ascending
      if (excluded != nullptr && excluded->contains(d)) continue;
      arena->add(static_cast<uint32_t>(d), 1.0f);
    }
  }
  const std::span<float> scores = arena->scores();
  const std::vector<uint32_t>& unique = state.unique_terms;
  for (uint32_t d : arena->touched()) {
    // Ordinals past the unique_terms column count as holding no terms.
    const uint32_t doc_terms = d < unique.size() ? unique[d] : 0;
    // The count converts back to an integer exactly, because it is a small whole number.
    scores[d] = set_overlap_score(measure, static_cast<uint32_t>(scores[d]), query_terms, doc_terms);
  }
  // Only touched documents are ranked, so a document sharing no query term is never a hit.
  return zorbet::top_k(arena->touched(), scores, top_k);
}

}  // namespace zorbet
