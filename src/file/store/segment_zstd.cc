#include "file/store/segment_zstd.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace zorbet {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// First size of the output buffer; doubled as the stream fills it.
constexpr size_t kInitialOutput = 64 * 1024;
// Where bytes beyond the declared length go while they are counted.
constexpr size_t kOverflowScratch = 64 * 1024;

Error encode_failed(size_t code) {
  return Error::other(std::string("zstd encode failed: ") + ZSTD_getErrorName(code));
}

Error decode_failed(const char* decoder_text) {
  return Error::format(std::string("zstd decode failed: ") + decoder_text);
}

}  // namespace

Result<Bytes> zstd_encode(ByteSpan input, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Error::other("zstd encode failed: cannot allocate a compression context");
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return encode_failed(rc);
  rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.size());
  if (ZSTD_isError(rc)) return encode_failed(rc);

  Bytes out(ZSTD_compressBound(input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + ZSTD_CStreamOutSize());
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    size_t remaining = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return encode_failed(remaining);
    produced += ob.pos;
    if (remaining == 0) break;
  }
  out.resize(produced);
  return out;
}

Result<Bytes> zstd_decode_exact(ByteSpan stored, uint64_t expected_len) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return decode_failed("cannot allocate a decompression context");

  Bytes out;
  Bytes scratch;
  uint64_t total = 0;  // every decoded byte, the counted excess included
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob;
    if (total < expected_len) {
      if (out.size() == total) {
        // Grow with what the stream has actually produced, never past the
        // declared length.
        uint64_t want = std::max<uint64_t>({kInitialOutput, uint64_t{stored.size()} * 4, out.size() * 2});
        out.resize(static_cast<size_t>(std::min(want, expected_len)));
      }
      ob = {out.data() + total, out.size() - static_cast<size_t>(total), 0};
    } else {
      if (scratch.empty()) scratch.resize(kOverflowScratch);
      ob = {scratch.data(), scratch.size(), 0};
    }
    size_t hint = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) return decode_failed(ZSTD_getErrorName(hint));
    total += ob.pos;
    bool input_done = in.pos == in.size;
    if (hint == 0 && input_done) break;  // the last frame ended with the input
    // A decoder that leaves room in the output has flushed all it can; with
    // the input used up it is waiting for bytes that do not exist.
    if (input_done && ob.pos < ob.size) return decode_failed("stream ends inside a frame");
  }
  if (total != expected_len) {
    return Error::integrity("zstd decompressed length " + std::to_string(total) +
                            " does not match header.uncompressed_length " + std::to_string(expected_len));
  }
  return out;
}

}  // namespace zorbet
