// Builds TextSpaceStates for tests the way the open does, without a file:
// each segment is encoded, decoded and applied oldest first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "file/text/text_space_state.h"
#include "file/text/text_state_apply.h"
#include "format/postings_segment.h"
#include "format/term_dictionary_segment.h"

namespace zorbet::test {

// A term dictionary segment of (id, term) records, encoded and decoded.
inline TermDictionaryPayload dictionary_segment(const std::vector<std::pair<uint32_t, std::string>>& terms) {
  std::vector<TermDictionaryEntry> entries;
  for (const auto& [id, term] : terms) entries.push_back({id, term, 1, 1});
  Bytes payload = encode_term_dictionary_segment(1, std::nullopt, entries).value();
  std::vector<TermRecordRef> records = decode_term_dictionary_segment(payload).value().records;
  return {std::move(payload), std::move(records)};
}

// A postings segment of the given terms, encoded and decoded.
inline LoadedPostingsSegment postings_segment(const std::vector<TermPostings>& terms) {
  Bytes payload = encode_postings_segment(1, std::nullopt, terms).value();
  DecodedPostingsSegment d = decode_postings_segment(payload).value();
  return {d.text_space_id, std::move(d.directory), std::move(d.blob)};
}

// Postings of frames `frames`, each with term frequency `tf`, collection 1
// and field mask 1.
inline TermPostings term_postings(uint32_t term, const std::vector<uint64_t>& frames, uint32_t tf = 1) {
  TermPostings t;
  t.term_id = term;
  for (uint64_t f : frames) {
    Posting p;
    p.frame_id = f;
    p.collection_id = 1;
    p.field_mask = 1;
    p.term_freq = tf;
    t.postings.push_back(p);
  }
  return t;
}

// The list a live commit appends: columns of the given frames and tfs.
inline PostingList live_list(uint32_t term, const std::vector<uint64_t>& frames, uint32_t tf = 1) {
  PostingList l;
  l.term_id = term;
  l.doc_freq = static_cast<uint32_t>(frames.size());
  l.ordinals = frames;
  l.term_freqs.assign(frames.size(), tf);
  l.collection_ids.assign(frames.size(), 1);
  l.field_masks.assign(frames.size(), 1);
  return l;
}

}  // namespace zorbet::test
