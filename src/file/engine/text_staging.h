// Text indexing at put: a frame's payload is analysed with its text space's
// analyzer and staged, as term counts, in the engine's pending texts
// (staging_state.h) for the next commit to index. No term id is given out
// and nothing is written here.
//
// Locking: the caller holds the engine's write lock.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "file/engine/file_engine.h"

namespace zorbet {

// Stages the text of `frame_id` for `text_space_id`, replacing what was
// staged for that frame before. Refusals, in order, each staging nothing:
// check_mutable; the registry load's error; Format "index_frame_text:
// unknown frame_id {}", "index_frame_text: frame {} is not Active",
// "index_frame_text: frame {} is past the 32-bit document range" (document
// ordinals are 32-bit in the scoring arenas), "index_frame_text: unknown
// text_space_id {}"; the payload read's error; Format "index_frame_text:
// frame {} payload is not UTF-8 (invalid utf-8 sequence of {n} bytes from
// index {i})", n the length of the maximal invalid subpart, or "(incomplete
// utf-8 byte sequence from index {i})" when the payload ends inside a
// sequence. With ingest profiling on, adds its phase times and token counts
// to the engine's counters.
Status index_frame_text(FileEngine& engine, uint64_t frame_id, uint32_t text_space_id) REQUIRES(engine.engine_lock);

}  // namespace zorbet
