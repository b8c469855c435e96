/*
 * Turns compression codes into printable names and refuses LZ4, which this build cannot decode.
 */
#include "format/segment_compression.h"

namespace zorbet {

const char* segment_compression_name(SegmentCompression c) {
  switch (c) {
    case SegmentCompression::None: return "None";
    case SegmentCompression::Zstd: return "Zstd";
    case SegmentCompression::Lz4: return "Lz4";
  }
  // Reached only by a value outside the three enumerators, which a cast from a raw u16 can give.
  return "Unknown";
}

Status check_decodable(SegmentCompression c) {
  if (c == SegmentCompression::Lz4) {
    return Error::unsupported(
        "segment is LZ4-compressed; this build only decodes zstd (wire code 2 is reserved but "
        "unimplemented)");
  }
  return ok_status();
}

}  // namespace zorbet
