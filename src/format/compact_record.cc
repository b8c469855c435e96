/*
 * Out-of-line parts of the compact record decoder: failure reporting that keeps only the first
 * error, the bounds check before each fixed read, the marker varint and UTF-8-checked strings.
 * need() refuses every read after a failure and records an end-of-input error when bytes are
 * short.
 */
#include "format/compact_record.h"

#include "base/utf8.h"

namespace zorbet::rc {

void Decoder::fail(std::string text) {
  if (!err_) err_ = Error::from_record_codec(std::move(text));
}

void Decoder::fail_end(uint64_t needed) {
  fail("unexpected end of input: need " + std::to_string(needed) + " bytes at offset " +
       std::to_string(cur_.pos()) + ", " + std::to_string(cur_.remaining()) + " remain");
}

void Decoder::fail_variant(uint64_t idx, size_t count) {
  fail("invalid enum variant index " + std::to_string(idx) + ": expected variant index 0 <= i < " +
       std::to_string(count));
}

bool Decoder::need(uint64_t n) {
  if (failed()) return false;
  if (n > cur_.remaining()) {
    fail_end(n);
    return false;
  }
  return true;
}

uint64_t Decoder::varint(int bits) {
  uint8_t first;
  if (!take_u8(first)) return 0;
  if (first < 251) return first;
  // A first byte below 251 is the value itself. 251, 252 and 253 pick 2, 4 or 8 little-endian
  // bytes, while 254, 255 or a width above bits fail. For example, 300 arrives as 251, 0x2C, 0x01,
  // and a 32-bit field that sees 253 is refused.
  int width = first == 251 ? 16 : first == 252 ? 32 : first == 253 ? 64 : 0;
  if (width == 0 || width > bits) {
    fail("invalid varint marker " + std::to_string(first) + " for a " + std::to_string(bits) +
         "-bit integer");
    return 0;
  }
  if (width == 16) {
    uint16_t v = 0;
    if (!need(2) || !cur_.take_le16(v)) return 0;
    return v;
  }
  if (width == 32) {
    uint32_t v = 0;
    if (!need(4) || !cur_.take_le32(v)) return 0;
    return v;
  }
  uint64_t v = 0;
  if (!need(8) || !cur_.take_le64(v)) return 0;
  return v;
}

void Decoder::get_string(std::string& s) {
  uint64_t len = varint(64);
  if (failed()) return;
  // need(len) runs first, so a length past the input becomes an end-of-input error and the take
  // below always has its bytes.
  if (!need(len)) return;
  // The offset is kept before the take so that a UTF-8 error names the string's first byte.
  size_t at = cur_.pos();
  ByteSpan bytes;
  (void)cur_.take_span(static_cast<size_t>(len), bytes);
  if (!valid_utf8(bytes)) {
    fail("invalid UTF-8 in string at offset " + std::to_string(at));
    return;
  }
  s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zorbet::rc
