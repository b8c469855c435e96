// What the three text-index payloads (term dictionary, postings, doc stats)
// share: the previous-root block, and the size limits their encoders check.
//
// Every count, length and offset these payloads store is a u32, and a list
// length also gives up its top bit to the dense-chunk flag. The encoders take
// the limits as a value so a test can reach each refusal with a few bytes
// instead of gigabytes; production code always passes the defaults.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "format/columnar_cursor.h"
#include "format/segment_ref.h"

namespace zorbet {

struct TextSegmentLimits {
  // The largest count (records, postings, rows, fields, runs, run lengths,
  // directory entries) a u32 field holds.
  uint64_t count_max = 0xFFFFFFFFull;
  // The largest byte length or offset a u32 field holds.
  uint64_t size_max = 0xFFFFFFFFull;
  // A posting list length at or above this collides with the dense flag.
  uint64_t dense_flag = 0x80000000ull;
};

namespace text_segment {

// The block that names the previous segment of the same chain: a presence
// byte, then (when 1) the reference as fixed-width fields, 57 bytes in all.
inline void put_previous_root(Bytes& out, const std::optional<SegmentRef>& previous_root) {
  put_u8(out, previous_root ? 1 : 0);
  if (previous_root) columnar::put_raw_segment_ref(out, *previous_root);
}

inline constexpr size_t kPreviousRootRefLen = 56;

}  // namespace text_segment
}  // namespace zorbet
