/*
 * Wraps the kSegmentTypes lookups for callers holding a raw code or a kind: an unknown code
 * becomes a Format error, and names for messages fall back to the code in hex so that an unknown
 * code still prints.
 */
#include "format/segment_type.h"

#include <cstdio>

namespace zorbet {

namespace {

// "0x000b": lower-case hex, zero-padded to six characters with the prefix.
std::string hex_code(uint16_t code) {
  char buf[8];
  // Example: code 11 gives "0x000b"; a u16 needs at most four hex digits, so six characters and
  // the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(code));
  return buf;
}

}  // namespace

Result<SegmentType> segment_type_from_code(uint16_t code) {
  if (const SegmentTypeInfo* info = find_segment_type(code)) return info->type;
  return Error::format("unknown segment type: " + hex_code(code));
}

const char* segment_type_name(SegmentType t) {
  const SegmentTypeInfo* info = find_segment_type(segment_type_code(t));
  return info != nullptr ? info->name : "Unknown";
}

std::string segment_type_label(uint16_t code) {
  if (const SegmentTypeInfo* info = find_segment_type(code)) return info->name;
  return hex_code(code);
}

std::string segment_type_label(SegmentType t) { return segment_type_label(segment_type_code(t)); }

}  // namespace zorbet
