// Document norms for the cosine and TF-IDF scorers: per ordinal, the
// Euclidean length of the document's vector over every posting of the
// space, 0 for an ordinal without postings. Count norms weigh a term by its
// frequency tf; TF-IDF norms by idf × w(tf), with idf = ln((N / df) + 1)
// and w the TfMode's weight. All sums are f32, term by term in the order of
// term_postings_iter, so one array is bit-for-bit reproducible.
//
// The cached arrays are always computed without exclusions. Excluding a
// document only zeroes its own entry and the scorers never read an excluded
// entry, so a cached array serves every query of its key, tombstones or
// not. Keys: count norms the slot count n (one array); TF-IDF norms the
// TfMode, N's f32 bit pattern and n. N moves with every delete between
// commits, so only the kTfidfNormsKept most recently used TF-IDF arrays are
// kept.
//
// The caches live in the text space state under its cache lock, which is
// never held while an array is computed: two queries may compute one key at
// once and the later store wins. Arrays are immutable and shared; a query
// keeps its array after invalidation (every commit that indexes the space).
// Runs under the engine read lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "file/text/excluded_set.h"
#include "file/text/text_space_state.h"
#include "format/profile_records.h"

namespace zorbet {

inline constexpr size_t kTfidfNormsKept = 4;

// A document's weight for a term of frequency tf: tf (Raw) or 1 + ln tf
// (Log), 0 for tf 0; in f32.
inline float tf_weight(TfMode mode, uint32_t tf) {
  if (tf == 0) return 0.0f;
  const float f = static_cast<float>(tf);
  return mode == TfMode::Log ? 1.0f + std::log(f) : f;
}

// ln((N / df) + 1) in f32, the division first. REQUIRES: df > 0.
inline float tfidf_idf(float corpus_n, uint32_t df) { return std::log(corpus_n / static_cast<float>(df) + 1.0f); }

// Fresh arrays of n = the slot count entries; postings of `excluded`
// ordinals (null: none) and ordinals >= n are skipped.
Result<std::vector<float>> compute_doc_norms_count(const TextSpaceState& state, const ExcludedSet* excluded);
Result<std::vector<float>> compute_doc_norms_tfidf(const TextSpaceState& state, const ExcludedSet* excluded,
                                                   TfMode tf_mode, float corpus_n);

// The cached arrays (computed without exclusions on a miss).
Result<SharedF32Array> doc_norms_count(const TextSpaceState& state, const ScoringExclusions& exclusions);
Result<SharedF32Array> doc_norms_tfidf(const TextSpaceState& state, const ScoringExclusions& exclusions, TfMode tf_mode,
                                       float corpus_n);

// Test hook: while one lives on a thread, doc_norms_* on that thread compute
// fresh arrays with the query's exclusions and cache nothing, so a test can
// compare the cached path with the recomputation it replaces.
class RecomputeNormsForTest {
 public:
  RecomputeNormsForTest();
  ~RecomputeNormsForTest();
  RecomputeNormsForTest(const RecomputeNormsForTest&) = delete;
  RecomputeNormsForTest& operator=(const RecomputeNormsForTest&) = delete;

 private:
  bool previous_;
};

}  // namespace zorbet
