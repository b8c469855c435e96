#include "file/store/segment_zstd.h"

// For ZSTD_customMem: every context allocates through zstd_allocate.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/thread_scratch.h"

namespace zorbet {

namespace {

// The tests' failing allocations: off, or the allocations still to pass
// before every one fails.
std::atomic<bool> g_failing{false};
std::atomic<int64_t> g_passes_left{0};
std::atomic<uint64_t> g_refused{0};
// Raised as the tests start failing allocations: a context kept since is
// made again, so that its allocations fail too.
std::atomic<uint64_t> g_context_generation{0};

uint64_t context_generation() { return g_context_generation.load(std::memory_order_relaxed); }

void* zstd_allocate(void* /*opaque*/, size_t size) {
  if (g_failing.load(std::memory_order_relaxed) && g_passes_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(size);
}

void zstd_release(void* /*opaque*/, void* address) { std::free(address); }

constexpr ZSTD_customMem kZstdMemory{&zstd_allocate, &zstd_release, nullptr};

ZSTD_CCtx* new_cctx() { return ZSTD_createCCtx_advanced(kZstdMemory); }
ZSTD_DCtx* new_dctx() { return ZSTD_createDCtx_advanced(kZstdMemory); }

bool out_of_memory(size_t code) { return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation; }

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

// Both names fit a string's inline buffer: making the error needs no memory.
Error encode_out_of_memory() { return Error::out_of_memory("zstd encode"); }
Error decode_out_of_memory() { return Error::out_of_memory("zstd decode"); }

Error encode_failed(size_t code) {
  if (out_of_memory(code)) return encode_out_of_memory();
  return Error::other(std::string("zstd encode failed: ") + ZSTD_getErrorName(code));
}

Error decode_failed(const char* decoder_text) {
  return Error::format(std::string("zstd decode failed: ") + decoder_text);
}

}  // namespace

// One stream of `input` into `out`, grown as needed from its current size;
// returns the bytes produced. The context is reset first.
Result<size_t> encode_stream(ZSTD_CCtx* cctx, ByteSpan input, int level, Bytes& out) {
  size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return encode_failed(rc);
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return encode_failed(rc);
  rc = ZSTD_CCtx_setPledgedSrcSize(cctx, input.size());
  if (ZSTD_isError(rc)) return encode_failed(rc);

  const size_t bound = ZSTD_compressBound(input.size());
  if (out.size() < bound) out.resize(bound);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + ZSTD_CStreamOutSize());
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return encode_failed(remaining);
    produced += ob.pos;
    if (remaining == 0) break;
  }
  return produced;
}

Result<Bytes> zstd_encode(ByteSpan input, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(new_cctx());
  if (!cctx) return encode_out_of_memory();
  Bytes out;
  ZORBET_ASSIGN_OR_RETURN(const size_t produced, encode_stream(cctx.get(), input, level, out));
  out.resize(produced);
  return out;
}

struct ZstdEncoder::Context {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  uint64_t generation = 0;
};

ZstdEncoder::ZstdEncoder() = default;
ZstdEncoder::~ZstdEncoder() = default;
ZstdEncoder::ZstdEncoder(ZstdEncoder&&) noexcept = default;
ZstdEncoder& ZstdEncoder::operator=(ZstdEncoder&&) noexcept = default;

Result<ByteSpan> ZstdEncoder::encode(ByteSpan input, int level) {
  if (!ctx_) ctx_ = std::make_unique<Context>();
  if (!ctx_->cctx || ctx_->generation != context_generation()) {
    ctx_->cctx.reset(new_cctx());
    if (!ctx_->cctx) return encode_out_of_memory();
    ctx_->generation = context_generation();
  }
  ZORBET_ASSIGN_OR_RETURN(const size_t produced, encode_stream(ctx_->cctx.get(), input, level, out_));
  return ByteSpan(out_.data(), produced);
}

namespace {

// The decompression context a thread keeps for whole decodes, so that a
// read of a small segment allocates none.
struct DecodeContext {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  uint64_t generation = 0;
};

// The stream of `stored` decoded into its first `keep` bytes (keep <=
// expected_len). With `whole` the stream is run to its end and must give
// exactly expected_len bytes; otherwise decoding stops once `keep` are out,
// and a stream that ends before that gives fewer than the header says.
Result<Bytes> decode_stream(ZSTD_DCtx* dctx, ByteSpan stored, uint64_t expected_len, uint64_t keep, bool whole) {
  Bytes out;
  Bytes scratch;
  uint64_t total = 0;  // every decoded byte, the counted excess included
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob;
    if (total < keep) {
      if (out.size() == total) {
        // Grow with what the stream has actually produced, never past the
        // declared length.
        uint64_t want = std::max<uint64_t>({kInitialOutput, uint64_t{stored.size()} * 4, out.size() * 2});
        out.resize(static_cast<size_t>(std::min(want, keep)));
      }
      ob = {out.data() + total, out.size() - static_cast<size_t>(total), 0};
    } else if (!whole) {
      break;
    } else {
      if (scratch.empty()) scratch.resize(kOverflowScratch);
      ob = {scratch.data(), scratch.size(), 0};
    }
    size_t hint = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(hint)) {
      if (out_of_memory(hint)) return decode_out_of_memory();
      return decode_failed(ZSTD_getErrorName(hint));
    }
    total += ob.pos;
    bool input_done = in.pos == in.size;
    if (hint == 0 && input_done) break;  // the last frame ended with the input
    // A decoder that leaves room in the output has flushed all it can; with
    // the input used up it is waiting for bytes that do not exist.
    if (input_done && ob.pos < ob.size) return decode_failed("stream ends inside a frame");
  }
  if (whole ? total != expected_len : total < keep) {
    return Error::integrity("zstd decompressed length " + std::to_string(total) +
                            " does not match header.uncompressed_length " + std::to_string(expected_len));
  }
  return out;
}

}  // namespace

Result<Bytes> zstd_decode_exact(ByteSpan stored, uint64_t expected_len) {
  ThreadScratch<DecodeContext> ctx;
  if (!ctx->dctx || ctx->generation != context_generation()) {
    ctx->dctx.reset(new_dctx());
    if (!ctx->dctx) return decode_out_of_memory();
    ctx->generation = context_generation();
  } else {
    ZSTD_DCtx_reset(ctx->dctx.get(), ZSTD_reset_session_only);
  }
  return decode_stream(ctx->dctx.get(), stored, expected_len, expected_len, /*whole=*/true);
}

Result<Bytes> zstd_decode_prefix(ByteSpan stored, uint64_t expected_len, uint64_t prefix_len) {
  if (prefix_len >= expected_len) return zstd_decode_exact(stored, expected_len);
  // A context of its own: stopping inside a frame makes it buffer the frame's
  // window (up to the whole stream's length), which no thread should keep.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(new_dctx());
  if (!dctx) return decode_out_of_memory();
  return decode_stream(dctx.get(), stored, expected_len, prefix_len, /*whole=*/false);
}

void fail_zstd_allocations_from(uint64_t nth) {
  g_refused.store(0, std::memory_order_relaxed);
  g_context_generation.fetch_add(1, std::memory_order_relaxed);
  g_passes_left.store(static_cast<int64_t>(nth), std::memory_order_relaxed);
  g_failing.store(true, std::memory_order_relaxed);
}

void stop_failing_zstd_allocations() { g_failing.store(false, std::memory_order_relaxed); }

uint64_t zstd_allocations_refused() { return g_refused.load(std::memory_order_relaxed); }

}  // namespace zorbet
