// The set-overlap text scorers: the distinct query terms the dictionary
// holds (Q) against each document's distinct terms (|D| = its unique_terms,
// 0 beyond the column), with i the number of query terms the document
// holds:
//   Dice          (i + i) / (|Q| + |D|)
//   Overlap       i / min(|Q|, |D|)
//   Containment   i / |Q|
//   JaccardExact  i / ((|D| + |Q|) − i)
// in f32; a zero denominator scores 0, and zero scores are not returned.
// A repeated query term counts once; a posting budget does not apply.
//
// The intersection counts live in the thread's query arena (epoch-stamped,
// never cleared), so a call costs the postings of its terms, not the
// document count. Postings come from the state's shared ordinal cache and
// tombstones from the shared excluded set. Runs under the engine read lock;
// the only errors are broken invariants.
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

enum class SetOverlap : uint8_t { Dice, Overlap, Containment, JaccardExact };

// Hits by score descending, ties by ordinal ascending; all of them when
// top_k is absent.
Result<std::vector<TextHit>> score_set_overlap(SetOverlap measure, const TextSpaceState& state,
                                               const ScoringExclusions& exclusions, std::span<const std::string> tokens,
                                               std::optional<uint64_t> top_k);

// One measure's score from i, |Q| and |D|.
float set_overlap_score(SetOverlap measure, uint32_t i, uint32_t query_terms, uint32_t doc_terms);

}  // namespace zorbet
