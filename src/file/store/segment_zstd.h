// zstd for segment payloads: one stream, no dictionary.
//
// Decoding never trusts the declared length for memory: the output grows with
// what the stream actually produces and never past the declared length, so a
// header that claims a huge payload costs nothing until the stream backs the
// claim with real bytes.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

// Level the file engine writes Payload segments with.
inline constexpr int kPayloadZstdLevel = 3;

// Compresses `input` as one zstd stream at `level`.
Result<Bytes> zstd_encode(ByteSpan input, int level);

// Decodes `stored` (one or more concatenated zstd frames) and requires exactly
// `expected_len` bytes out. The decoder refusing the bytes, or the stream
// ending inside a frame, is Format; any other decoded length is Integrity.
// When the stream runs past `expected_len` the excess is decoded into a small
// scratch buffer only to count it, never kept.
Result<Bytes> zstd_decode_exact(ByteSpan stored, uint64_t expected_len);

}  // namespace zorbet
