// The request and the result row of one vector search (vector_search.h).
//
// Plain values: a VectorQuery is built by the caller and passed by value, a
// VectorHit is a copy of what the committed state said about one vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace zorbet {

// How the sketch paths rank their candidates. Fast: by the compressed-domain
// distance alone. Accurate: three times as many candidates through that
// first ranking, then re-scored more exactly.
enum class Rerank : uint8_t { Fast = 0, Accurate = 1 };

struct VectorQuery {
  uint32_t embedding_space_id = 0;
  // Its length must be the space's dimension; every value finite.
  std::vector<float> query;
  // Hits wanted.
  size_t k = 0;
  // Sign-sketch candidates a sketch path keeps; absent: max(4k, 2048),
  // bounded by the live vectors of the file (sketch_budget).
  std::optional<uint64_t> candidate_budget;
  // Present: only vectors whose frame lies in one of these collections; an
  // empty set admits nothing.
  std::optional<std::set<uint32_t>> collections;
  Rerank rerank = Rerank::Fast;
};

// One hit. Smaller distances are nearer; the scale depends on the path and
// the rerank mode that produced it.
struct VectorHit {
  uint64_t vector_id = 0;
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  float distance = 0;

  bool operator==(const VectorHit&) const = default;
};

}  // namespace zorbet
