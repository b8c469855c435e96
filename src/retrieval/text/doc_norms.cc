/*
 * Computes per-ordinal document norms in one pass over every term's postings, and serves them
 * through the text space state's caches. Both compute functions share norms_over_postings and
 * differ only in the idf callback: a constant 1 for count norms, the term's TF-IDF idf for TF-IDF
 * norms. The cached entry points look up under the cache lock, compute with the lock released on a
 * miss, then store the result. Count norms keep one array keyed by slot count, and TF-IDF norms a
 * short most-recently-used list. A thread-local test flag sends both entry points to an uncached
 * recomputation that uses the query's exclusions.
 */
#include "retrieval/text/doc_norms.h"

#include <bit>
#include <memory>
#include <optional>

namespace zorbet {

namespace {

// Thread-local, so a RecomputeNormsForTest alive on one thread leaves caching on every other
// thread unchanged.
thread_local bool recompute_for_test = false;

// Sums (idf × w(tf))² per ordinal over every posting, then takes the
// roots. idf_of(term) gives the term's idf, or nothing to skip the term.
// Count norms pass Raw and idf 1, which leaves every tf exact.
template <class IdfOf>
Result<std::vector<float>> norms_over_postings(const TextSpaceState& state, const ExcludedSet* excluded, TfMode tf_mode,
                                               IdfOf&& idf_of) {
  const size_t n = state.slot_count();
  std::vector<float> sums(n, 0.0f);
  // With a null or empty set, the per-posting contains() test is never made.
  const bool check = excluded != nullptr && !excluded->empty();
  std::unique_ptr<TermPostingsIter> walk = state.term_postings_iter();
  for (;;) {
    ZORBET_ASSIGN_OR_RETURN(std::optional<TermPostingsIter::Item> item, walk->next());
    if (!item) break;
    ZORBET_ASSIGN_OR_RETURN(const std::optional<float> idf, idf_of(item->first));
    // A skipped term adds nothing to any document; the TF-IDF callback skips terms with df 0,
    // whose idf would divide by zero.
    if (!idf) continue;
    const PostingList& list = item->second;
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t d = list.ordinals[i];
      if (check && excluded->contains(d)) continue;
      // An ordinal at or past the slot count has no slot in sums, so its postings are dropped
      // rather than indexed out of range.
      if (d >= n) continue;
      // Example with count norms (Raw, idf 1): a document holding one term with tf 3 and another
      // with tf 4 sums 9 + 16 = 25, and its norm is 5.
      const float x = *idf * tf_weight(tf_mode, list.term_freqs[i]);
      sums[d] += x * x;
    }
  }
  // The roots are taken only after every term has been summed; an ordinal without postings keeps
  // 0.
  for (float& s : sums) s = std::sqrt(s);
  return sums;
}

}  // namespace

// Saving the previous value lets nested hooks restore the outer setting on destruction instead of
// clearing it.
RecomputeNormsForTest::RecomputeNormsForTest() : previous_(recompute_for_test) { recompute_for_test = true; }
RecomputeNormsForTest::~RecomputeNormsForTest() { recompute_for_test = previous_; }

Result<std::vector<float>> compute_doc_norms_count(const TextSpaceState& state, const ExcludedSet* excluded) {
  return norms_over_postings(state, excluded, TfMode::Raw,
                             [](uint32_t) -> Result<std::optional<float>> { return std::optional<float>(1.0f); });
}

Result<std::vector<float>> compute_doc_norms_tfidf(const TextSpaceState& state, const ExcludedSet* excluded,
                                                   TfMode tf_mode, float corpus_n) {
  return norms_over_postings(state, excluded, tf_mode, [&](uint32_t term) -> Result<std::optional<float>> {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t df, state.doc_freq(term));
    if (df == 0) return std::optional<float>();
    return std::optional<float>(tfidf_idf(corpus_n, df));
  });
}

Result<SharedF32Array> doc_norms_count(const TextSpaceState& state, const ScoringExclusions& exclusions) {
  // The test path passes the query's exclusions, so excluded ordinals get 0, and it stores nothing
  // in the caches.
  if (recompute_for_test) {
    ZORBET_ASSIGN_OR_RETURN(std::vector<float> fresh, compute_doc_norms_count(state, exclusions.lookup()));
    return std::make_shared<const std::vector<float>>(std::move(fresh));
  }
  const uint64_t n = state.slot_count();
  SharedF32Array hit = state.with_caches([&](TextSpaceCaches& c) -> SharedF32Array {
    // An array built for another slot count counts as a miss and is overwritten by the store
    // below.
    if (c.count_norms && c.count_norms->slot_count == n) return c.count_norms->norms;
    return nullptr;
  });
  if (hit) return hit;
  // Computed without exclusions, so that the array can serve every query with this slot count.
  ZORBET_ASSIGN_OR_RETURN(std::vector<float> fresh, compute_doc_norms_count(state, nullptr));
  SharedF32Array shared = std::make_shared<const std::vector<float>>(std::move(fresh));
  state.with_caches([&](TextSpaceCaches& c) { c.count_norms = CountNorms{shared, n}; });
  return shared;
}

Result<SharedF32Array> doc_norms_tfidf(const TextSpaceState& state, const ScoringExclusions& exclusions, TfMode tf_mode,
                                       float corpus_n) {
  if (recompute_for_test) {
    ZORBET_ASSIGN_OR_RETURN(std::vector<float> fresh,
                            compute_doc_norms_tfidf(state, exclusions.lookup(), tf_mode, corpus_n));
    return std::make_shared<const std::vector<float>>(std::move(fresh));
  }
  const uint64_t n = state.slot_count();
  // The key compares N's bit pattern: 0.0 and −0.0 are different keys, and a NaN matches an
  // identical NaN, where float == would not.
  const uint32_t n_bits = std::bit_cast<uint32_t>(corpus_n);
  auto matches = [&](const TfidfNormsEntry& e) {
    return e.tf_mode == tf_mode && std::bit_cast<uint32_t>(e.corpus_n) == n_bits && e.slot_count == n;
  };
  // Most recently used first: a hit moves to the front.
  SharedF32Array hit = state.with_caches([&](TextSpaceCaches& c) -> SharedF32Array {
    for (size_t i = 0; i < c.tfidf_norms.size(); ++i) {
      if (!matches(c.tfidf_norms[i])) continue;
      // Copied before the erase, which would invalidate a reference into the vector.
      TfidfNormsEntry found = c.tfidf_norms[i];
      c.tfidf_norms.erase(c.tfidf_norms.begin() + static_cast<ptrdiff_t>(i));
      c.tfidf_norms.insert(c.tfidf_norms.begin(), found);
      return found.norms;
    }
    return nullptr;
  });
  if (hit) return hit;
  ZORBET_ASSIGN_OR_RETURN(std::vector<float> fresh, compute_doc_norms_tfidf(state, nullptr, tf_mode, corpus_n));
  SharedF32Array shared = std::make_shared<const std::vector<float>>(std::move(fresh));
  state.with_caches([&](TextSpaceCaches& c) {
    // A concurrent query may have stored the same key meanwhile: keep one.
    std::erase_if(c.tfidf_norms, matches);
    c.tfidf_norms.insert(c.tfidf_norms.begin(), TfidfNormsEntry{shared, n, corpus_n, tf_mode});
    // The entry at the back is the least recently used, so with kTfidfNormsKept = 4, storing a
    // fifth key drops it.
    if (c.tfidf_norms.size() > kTfidfNormsKept) c.tfidf_norms.resize(kTfidfNormsKept);
  });
  return shared;
}

}  // namespace zorbet
