// The engine's entry for the text channel of a search: checks the request,
// analyses the query text with the space's analyzer and hands the tokens to
// the scorer the request names, directly or through a stored retrieval
// profile. Hits are (ordinal = frame id, score), by score descending, ties
// by ordinal ascending.
//
// Queries score the committed index: texts staged since the last commit are
// not in it (only a commit changes it), so staging does not refuse queries;
// staged deletes take effect at once through the frame stubs.
//
// Runs on the caller's thread under the engine read lock, which the caller
// holds for the whole call; it changes nothing but caches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "file/engine/file_engine.h"
#include "format/profile_records.h"
#include "retrieval/text/bm25.h"
#include "retrieval/top_k.h"

namespace zorbet {

// The scorer of a request; the alternative's index is its tag.
struct ProfileScorer {
  uint32_t profile_id = 0;
};
struct Bm25Scorer {
  float k1 = 1.2f;
  float b = 0.75f;
};
struct CountCosineScorer {};
struct TfidfCosineScorer {
  TfMode tf_mode = TfMode::Raw;
};
struct CountCosineApproxScorer {};
struct TfidfCosineApproxScorer {
  TfMode tf_mode = TfMode::Raw;
};
struct DiceScorer {};
struct OverlapScorer {};
struct ContainmentScorer {};

using QueryScorer =
    std::variant<ProfileScorer, Bm25Scorer, CountCosineScorer, TfidfCosineScorer, CountCosineApproxScorer,
                 TfidfCosineApproxScorer, DiceScorer, OverlapScorer, ContainmentScorer>;

struct TextQuery {
  std::optional<uint64_t> top_k;
  // Postings per query term for approximate scoring; absent = exact.
  std::optional<uint64_t> posting_budget;
  std::string query;
  QueryScorer scorer = Bm25Scorer{};
  uint32_t text_space_id = 0;
};

// Checks in order, the first failing one ends the call:
//   Unsupported "query_text: file was created with TextMode::Disabled";
//   Format "query_text: unknown text_space_id {}";
//   Integrity "query_text: analyzer cache missing for text_space {}";
//   then the query is analysed and dispatched; a Profile scorer naming no
//   profile is Format "query_text: unknown profile_id {}".
// The set-overlap scorers ignore the posting budget.
// REQUIRES: the engine read lock.
Result<std::vector<TextHit>> query_text(const FileEngine& engine, const TextQuery& query)
    REQUIRES_SHARED(engine.engine_lock);

// Scoring through a stored profile: Bm25, Tfidf and JaccardExact (over
// tokens) score; JaccardWeighted is
// Unsupported "JaccardWeighted is reserved for v2"; params of another
// variant than the type are Format "query_text: profile_type/params
// mismatch for {type}"; a JaccardExact profile over Shingles is Unsupported
// "JaccardExact: TokenSource::Shingles requires TokenSetSegment (v2)".
Result<std::vector<TextHit>> score_with_profile(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                const RetrievalProfileDesc& profile,
                                                std::span<const std::string> tokens, std::optional<uint64_t> top_k,
                                                std::optional<uint64_t> posting_budget);

// The tombstoned frames of the engine's current catalog, shared through the
// engine's cache. REQUIRES: the engine read lock.
ScoringExclusions scoring_exclusions(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
