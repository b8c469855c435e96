// Selecting the best scored documents of an arena pass: by score
// descending, ties by ordinal ascending. `top_k` is for scores that are
// never negative and drops scores <= 0 once it bounds a heap; `top_k_f32`
// takes either sign and drops only exact zeros, ranking scores that do not
// compare as equal. With a limit below the touched count both keep a heap of
// at most k whose root is the worst hit held. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorbet {

struct TextHit {
  uint64_t ordinal = 0;
  float score = 0;
  bool operator==(const TextHit&) const = default;
};

// REQUIRES: every touched ordinal is inside `scores`.
std::vector<TextHit> top_k(std::span<const uint32_t> touched, std::span<const float> scores,
                           std::optional<uint64_t> limit);
std::vector<TextHit> top_k_f32(std::span<const uint32_t> touched, std::span<const float> scores,
                               std::optional<uint64_t> limit);

// Sorts hits by score descending (unordered scores as equal), ties by
// ordinal ascending.
void sort_hits(std::vector<TextHit>& hits);

}  // namespace zorbet
