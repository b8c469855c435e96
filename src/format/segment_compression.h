// SegmentCompression: how a segment's payload is stored, as its header and
// its segment-registry row name it (a u16 on the wire).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "format/compact_record.h"

namespace zorbet {

// The u16 compression code. Lz4 decodes as a header but no payload read
// accepts it.
enum class SegmentCompression : uint16_t { None = 0, Zstd = 1, Lz4 = 2 };

const char* segment_compression_name(SegmentCompression c);
// Unsupported for Lz4; success for None and Zstd.
Status check_decodable(SegmentCompression c);

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::SegmentCompression, 3);
