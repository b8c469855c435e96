/*
 * Scores documents with BM25 over a text space. score_bm25 checks k1 and b, reads the corpus
 * statistics, maps tokens to term ids with their query counts, and computes each term's idf. It
 * then walks each term's postings into the thread's QueryArena, adding one contribution per
 * posting. Per-document length norms come from norms_for, which reuses the cached array when the
 * slot count and the exact bits of k1, b and avgdl all match. With a posting budget, postings are
 * admitted by allotment and the leading candidates are rescored against full posting lists.
 */
#include "retrieval/text/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "base/shortest_float.h"
#include "retrieval/query_arena.h"
#include "retrieval/text/posting_budget.h"
#include "retrieval/text/posting_walk.h"
#include "retrieval/text/term_postings_cache.h"

namespace zorbet {

namespace {

struct TermEntry {
  uint32_t term_id = 0;
  float idf = 0;
  uint32_t df = 0;
  uint32_t qtf = 0;
};

SharedF32Array norms_for(const TextSpaceState& state, float k1, float b, float avgdl) {
  const uint64_t n = state.total_terms.size();
  // Keys are compared by bit pattern, not float equality, so a cached array is reused only for
  // exactly the same parameters.
  const uint32_t k1_bits = std::bit_cast<uint32_t>(k1);
  const uint32_t b_bits = std::bit_cast<uint32_t>(b);
  const uint32_t avgdl_bits = std::bit_cast<uint32_t>(avgdl);
  SharedF32Array hit = state.with_caches([&](TextSpaceCaches& c) -> SharedF32Array {
    const auto& e = c.bm25_norms;
    if (e && e->slot_count == n && e->k1_bits == k1_bits && e->b_bits == b_bits && e->avgdl_bits == avgdl_bits) {
      return e->norms;
    }
    return nullptr;
  });
  if (hit) return hit;
  auto norms = std::make_shared<std::vector<float>>(n);
  const float r = 1.0f / avgdl;
  const float one_minus_b = 1.0f - b;
  for (uint64_t d = 0; d < n; ++d) {
    const uint32_t len = state.total_terms[d];
    // A document with no terms keeps norm 0.
    if (len == 0) continue;
    // norm = k1 * (1 - b + b * dl / avgdl); e.g. k1 1.2, b 0.75, avgdl 100 and dl 200 give (1.5 +
    // 0.25) * 1.2 = 2.1.
    const float dl = static_cast<float>(len);
    (*norms)[d] = ((dl * b) * r + one_minus_b) * k1;
  }
  SharedF32Array shared = std::move(norms);
  // The assignment replaces any earlier entry, so only the latest parameter set stays cached.
  state.with_caches([&](TextSpaceCaches& c) { c.bm25_norms = Bm25Norms{shared, n, k1_bits, b_bits, avgdl_bits}; });
  return shared;
}

}  // namespace

Result<std::vector<TextHit>> score_bm25(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                        std::span<const std::string> tokens, float k1, float b,
                                        std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget) {
  std::vector<TextHit> none;
  // Empty tokens return before the parameter checks, so a bad k1 with no tokens is not reported.
  if (tokens.empty()) return none;
  if (!std::isfinite(k1) || k1 < 0) {
    return Error::format("BM25: k1 must be finite and >= 0, got " + shortest_float(k1));
  }
  if (!std::isfinite(b) || b < 0 || b > 1) {
    return Error::format("BM25: b must be in [0, 1], got " + shortest_float(b));
  }

  const CorpusStats stats = cached_corpus_stats(state, exclusions);
  if (stats.n == 0) return none;
  const float big_n = static_cast<float>(stats.n);
  const float avgdl = static_cast<float>(stats.total) / big_n;
  if (avgdl == 0 || !std::isfinite(avgdl)) return none;

  const std::vector<std::pair<uint32_t, uint32_t>> query_terms = state.term_frequencies(tokens);
  if (query_terms.empty()) return none;

  const uint64_t n = state.total_terms.size();
  const SharedF32Array norms_holder = norms_for(state, k1, b, avgdl);
  const std::vector<float>& norm = *norms_holder;

  std::vector<TermEntry> entries;
  entries.reserve(query_terms.size());
  for (const auto& [term_id, qtf] : query_terms) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t df, state.doc_freq(term_id));
    if (df == 0) continue;
    // Capping df at N keeps N - df non-negative, so the log argument stays above 1 and idf stays
    // positive; e.g. N 100 and df 10 give ln(90.5 / 10.5 + 1) ≈ 2.26.
    const float capped = static_cast<float>(std::min<uint64_t>(df, stats.n));
    const float idf = std::log(((big_n - capped) + 0.5f) / (capped + 0.5f) + 1.0f);
    entries.push_back({term_id, idf, df, qtf});
  }
  if (entries.empty()) return none;

  PostingAllotment allotment;
  if (posting_budget) {
    std::vector<BudgetTerm> budget_terms;
    budget_terms.reserve(entries.size());
    for (const TermEntry& e : entries) budget_terms.push_back({e.term_id, e.idf, e.df});
    const uint64_t m = entries.size();
    // The per-term budget is multiplied by the term count, saturating at UINT64_MAX; e.g. 1000
    // with 3 terms gives 3000.
    const uint64_t budget = *posting_budget > UINT64_MAX / m ? UINT64_MAX : *posting_budget * m;
    allotment = allot_posting_budget(budget_terms, budget);
  }

  const ExcludedSet* excluded = exclusions.any() ? exclusions.set.get() : nullptr;
  const float k1_plus_1 = k1 + 1.0f;

  ZORBET_ASSIGN_OR_RETURN(QueryArena::Hold arena, QueryArena::hold());
  arena->reset(n);
  const PostingAllotment* admitted = posting_budget ? &allotment : nullptr;
  for (const TermEntry& e : entries) {
    // The contribution of one posting is tf * qtf * idf * (k1 + 1) / (tf + norm).
    const float w = (static_cast<float>(e.qtf) * e.idf) * k1_plus_1;
    ZORBET_TRY(for_each_admitted_posting(state, e.term_id, n, excluded, admitted, [&](uint64_t d, uint32_t tf_raw) {
      const float tf = static_cast<float>(tf_raw);
      const float denom = tf + norm[d];
      // The denominator is 0 only when tf and norm are both 0, and that posting is skipped.
      if (denom <= 0) return;
      arena->add(static_cast<uint32_t>(d), (tf * w) / denom);
    }));
  }

  // Without a budget, every posting was added, so the arena scores are final.
  if (!posting_budget) {
    if (top_k && *top_k == 0) return none;
    return top_k_f32(arena->touched(), arena->scores(), top_k ? *top_k : kBm25DefaultLimit);
  }

  std::optional<uint64_t> candidate_limit;
  // Budgeted scores are partial, so four times top_k candidates (saturating) are kept for
  // rescoring; e.g. top_k 10 keeps 40.
  if (top_k) candidate_limit = std::max(*top_k, *top_k > UINT64_MAX / 4 ? UINT64_MAX : *top_k * 4);
  const std::vector<TextHit> candidates = top_k_f32(arena->touched(), arena->scores(), candidate_limit);

  std::vector<SharedPostingList> lists;
  lists.reserve(entries.size());
  for (const TermEntry& e : entries) {
    ZORBET_ASSIGN_OR_RETURN(SharedPostingList list, ordinal_postings(state, e.term_id));
    lists.push_back(std::move(list));
  }
  std::vector<TextHit> hits;
  hits.reserve(candidates.size());
  for (const TextHit& c : candidates) {
    const uint64_t d = c.ordinal;
    if (d >= n) continue;
    float s = 0;
    for (size_t t = 0; t < entries.size(); ++t) {
      const PostingList* list = lists[t].get();
      if (list == nullptr) continue;
      // lower_bound requires each list's ordinals to be ascending, and it finds d's term frequency
      // if d is present.
      auto it = std::lower_bound(list->ordinals.begin(), list->ordinals.end(), d);
      if (it == list->ordinals.end() || *it != d) continue;
      const float tf = static_cast<float>(list->term_freqs[it - list->ordinals.begin()]);
      const float denom = norm[d] + tf;
      if (denom > 0) {
        s += (((static_cast<float>(entries[t].qtf) * entries[t].idf) * k1_plus_1) * tf) / denom;
      }
    }
    // A candidate whose full score is 0 is dropped.
    if (s != 0) hits.push_back({d, s});
  }
  sort_hits(hits);
  // The hits are truncated only after the full-list scores have been sorted.
  if (top_k && hits.size() > *top_k) hits.resize(*top_k);
  return hits;
}

}  // namespace zorbet
