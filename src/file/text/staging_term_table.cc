/*
 * Interns term bytes into an arena, with an index table of (term index, hash) slots. intern() and
 * find() share probe(), which compares a slot's stored hash before reading the term's length and
 * bytes from the arena. grow() rebuilds the slots from terms_, whose stored hashes mean no term is
 * hashed again.
 */
#include "file/text/staging_term_table.h"

#include <cstring>

#include "base/word_hash.h"

namespace zorbet {

uint32_t StagingTermTable::hash_of(std::string_view term) { return static_cast<uint32_t>(word_hash(term) >> 32); }

size_t StagingTermTable::probe(std::string_view term, uint32_t hash) const {
  for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.index == kAbsent) return at;
    if (slot.hash == hash) {
      const Term& t = terms_[slot.index];
      if (t.length == term.size() && std::memcmp(arena_.data() + t.offset, term.data(), term.size()) == 0) return at;
    }
  }
}

uint32_t StagingTermTable::find(std::string_view term) const {
  if (slots_.empty()) return kAbsent;
  return slots_[probe(term, hash_of(term))].index;
}

uint32_t StagingTermTable::intern(std::string_view term) {
  // At most half full, so probes stay short and one slot is always empty.
  if ((terms_.size() + 1) * 2 > slots_.size()) grow();
  const uint32_t hash = hash_of(term);
  Slot& slot = slots_[probe(term, hash)];
  if (slot.index != kAbsent) return slot.index;
  const uint32_t index = static_cast<uint32_t>(terms_.size());
  terms_.push_back(Term{arena_.size(), static_cast<uint32_t>(term.size()), hash});
  // Appending may reallocate the arena, which is why views from term() last only until the next
  // intern.
  arena_.append(term);
  slot = Slot{index, hash};
  return index;
}

void StagingTermTable::grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  for (uint32_t i = 0; i < terms_.size(); ++i) {
    size_t at = terms_[i].hash & mask_;
    while (slots_[at].index != kAbsent) at = (at + 1) & mask_;
    slots_[at] = Slot{i, terms_[i].hash};
  }
}

}  // namespace zorbet
