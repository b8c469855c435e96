/*
 * Answers a text query. It checks that the file has text mode, finds the space's state and
 * analyzer, tokenizes the query, and gathers exclusions for deleted frames. It then dispatches to
 * the BM25, TF-IDF/cosine or set-overlap scorer. A profile scorer is resolved through the
 * catalog's retrieval profiles and score_with_profile, and every other scorer variant is
 * dispatched directly by its type.
 */
#include "retrieval/text/text_query.h"

#include <string>
#include <type_traits>

#include "retrieval/text/jaccard.h"
#include "retrieval/text/tfidf.h"
#include "text/analyzer.h"

namespace zorbet {

ScoringExclusions scoring_exclusions(const FileEngine& engine) {
  ScoringExclusions ex;
  ex.deleted_count = engine.catalog.deleted_frame_count;
  // The excluded set is fetched only when some frame is deleted.
  if (ex.deleted_count != 0) {
    ex.set = engine.excluded_frames.get(ex.deleted_count, engine.catalog.tables.frames.stubs());
  }
  return ex;
}

Result<std::vector<TextHit>> score_with_profile(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                const RetrievalProfileDesc& profile,
                                                std::span<const std::string> tokens, std::optional<uint64_t> top_k,
                                                std::optional<uint64_t> posting_budget) {
  // Checked before the params check, so a JaccardWeighted profile always reports unsupported,
  // whatever its params.
  if (profile.profile_type == ProfileType::JaccardWeighted) {
    return Error::unsupported("JaccardWeighted is reserved for v2");
  }
  // This check guards the std::get calls below, which would throw bad_variant_access on a
  // mismatched alternative.
  if (!profile.params_match_type()) {
    return Error::format(std::string("query_text: profile_type/params mismatch for ") +
                         profile_type_name(profile.profile_type));
  }
  switch (profile.profile_type) {
    case ProfileType::Bm25: {
      const auto& p = std::get<Bm25Params>(profile.params);
      return score_bm25(state, exclusions, tokens, p.k1, p.b, top_k, posting_budget);
    }
    case ProfileType::Tfidf: {
      const auto& p = std::get<TfidfParams>(profile.params);
      return score_tfidf_profile(state, exclusions, p.tf_mode, p.cosine == CosineNorm::On, tokens, top_k,
                                 posting_budget);
    }
    case ProfileType::JaccardExact:
      // Only Shingles is refused; any other token source goes to the exact scorer.
      if (std::get<JaccardExactParams>(profile.params).token_source == TokenSource::Shingles) {
        return Error::unsupported("JaccardExact: TokenSource::Shingles requires TokenSetSegment (v2)");
      }
      return score_set_overlap(SetOverlap::JaccardExact, state, exclusions, tokens, top_k);
    // Already returned above; listed so the switch names every enumerator.
    case ProfileType::JaccardWeighted: break;
  }
  // Reached only for a value outside the enumerators.
  return Error::bug("unhandled profile type");
}

Result<std::vector<TextHit>> query_text(const FileEngine& engine, const TextQuery& query) {
  if (!engine.io.contract.text_mode) {
    return Error::unsupported("query_text: file was created with TextMode::Disabled");
  }
  const auto state_it = engine.caches.text_space_states.find(query.text_space_id);
  if (state_it == engine.caches.text_space_states.end()) {
    return Error::format("query_text: unknown text_space_id " + std::to_string(query.text_space_id));
  }
  const auto analyzer_it = engine.caches.analyzer_cache.find(query.text_space_id);
  // A null analyzer pointer is treated like a missing entry.
  if (analyzer_it == engine.caches.analyzer_cache.end() || !analyzer_it->second) {
    return Error::integrity("query_text: analyzer cache missing for text_space " + std::to_string(query.text_space_id));
  }
  AnalyzeStats stats;
  const std::vector<std::string> tokens = analyzer_it->second->analyze(query.query, stats);
  const TextSpaceState& state = state_it->second;

  if (const auto* p = std::get_if<ProfileScorer>(&query.scorer)) {
    const RetrievalProfileDesc* profile = nullptr;
    // A linear scan over the profile rows; the first row with the id wins.
    for (const RetrievalProfileDesc& row : engine.catalog.tables.retrieval_profiles.rows()) {
      if (row.id == p->profile_id) {
        profile = &row;
        break;
      }
    }
    if (profile == nullptr) {
      return Error::format("query_text: unknown profile_id " + std::to_string(p->profile_id));
    }
    // top_k and posting_budget pass through unchanged; the set-overlap scorers take no budget.
    return score_with_profile(state, scoring_exclusions(engine), *profile, tokens, query.top_k, query.posting_budget);
  }
  const ScoringExclusions exclusions = scoring_exclusions(engine);
  const std::optional<uint64_t> k = query.top_k;
  const std::optional<uint64_t> budget = query.posting_budget;
  return std::visit(
      [&](const auto& scorer) -> Result<std::vector<TextHit>> {
        using S = std::decay_t<decltype(scorer)>;
        // Unreachable, since get_if above already returned for this alternative; the visitor must
        // still compile for every alternative.
        if constexpr (std::is_same_v<S, ProfileScorer>) {
          return Error::bug("profile scorer reached the direct dispatch");
        } else if constexpr (std::is_same_v<S, Bm25Scorer>) {
          return score_bm25(state, exclusions, tokens, scorer.k1, scorer.b, k, budget);
        } else if constexpr (std::is_same_v<S, CountCosineScorer>) {
          // The fourth argument selects approximate mode; the Approx scorers below call the same
          // function with true.
          return score_count_cosine(state, exclusions, tokens, false, k, budget);
        } else if constexpr (std::is_same_v<S, TfidfCosineScorer>) {
          return score_tfidf_cosine(state, exclusions, scorer.tf_mode, tokens, false, k, budget);
        } else if constexpr (std::is_same_v<S, CountCosineApproxScorer>) {
          return score_count_cosine(state, exclusions, tokens, true, k, budget);
        } else if constexpr (std::is_same_v<S, TfidfCosineApproxScorer>) {
          return score_tfidf_cosine(state, exclusions, scorer.tf_mode, tokens, true, k, budget);
        } else if constexpr (std::is_same_v<S, DiceScorer>) {
          return score_set_overlap(SetOverlap::Dice, state, exclusions, tokens, k);
        } else if constexpr (std::is_same_v<S, OverlapScorer>) {
          return score_set_overlap(SetOverlap::Overlap, state, exclusions, tokens, k);
        } else {
          // A scorer alternative added without its own branch fails this assert at compile time.
          static_assert(std::is_same_v<S, ContainmentScorer>);
          return score_set_overlap(SetOverlap::Containment, state, exclusions, tokens, k);
        }
      },
      query.scorer);
}

}  // namespace zorbet
