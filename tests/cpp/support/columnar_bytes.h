// Byte builders for hand-made columnar payloads in tests: every piece is
// spelled out so a test shows the exact bytes it feeds a decoder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"

namespace zorbet::test {

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u8(uint8_t v) { return Bytes{v}; }
inline Bytes le16(uint16_t v) {
  Bytes b;
  put_le16(b, v);
  return b;
}
inline Bytes le32(uint32_t v) {
  Bytes b;
  put_le32(b, v);
  return b;
}
inline Bytes le64(uint64_t v) {
  Bytes b;
  put_le64(b, v);
  return b;
}
inline Bytes varint(uint64_t v) {
  Bytes b;
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
  return b;
}
inline Bytes zz(int64_t v) { return varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes blob(const Bytes& content) { return cat({le32(static_cast<uint32_t>(content.size())), content}); }
inline Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// The fixed-width previous-root block body: id, offset, length, checksum.
inline Bytes segment_ref_fixed(const SegmentRef& r) {
  return cat({le64(r.segment_id), le64(r.offset), le64(r.length), Bytes(r.checksum.begin(), r.checksum.end())});
}

inline SegmentRef sample_ref(uint64_t id) {
  SegmentRef r;
  r.segment_id = id;
  r.offset = 4096 + id * 100;
  r.length = 76 + id;
  for (size_t i = 0; i < r.checksum.size(); ++i) r.checksum[i] = static_cast<uint8_t>(id + i);
  return r;
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

}  // namespace zorbet::test
