// The analysed texts staged for text indexing between a put and the next
// commit: per text space, frame id -> the frame's term counts. No term id is
// given out while a text is staged; the commit numbers the new terms.
//
// Plain values owned by the engine's staging (FileEngine::staging), changed
// only under the engine's write lock. A commit takes a space's whole index
// out and, when the commit fails before it is installed, merges it back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace zorbet {

// The analysed text of one frame.
struct PendingDoc {
  // Term -> how many times the analyzer produced it.
  std::unordered_map<std::string, uint32_t> term_counts;
  uint32_t collection_id = 0;
  // The number of tokens kept (truncated to 32 bits): the sum of the counts.
  uint32_t total_terms = 0;

  bool operator==(const PendingDoc&) const = default;
};

// The texts staged for one text space: frame id -> its document, ascending.
// Staging a frame again before a commit replaces its document.
using PendingTextIndex = std::map<uint64_t, PendingDoc>;
// Text space id -> its staged texts.
using PendingTextDocs = std::unordered_map<uint32_t, PendingTextIndex>;

}  // namespace zorbet
