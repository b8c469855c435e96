// Loading the columnar ("ZBF2") frame chain into the frame table at open.
//
// Each commit that changed frames wrote one segment of the rows it changed,
// sorted by frame id, naming the segment before it; a frame's row is the one
// of the newest segment that holds it (within one segment, the later row).
// The load reads every segment of the chain once, newest first, keeping its
// bytes, then merges the segments' rows, read one at a time from the bytes,
// straight into the table's compact rows: memory at its peak is the table
// plus the chain's bytes, never a decoded copy of every row, and no row is
// sorted or looked up.
//
// Errors are those, and in the order, of reading the chain newest first and
// decoding each segment in full before the next is read: the root's, then
// the next segment's read or link, then its decode, and so on. The merge
// meets a fault of any segment as its rows come; the error reported is then
// the one that full decoding of the segments, newest first, meets first.
// An error of a segment's bytes (its decode, or a chain that mixes in the
// legacy form) names that segment and is tagged as from a verified payload;
// read and link errors come as the read and the walk give them.
//
// Reads the store by offset through the descriptor (the caller's alone for
// the call); keeps nothing between calls; the table is left unspecified on
// failure.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "file/catalog/frame_table.h"
#include "format/segment_ref.h"

namespace zorbet {

// Loads the chain whose root is `root`, its payload `root_payload` (already
// read with its segment type checked, and known to begin with the "ZBF2"
// magic), into `table`, replacing what it held.
Status load_frame_chain(int fd, const SegmentRef& root, Bytes root_payload, FrameTable& table);

}  // namespace zorbet
