// Text indexing at commit: the documents staged for one text space become
// the three text-index payloads (the new terms' dictionary, the postings of
// every term of the documents, one stats row per document) and a delta that
// brings the space's in-memory state level with them.
//
// The split matters for failures: index_commit_texts only reads the state,
// so a commit that fails after it (a write, a sync, the footer) leaves the
// state as the last committed generation describes it, and the next commit
// numbers the same new terms again. The commit applies the delta only when
// it installs the generation whose footer names the segments
// (apply_text_index_delta).
//
// Term ids are given out consecutively from the state's next_term_id, at
// commit only, in term byte order within a commit.
//
// Pure; the caller holds the engine's write lock, so nothing changes the
// state or the staged documents meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/store/toc_footer.h"
#include "file/text/pending_text.h"
#include "file/text/text_space_state.h"
#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/segment_ref.h"
#include "format/text_segment_limits.h"

namespace zorbet {

// The sub-phases of index_commit_texts, as indexes into TextIndexPhases.
enum TextPhase : int {
  kTextTermUnion = 0,  // the distinct terms in use, finding the new ones
  kTextTermIds = 1,    // numbering the new terms
  kTextRows = 2,       // stats rows and term-document pairs, with their sort
  kTextPostings = 3,   // posting lists, dictionary entries, the delta
  kTextReserved = 4,   // never added to
  kTextEncode = 5,     // encoding the three payloads
};

// How long each sub-phase took, summed over the text spaces of one commit.
// Instrumentation only; the commit report embeds it.
struct TextIndexPhases {
  using Duration = std::chrono::nanoseconds;
  Duration at[6]{};

  Duration& operator[](TextPhase phase) { return at[phase]; }
  const Duration& operator[](TextPhase phase) const { return at[phase]; }
};

// The heads of one text space's chains before this commit: each new segment
// names its previous head inside its payload.
struct TextIndexHeads {
  std::optional<SegmentRef> term_dictionary;
  std::optional<SegmentRef> postings;
  std::optional<SegmentRef> doc_stats;
};

struct TextIndexPayload {
  Bytes bytes;
  uint32_t item_count = 0;
};

// What one commit adds to a text space's state.
struct TextIndexDelta {
  uint32_t text_space_id = 0;
  // The new terms with their ids, ascending by id.
  std::vector<std::pair<std::string, uint32_t>> new_terms;
  uint32_t next_term_id = 0;
  // One list per term of the documents, ascending by term id; each list
  // ascending by frame id, its doc_freq the posting count.
  std::vector<PostingList> postings;
  // One row per document, ascending by frame id.
  std::vector<DocStatsRow> rows;
};

// The payloads, appended by the commit in this order, and the delta.
struct TextIndexBuild {
  uint32_t text_space_id = 0;
  TextIndexPayload term_dictionary;
  TextIndexPayload postings;
  TextIndexPayload doc_stats;
  TextIndexDelta delta;
};

// Builds the payloads and the delta of `docs` (not empty) against `state`,
// changing neither. Adds its sub-phase times to `phases`. Refusals: Format
// "text-space term_id space exhausted" when a new term finds next_term_id at
// u32::MAX; the encoders' limits (`limits`, the defaults outside tests).
Result<TextIndexBuild> index_commit_texts(uint32_t text_space_id, const PendingTextIndex& docs,
                                          const TextSpaceState& state, const TextIndexHeads& previous,
                                          TextIndexPhases& phases, const TextSegmentLimits& limits = {});

// Brings `state` level with a committed delta: the new terms and
// next_term_id, each list's posting count added to the term's document
// frequency, the postings merged into the live lists by frame id (a frame
// already listed has its posting replaced), and the rows' document lengths
// (which empties the caches). A row past the 32-bit ordinal range is a bug
// (staging refuses such frames).
Status apply_text_index_delta(TextSpaceState& state, TextIndexDelta delta);

// The root of `text_space_id` in `roots`, appended with no heads when
// missing.
TextIndexRoot& text_index_root_mut(std::vector<TextIndexRoot>& roots, uint32_t text_space_id);

}  // namespace zorbet
