// Where the record of a frame stored in the legacy record form lies. The open
// reads only each legacy record's frame id and status; the rest stays on disk
// and is found again through the frame's locator. Plain values.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "format/segment_ref.h"

namespace zorbet {

struct FrameLocator {
  SegmentRef segment;   // the legacy frame segment holding the record
  uint64_t offset = 0;  // of the record body inside that segment's payload
  uint64_t length = 0;  // of the record body
  bool operator==(const FrameLocator&) const = default;
};

// Frame id -> where its record lies.
using FrameLocatorMap = std::unordered_map<uint64_t, FrameLocator>;

}  // namespace zorbet
