// Small builders for the text-index payload tests: encoder size limits
// lowered so a refusal is reached with a few bytes, and postings.
#pragma once

#include <cstdint>

#include "format/postings_segment.h"
#include "format/text_segment_limits.h"

namespace zorbet::test {

inline TextSegmentLimits counts(uint64_t max) {
  TextSegmentLimits l;
  l.count_max = max;
  return l;
}
inline TextSegmentLimits sizes(uint64_t max) {
  TextSegmentLimits l;
  l.size_max = max;
  return l;
}
inline TextSegmentLimits dense_at(uint64_t flag) {
  TextSegmentLimits l;
  l.dense_flag = flag;
  return l;
}

inline Posting post(uint64_t frame, uint32_t collection, uint32_t mask, uint32_t tf) {
  Posting p;
  p.frame_id = frame;
  p.collection_id = collection;
  p.field_mask = mask;
  p.term_freq = tf;
  return p;
}

}  // namespace zorbet::test
