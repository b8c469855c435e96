/*
 * Scores the vector search candidates of a UPQ space in two passes: a fast int8 inner product
 * against precomputed rows, then an exact cosine rerank through the codec. Both split the
 * candidate list with for_each_range, and each candidate's distance is written only by the job
 * that owns it.
 */
#include "file/vector/upq_search.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "codec/upq/upq_int8.h"
#include "file/vector/vector_scoring.h"

namespace zorbet {

void upq_i8_score(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                  std::span<ScoredCandidate> candidates, bool parallel) {
  const size_t n = std::min(dim, query.size());
  for_each_range(candidates.size(), parallel, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t p = candidates[i].position;
      const int32_t dot = upq_int8_dot(query.data(), rows + p * dim, n);
      // A larger dot gives a smaller distance; for example, a dot of 200 with a scale of 0.005
      // gives -1.0.
      candidates[i].distance = -static_cast<float>(dot) * scales[p];
    }
  });
}

Status upq_exact_rerank(const UpqCodec& codec, const UpqPreparedQuery& query, std::span<ScoredCandidate> candidates,
                        bool parallel) {
  // The failing candidate nearest the front wins, whatever job found it.
  std::mutex mu;
  size_t first_failed = candidates.size();
  std::optional<Error> first_error;
  // Lowered to the failing index, so every job stops before positions past it; candidates past a
  // failure may keep their earlier distances.
  std::atomic<size_t> stop_after{candidates.size()};
  for_each_range(candidates.size(), parallel, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && i < stop_after.load(std::memory_order_relaxed); ++i) {
      Result<float> d = codec.cosine_distance(candidates[i].record, query);
      if (d.ok()) {
        candidates[i].distance = *d;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (i < first_failed) {
        first_failed = i;
        first_error = std::move(d).error();
        stop_after.store(i, std::memory_order_relaxed);
      }
      // The rest of this job's range lies past i, so it cannot hold an earlier failure.
      return;
    }
  });
  if (first_error) return *first_error;
  return ok_status();
}

}  // namespace zorbet
