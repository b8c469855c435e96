// Applying a text space's decoded segments to a fresh TextSpaceState, oldest
// segment first: the term dictionaries, then the postings, then the doc
// stats. The open walks each chain back from its head, decodes every
// segment and hands the lists here reversed; tests build the lists directly.
//
// Ids read from the file drive allocations (the slot list grows to the
// largest term id, the document columns to the largest frame id), so each
// step checks them before use, as Integrity naming the space and the id:
//   - dictionary records, oldest first, carry the ids 0, 1, 2, ... (every
//     file this system writes does), and none is u32::MAX, the value no
//     next id could follow;
//   - a postings directory's term id is below the resulting next_term_id;
//   - a doc-stats frame id is below the footer's next frame id and below
//     2^32 (document ordinals are 32-bit in the scoring arenas).
//
// Pure apart from the state it fills; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/text/text_space_state.h"
#include "format/doc_stats_segment.h"
#include "format/term_dictionary_segment.h"

namespace zorbet {

// One decoded term dictionary segment: its whole payload, which becomes an
// arena, and its records, whose offsets point into it.
struct TermDictionaryPayload {
  Bytes payload;
  std::vector<TermRecordRef> records;
};

// Appends each payload as an arena and each record as a dictionary entry,
// sets next_term_id one past the last id, then sorts the entries by bytes
// (stable). The state's dictionary must be empty.
Status apply_term_dictionaries(TextSpaceState& state, uint32_t text_space_id,
                               std::vector<TermDictionaryPayload> oldest_first);

// Makes the segments the state's postings_segments and builds the chunk
// index: none, chunk_slots for one segment (a repeated term keeps its last
// entry), or chunk_locations with summed doc_freq_by_term for several. Runs
// after the dictionary; the state must hold no postings segment yet.
Status apply_postings_segments(TextSpaceState& state, uint32_t text_space_id,
                               std::vector<LoadedPostingsSegment> oldest_first);

// Sets the document lengths of every row in order, so a frame with rows in
// several segments ends with the newest row's.
Status apply_doc_stats(TextSpaceState& state, uint32_t text_space_id,
                       std::span<const std::vector<DocStatsRow>> oldest_first, uint64_t next_frame_id);

}  // namespace zorbet
