// zstd for segment payloads: one stream, no dictionary.
//
// Decoding never trusts the declared length for memory: the output grows with
// what the stream actually produces and never past the declared length, so a
// header that claims a huge payload costs nothing until the stream backs the
// claim with real bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

// Level the file engine writes Payload segments with.
inline constexpr int kPayloadZstdLevel = 3;

// Compresses `input` as one zstd stream at `level`.
Result<Bytes> zstd_encode(ByteSpan input, int level);

// zstd_encode for a caller that compresses again and again: it keeps its
// compression context and output buffer between calls, so a call allocates
// (and the kernel zero-fills) nothing once the buffer has grown to the
// largest input's bound. The bytes are those zstd_encode gives. Not
// thread-safe: one owner, or a lock around every call.
class ZstdEncoder {
 public:
  ZstdEncoder();
  ~ZstdEncoder();
  ZstdEncoder(ZstdEncoder&&) noexcept;
  ZstdEncoder& operator=(ZstdEncoder&&) noexcept;
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  // The stream, borrowed from the encoder until its next call.
  Result<ByteSpan> encode(ByteSpan input, int level);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  Bytes out_;
};

// Decodes `stored` (one or more concatenated zstd frames) and requires exactly
// `expected_len` bytes out. The decoder refusing the bytes, or the stream
// ending inside a frame, is Format; any other decoded length is Integrity.
// When the stream runs past `expected_len` the excess is decoded into a small
// scratch buffer only to count it, never kept.
// Each thread keeps its decompression context between calls.
Result<Bytes> zstd_decode_exact(ByteSpan stored, uint64_t expected_len);

// The first `prefix_len` bytes of what `stored` decodes to, decoding no
// further (the whole stream, as zstd_decode_exact, when prefix_len is
// expected_len or more). A stream that ends before `prefix_len` bytes is
// Integrity, as a short one is for zstd_decode_exact; bytes past the prefix
// are not looked at.
Result<Bytes> zstd_decode_prefix(ByteSpan stored, uint64_t expected_len, uint64_t prefix_len);

// Memory that zstd cannot get for a context or a stream is OutOfMemory
// ("zstd encode", "zstd decode"), never a refusal of the bytes. Our own
// buffers throw std::bad_alloc, as any allocation does.

// Tests only: every allocation zstd makes from the `nth` one on (0: the
// next) fails until stop_failing_zstd_allocations; a context kept by an
// encoder or a thread is made again at its next use, so its allocations fail
// too.
// Process-wide: no test that runs beside another may use it.
void fail_zstd_allocations_from(uint64_t nth);
void stop_failing_zstd_allocations();
// The allocations refused since fail_zstd_allocations_from.
uint64_t zstd_allocations_refused();

}  // namespace zorbet
