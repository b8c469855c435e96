// Little-endian byte helpers and a bounds-checked cursor over a byte span.
// On-disk integers are always little-endian and are assembled from bytes,
// never read by casting pointers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zorbet {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Grows the buffer and stores in place (a byte-array insert trips GCC 12's
// bogus -Warray-bounds at -O3).
inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void put_le16(Bytes& out, uint16_t v) {
  size_t at = out.size();
  out.resize(at + 2);
  store_le16(out.data() + at, v);
}
inline void put_le32(Bytes& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  store_le32(out.data() + at, v);
}
inline void put_le64(Bytes& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 8);
  store_le64(out.data() + at, v);
}
inline void put_bytes(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

inline ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A forward cursor that never reads past its span. Each take_* returns false
// (and consumes nothing) when fewer bytes remain than it needs; the caller
// turns that into its format's own error text.
class ByteCursor {
 public:
  explicit ByteCursor(ByteSpan data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteSpan data() const { return data_; }

  bool take_u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool take_le16(uint16_t& v) { return take_fixed(v, 2, load_le16); }
  bool take_le32(uint32_t& v) { return take_fixed(v, 4, load_le32); }
  bool take_le64(uint64_t& v) { return take_fixed(v, 8, load_le64); }
  // A borrowed view of the next n bytes; `n` is compared with what remains
  // before anything else, so a hostile length cannot overflow.
  bool take_span(size_t n, ByteSpan& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <size_t N>
  bool take_array(std::array<uint8_t, N>& out) {
    if (remaining() < N) return false;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T, class F>
  bool take_fixed(T& v, size_t n, F load) {
    if (remaining() < n) return false;
    v = load(data_.data() + pos_);
    pos_ += n;
    return true;
  }

  ByteSpan data_;
  size_t pos_ = 0;
};

// Overflow-checked unsigned arithmetic for offsets and lengths read from a
// file.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace zorbet
