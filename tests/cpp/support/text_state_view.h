// What a reader of a TextSpaceState can observe, as one comparable value:
// every term with its id, document frequency and merged postings, the next
// term id and both document columns. Two states that hold the same index
// through different structures (live lists after commits, or chunks of the
// segments a fresh load read) give equal views.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/text/text_space_state.h"
#include "format/postings_segment.h"

namespace zorbet::test {

struct TermView {
  uint32_t id = 0;
  uint32_t doc_freq = 0;
  std::vector<uint64_t> ordinals;
  std::vector<uint32_t> term_freqs;
  std::vector<uint32_t> collection_ids;
  std::vector<uint32_t> field_masks;
  bool operator==(const TermView&) const = default;
};

struct TextStateView {
  std::map<std::string, TermView> terms;
  uint32_t next_term_id = 0;
  std::vector<uint32_t> total_terms;
  std::vector<uint32_t> unique_terms;
  bool operator==(const TextStateView&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TextStateView& v) {
  os << "{next_term_id " << v.next_term_id << ", " << v.terms.size() << " terms:";
  for (const auto& [term, t] : v.terms) {
    os << " " << term << "#" << t.id << " df " << t.doc_freq << " [";
    for (size_t i = 0; i < t.ordinals.size(); ++i) os << (i ? " " : "") << t.ordinals[i] << ":" << t.term_freqs[i];
    os << "]";
  }
  os << ", totals";
  for (uint32_t t : v.total_terms) os << " " << t;
  os << ", uniques";
  for (uint32_t u : v.unique_terms) os << " " << u;
  return os << "}";
}

inline TextStateView view_of(const TextSpaceState& state) {
  TextStateView v;
  v.next_term_id = state.next_term_id;
  v.total_terms = state.total_terms;
  v.unique_terms = state.unique_terms;
  std::map<std::string, uint32_t> ids;
  for (const DictionaryEntry& e : state.dictionary) {
    const Bytes& arena = state.term_arenas.at(e.arena);
    ids[std::string(reinterpret_cast<const char*>(arena.data()) + e.offset, e.length)] = e.term_id;
  }
  for (const auto& [term, id] : state.new_terms) ids[term] = id;
  for (const auto& [term, id] : ids) {
    TermView t;
    t.id = id;
    EXPECT_EQ(state.lookup_term_id(term), id) << term;
    Result<uint32_t> df = state.doc_freq(id);
    EXPECT_TRUE(df.ok()) << df.error().to_string();
    if (df.ok()) t.doc_freq = *df;
    Result<std::optional<PostingList>> list = state.load_postings(id);
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    if (list.ok() && *list) {
      t.ordinals = (*list)->ordinals;
      t.term_freqs = (*list)->term_freqs;
      t.collection_ids = (*list)->collection_ids;
      t.field_masks = (*list)->field_masks;
    }
    v.terms[term] = std::move(t);
  }
  return v;
}

}  // namespace zorbet::test
