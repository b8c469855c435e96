/*
 * Implements the three vector-space scorers by building a ScoredTerm list for the query terms that
 * have postings and passing it to score_terms with two callables. `contrib` gives one posting's
 * share of the sum, and `normalise` turns a document's sum into its final score or rejects the
 * document. score_terms accumulates into the thread's query arena. It then either normalises every
 * touched document and selects with top_k, or, under a posting budget, picks candidates by raw sum
 * and rescores each one from the full ordinal postings. The corpus size comes from
 * cached_corpus_stats. Document norms are fetched only for the exact forms.
 */
#include "retrieval/text/tfidf.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "retrieval/query_arena.h"
#include "retrieval/text/doc_norms.h"
#include "retrieval/text/posting_budget.h"
#include "retrieval/text/posting_walk.h"
#include "retrieval/text/term_postings_cache.h"

namespace zorbet {

namespace {

// A query term with postings, in query order.
struct ScoredTerm {
  uint32_t term_id = 0;
  uint32_t df = 0;
  // Only the budget split reads this; it holds the term's idf, which is 0 for count cosine over an
  // empty corpus.
  float split_weight = 0;  // its share of a posting budget
  float idf = 0;
  float qweight = 0;  // the query side's weight (cosine scorers)
};

// Accumulates contrib(term, tf) over the terms' postings, then selects:
// exactly (every posting, normalise(d, sum) per touched document, top_k) or
// with a posting budget (impact prefixes, max(k, 4k) candidates by raw sum,
// each rescored and normalised). normalise returns nothing when the
// document has no positive divisor: it scores 0, or is dropped as a
// candidate.
template <class Contrib, class Normalise>
Result<std::vector<TextHit>> score_terms(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                         const std::vector<ScoredTerm>& terms, std::optional<uint64_t> limit,
                                         std::optional<uint64_t> posting_budget, Contrib contrib, Normalise normalise) {
  const uint64_t n = state.slot_count();
  const ExcludedSet* excluded = exclusions.lookup();

  PostingAllotment allotment;
  if (posting_budget) {
    std::vector<BudgetTerm> budget_terms;
    budget_terms.reserve(terms.size());
    for (const ScoredTerm& t : terms) budget_terms.push_back({t.term_id, t.split_weight, t.df});
    const uint64_t m = terms.size();
    // The budget is per query term, so the total is scaled by the term count and saturates instead
    // of wrapping. For example, a budget of 1000 with 3 terms gives 3000 postings, shared by split
    // weight. Every caller returns early on an empty term list, so m is never 0.
    const uint64_t budget = *posting_budget > UINT64_MAX / m ? UINT64_MAX : *posting_budget * m;
    allotment = allot_posting_budget(budget_terms, budget);
  }

  ZORBET_ASSIGN_OR_RETURN(QueryArena::Hold arena, QueryArena::hold());
  arena->reset(n);
  // A null allotment makes for_each_admitted_posting walk every posting of the term.
  const PostingAllotment* admitted = posting_budget ? &allotment : nullptr;
  for (const ScoredTerm& t : terms) {
    ZORBET_TRY(for_each_admitted_posting(state, t.term_id, n, excluded, admitted, [&](uint64_t d, uint32_t tf) {
      arena->add(static_cast<uint32_t>(d), contrib(t, tf));
    }));
  }

  const std::span<float> scores = arena->scores();
  if (!posting_budget) {
    // Each touched document's raw sum is replaced by its normalised score in place. A document
    // with no positive divisor becomes 0, which top_k leaves out.
    for (uint32_t d : arena->touched()) scores[d] = normalise(d, scores[d]).value_or(0.0f);
    return top_k(arena->touched(), scores, limit);
  }

  std::optional<uint64_t> candidate_limit;
  // The candidate pool is 4k, saturating. For example, k = 10 gives 40 candidates. With no limit,
  // every touched document is a candidate.
  if (limit) candidate_limit = std::max(*limit, *limit > UINT64_MAX / 4 ? UINT64_MAX : *limit * 4);
  // Candidates are ranked by raw, unnormalised sums over the budgeted prefixes only, so their
  // order here is not the final order.
  const std::vector<TextHit> candidates = top_k(arena->touched(), scores, candidate_limit);
  std::vector<SharedPostingList> lists;
  lists.reserve(terms.size());
  for (const ScoredTerm& t : terms) {
    // The full ordinal postings are needed because the budgeted pass may have skipped a
    // candidate's postings for some terms.
    ZORBET_ASSIGN_OR_RETURN(SharedPostingList list, ordinal_postings(state, t.term_id));
    lists.push_back(std::move(list));
  }
  std::vector<TextHit> hits;
  hits.reserve(candidates.size());
  for (const TextHit& c : candidates) {
    const uint64_t d = c.ordinal;
    float s = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
      const PostingList* list = lists[i].get();
      // A term without an ordinal list adds nothing to any candidate.
      if (list == nullptr) continue;
      // The binary search relies on ordinals being ascending. Rescoring costs candidates × terms ×
      // log(postings).
      auto it = std::lower_bound(list->ordinals.begin(), list->ordinals.end(), d);
      if (it == list->ordinals.end() || *it != d) continue;
      s += contrib(terms[i], list->term_freqs[it - list->ordinals.begin()]);
    }
    const std::optional<float> normalised = normalise(static_cast<uint32_t>(d), s);
    // Only positive scores are kept, matching what top_k keeps on the exact path.
    if (normalised && *normalised > 0) hits.push_back({d, *normalised});
  }
  // Rescored values can reorder the candidates, so the hits are sorted again before truncating to
  // the limit.
  sort_hits(hits);
  if (limit && hits.size() > *limit) hits.resize(*limit);
  return hits;
}

// The query's terms that have postings, in query order, each weighted by
// its idf over `corpus_n` documents; qweight(idf, count) is the query side.
template <class QueryWeight>
Result<std::vector<ScoredTerm>> idf_terms(const TextSpaceState& state, std::span<const std::string> tokens,
                                          float corpus_n, QueryWeight qweight) {
  std::vector<ScoredTerm> terms;
  for (const auto& [term, count] : state.term_frequencies(tokens)) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t df, state.doc_freq(term));
    // Terms with df 0 are skipped, so every ScoredTerm has postings to walk.
    if (df == 0) continue;
    const float idf = tfidf_idf(corpus_n, df);
    // The idf fills both the split weight and the idf slot.
    terms.push_back({term, df, idf, idf, qweight(idf, count)});
  }
  return terms;
}

// Divides a cosine dot product by (document norm × query norm): the exact
// norms, or √(total_terms) when `norms` is null.
struct CosineDivisor {
  const TextSpaceState& state;
  const std::vector<float>* norms;
  float qnorm;

  std::optional<float> operator()(uint32_t d, float dot) const {
    // The approximate divisor is the square root of the document's term count. For example, 9
    // terms gives 3; with qnorm 2 and a dot product of 4, the score is 4 / (3 × 2) ≈ 0.667.
    const float doc = norms != nullptr ? (*norms)[d] : std::sqrt(static_cast<float>(state.total_terms[d]));
    // The negated test also rejects NaN as well as zero.
    if (!(doc > 0)) return std::nullopt;
    return dot / (doc * qnorm);
  }
};

}  // namespace

Result<std::vector<TextHit>> score_count_cosine(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                std::span<const std::string> tokens, bool approx,
                                                std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget) {
  std::vector<TextHit> none;
  if (tokens.empty()) return none;
  // These are (term id, count) pairs with repeats merged. For example, the query "a a b" gives
  // counts 2 and 1, so qsq = 5 and qnorm ≈ 2.236.
  const std::vector<std::pair<uint32_t, uint32_t>> query = state.term_frequencies(tokens);
  if (query.empty()) return none;
  float qsq = 0;
  for (const auto& [term, count] : query) {
    const float c = static_cast<float>(count);
    qsq += c * c;
  }
  if (qsq == 0) return none;
  const float qnorm = std::sqrt(qsq);
  const CorpusStats stats = cached_corpus_stats(state, exclusions);
  const float corpus_n = static_cast<float>(stats.n);

  std::vector<ScoredTerm> terms;
  terms.reserve(query.size());
  for (const auto& [term, count] : query) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t df, state.doc_freq(term));
    if (df == 0) continue;
    // The idf is used only to split a posting budget. With an empty corpus it is 0 rather than an
    // idf over N = 0.
    const float split = stats.n == 0 ? 0.0f : tfidf_idf(corpus_n, df);
    // The query weight is the raw count. The idf slot stays 0 because contrib does not read it.
    terms.push_back({term, df, split, 0.0f, static_cast<float>(count)});
  }
  if (terms.empty()) return none;

  SharedF32Array norms;
  // Leaving norms null makes CosineDivisor fall back to the square root of total_terms.
  if (!approx) {
    ZORBET_ASSIGN_OR_RETURN(norms, doc_norms_count(state, exclusions));
  }
  return score_terms(
      state, exclusions, terms, top_k, posting_budget,
      [](const ScoredTerm& t, uint32_t tf) { return static_cast<float>(tf) * t.qweight; },
      CosineDivisor{state, norms.get(), qnorm});
}

Result<std::vector<TextHit>> score_tfidf_cosine(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                TfMode tf_mode, std::span<const std::string> tokens, bool approx,
                                                std::optional<uint64_t> top_k, std::optional<uint64_t> posting_budget) {
  std::vector<TextHit> none;
  if (tokens.empty()) return none;
  const CorpusStats stats = cached_corpus_stats(state, exclusions);
  // An empty corpus returns nothing before any idf is computed.
  if (stats.n == 0) return none;
  const float corpus_n = static_cast<float>(stats.n);

  ZORBET_ASSIGN_OR_RETURN(const std::vector<ScoredTerm> terms,
                          idf_terms(state, tokens, corpus_n,
                                    [tf_mode](float idf, uint32_t count) { return idf * tf_weight(tf_mode, count); }));
  float qsq = 0;
  // The query norm covers only terms with postings, since idf_terms drops the others.
  for (const ScoredTerm& t : terms) qsq += t.qweight * t.qweight;
  if (qsq == 0) return none;
  const float qnorm = std::sqrt(qsq);

  SharedF32Array norms;
  if (!approx) {
    ZORBET_ASSIGN_OR_RETURN(norms, doc_norms_tfidf(state, exclusions, tf_mode, corpus_n));
  }
  return score_terms(
      state, exclusions, terms, top_k, posting_budget,
      [tf_mode](const ScoredTerm& t, uint32_t tf) { return (tf_weight(tf_mode, tf) * t.idf) * t.qweight; },
      CosineDivisor{state, norms.get(), qnorm});
}

Result<std::vector<TextHit>> score_tfidf_profile(const TextSpaceState& state, const ScoringExclusions& exclusions,
                                                 TfMode tf_mode, bool normalize, std::span<const std::string> tokens,
                                                 std::optional<uint64_t> top_k,
                                                 std::optional<uint64_t> posting_budget) {
  std::vector<TextHit> none;
  if (tokens.empty()) return none;
  const CorpusStats stats = cached_corpus_stats(state, exclusions);
  if (stats.n == 0) return none;
  const float corpus_n = static_cast<float>(stats.n);

  // The query is a set: a repeated term weighs as one.
  ZORBET_ASSIGN_OR_RETURN(const std::vector<ScoredTerm> terms,
                          idf_terms(state, tokens, corpus_n, [](float, uint32_t) { return 0.0f; }));
  if (terms.empty()) return none;

  SharedF32Array norms;
  if (normalize) {
    ZORBET_ASSIGN_OR_RETURN(norms, doc_norms_tfidf(state, exclusions, tf_mode, corpus_n));
  }
  const std::vector<float>* norm = norms.get();
  return score_terms(
      state, exclusions, terms, top_k, posting_budget,
      [tf_mode](const ScoredTerm& t, uint32_t tf) { return tf_weight(tf_mode, tf) * t.idf; },
      [norm](uint32_t d, float s) -> std::optional<float> {
        // Without normalisation the raw sum is returned as is and is never rejected.
        if (norm == nullptr) return s;
        // A document whose TF-IDF norm is not positive is dropped rather than divided.
        if (!((*norm)[d] > 0)) return std::nullopt;
        return s / (*norm)[d];
      });
}

}  // namespace zorbet
