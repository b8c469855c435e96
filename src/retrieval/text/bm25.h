// Okapi BM25 over one text space's committed index: a document's score is
// the sum over query terms of qtf × idf × (k1 + 1) × tf / (tf + norm), with
// norm = k1 × ((1 − b) + b × dl / avgdl), all in f32 in a fixed order.
//
// idf = ln((N − df' + 0.5) / (df' + 0.5) + 1) with df' = min(df, N): df
// counts the postings of tombstoned frames while N leaves them out, and an
// uncapped df would turn the idf of a common term negative once the corpus
// has been updated and invert its ranking.
//
// Exact mode accumulates every posting in the thread's arena. With a posting
// budget, each term reads only the first postings of its impact order (its
// allotment of admitted postings: excluded ones do not count against it),
// 4 × k candidates are chosen and each is rescored exactly.
//
// Caches (the state's, under its cache lock, never held while computing):
// the corpus statistics of `cached_corpus_stats` and the length norms keyed
// by (n, k1, b, avgdl). Runs under the engine read lock; concurrent queries
// share the caches and each uses its own thread's arena.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "file/text/excluded_set.h"
#include "file/text/text_space_state.h"
#include "retrieval/top_k.h"

namespace zorbet {

// The most hits an exact query without top_k returns.
inline constexpr uint64_t kBm25DefaultLimit = 1024;

// Refusals (Format, after the no-token return): "BM25: k1 must be finite and
// >= 0, got {}", "BM25: b must be in [0, 1], got {}", values in shortest
// form. Anything else that cannot score yields no hits.
Result<std::vector<TextHit>> score_bm25(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                        std::span<const std::string> tokens, float k1, float b,
                                        std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget);

}  // namespace zorbet
