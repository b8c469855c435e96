// Packing of fixed-width codes into a little-endian bit stream: code i
// occupies stream bits i*w .. i*w + w - 1, least significant bit first, and
// stream bit k is bit (k mod 8) of byte k / 8. Bytes the codes do not reach
// are left as they are (records start zeroed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorbet::qam {

// Writes `count` codes of `width` bits (1..8) into `area`, which holds at
// least ceil(count * width / 8) zeroed bytes.
void pack_codes(const uint32_t* codes, size_t count, unsigned width, uint8_t* area);

// Reads `count` codes of `width` bits (1..8) back from `area`, whole bytes at
// a time; `area_len` bounds every read.
void unpack_codes(const uint8_t* area, size_t area_len, size_t count, unsigned width, uint32_t* codes);

// Bytes from `offset` of an area of `area_len` bytes as a little-endian word,
// at most 8 of them, zero past the area's end: the loads of the last group
// of a record never run past its areas.
inline uint64_t load_word_bounded(const uint8_t* area, size_t area_len, size_t offset) {
  uint64_t w = 0;
  const size_t avail = offset < area_len ? area_len - offset : 0;
  const size_t n = avail < 8 ? avail : 8;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(area[offset + i]) << (8 * i);
  return w;
}

// load_word_bounded, with one 8-byte load when the word lies inside the area
// (every group's but the last few). Little-endian hosts only, as the SIMD
// kernels that use it.
inline uint64_t load_word(const uint8_t* area, size_t area_len, size_t offset) {
  if (offset + 8 <= area_len) {
    uint64_t w;
    std::memcpy(&w, area + offset, 8);
    return w;
  }
  return load_word_bounded(area, area_len, offset);
}

}  // namespace zorbet::qam
