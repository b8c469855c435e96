// The vector-space text scorers over one text space's committed index:
//   - count cosine: query and documents as raw term counts; the score is
//     the dot product over (query norm × document norm);
//   - TF-IDF cosine: both weighted idf × w(tf), with w the TfMode's weight
//     (the query's counts weighted like a document's tf);
//   - the Tfidf retrieval profile: the query as a set, a document scoring
//     Σ w(tf) × idf over its query terms, divided by its TF-IDF norm when
//     the profile normalises; no query norm.
// idf = ln((N / df) + 1) with N the corpus size without the tombstoned
// frames. Every weight, product and sum is f32 in a fixed order.
//
// Exact forms divide by the document norms of doc_norms.h; the approximate
// cosine forms divide by √(total_terms) instead (and can exceed 1). A
// document with no positive divisor scores 0 and is not returned.
//
// Without a posting budget every posting is accumulated in the thread's
// arena. With one, each term reads only the first postings of its impact
// order (its share of budget × terms, split by idf; excluded postings do
// not use it up), the best max(k, 4k) raw sums become candidates and each
// is rescored exactly from the ordinal postings, as BM25 does.
//
// Runs under the engine read lock; statistics, postings and norms come from
// the state's shared caches. The only errors are broken invariants.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "file/text/excluded_set.h"
#include "file/text/text_space_state.h"
#include "format/profile_records.h"
#include "retrieval/top_k.h"

namespace zorbet {

// `approx` divides by √(total_terms) instead of the exact norms.
Result<std::vector<TextHit>> score_count_cosine(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                std::span<const std::string> tokens, bool approx,
                                                std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget);

Result<std::vector<TextHit>> score_tfidf_cosine(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                TfMode tf_mode, std::span<const std::string> tokens, bool approx,
                                                std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget);

// The Tfidf profile's scorer; `normalize` is the profile's cosine flag.
Result<std::vector<TextHit>> score_tfidf_profile(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                 TfMode tf_mode, bool normalize, std::span<const std::string> tokens,
                                                 std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget);

}  // namespace zorbet
