// The text-space states of an open store: one TextSpaceState per registered
// text space, loaded at open from the space's text index root in the footer,
// or empty when the footer has none.
//
// A root names the newest segment of three chains (term dictionaries,
// postings, doc stats); each segment names its predecessor. The load walks
// each chain back from its head, decoding every segment, then applies the
// segments oldest first (text_state_apply.h): the dictionary, then the
// postings, then the document lengths. Every commit that indexed text adds
// one segment to each chain, so the load reads one segment per such commit.
//
// With ZORBET_OPEN_PROFILE present (even empty) each of the six steps prints
// "      [text-state] <step>: <seconds>s" on standard error, the step and its
// colon padded to 26 characters; a chain without a head prints its lines
// all the same.
//
// Any read, decode or apply error fails the load, and with it the open; no
// partial state is kept. A walk refuses (Integrity) a previous root whose
// offset is not below its own segment's: every commit appends after the
// segments it names, so only a damaged or crafted file links otherwise, and
// the rule also ends any loop.
//
// The map is a plain value owned by whoever holds it (the open's loaded
// snapshot, then the engine state behind its read-write lock).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/store/toc_footer.h"
#include "file/text/text_space_state.h"
#include "format/catalog_records.h"

namespace zorbet {

// Text space id -> its text index.
using TextSpaceStates = std::unordered_map<uint32_t, TextSpaceState>;

// The text index of one text space from its footer root. `next_frame_id` is
// the footer's frame counter: every document's frame id lies below it.
Result<TextSpaceState> load_text_space_state(int fd, const TextIndexRoot& root, uint64_t next_frame_id);

// One state per text space: loaded from the first root naming it, else
// empty. Roots of text spaces not in the catalog are ignored.
Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots, uint64_t next_frame_id);

}  // namespace zorbet
