// StagingTermTable: the distinct terms of one text space's staged texts,
// each stored once and numbered densely from 0 in the order first seen (its
// staging index). Staged documents refer to terms by that index, so a term
// repeated across documents costs one probe and no allocation, and the
// commit finds the distinct terms without collecting them.
//
// Term bytes live back to back in one arena; a compact open-addressing
// table (power-of-two, linear probing) maps a term to its index, each slot
// keeping a 32-bit hash beside the index so that most misses never touch
// the arena. Terms are never removed: a term whose documents were replaced
// stays until the table is dropped with its staged texts.
//
// A plain value owned by its PendingTextIndex; no locking of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorbet {

class StagingTermTable {
 public:
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

  // The number of terms, which is one past the largest index.
  uint32_t size() const { return static_cast<uint32_t>(terms_.size()); }
  bool empty() const { return terms_.empty(); }

  // The index of `term`, adding it when it is new.
  uint32_t intern(std::string_view term);
  // The index of `term`, or kAbsent.
  uint32_t find(std::string_view term) const;
  // The bytes of the term numbered `index` (< size()); valid until the next
  // intern.
  std::string_view term(uint32_t index) const {
    const Term& t = terms_[index];
    return std::string_view(arena_.data() + t.offset, t.length);
  }

  // Term bytes in the arena, for sizing.
  size_t arena_bytes() const { return arena_.size(); }

 private:
  struct Term {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t hash = 0;
  };
  struct Slot {
    uint32_t index = kAbsent;
    uint32_t hash = 0;
  };

  static uint32_t hash_of(std::string_view term);
  // The slot holding `term`, or the empty slot where it would go.
  size_t probe(std::string_view term, uint32_t hash) const;
  void grow();

  std::string arena_;
  std::vector<Term> terms_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace zorbet
