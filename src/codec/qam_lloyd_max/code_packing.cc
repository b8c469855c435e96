#include "codec/qam_lloyd_max/code_packing.h"

namespace zorbet::qam {

void pack_codes(const uint32_t* codes, size_t count, unsigned width, uint8_t* area) {
  const uint32_t mask = (1u << width) - 1;
  size_t bit = 0;
  for (size_t i = 0; i < count; ++i, bit += width) {
    // A code of at most 8 bits spans at most two bytes.
    const uint32_t v = (codes[i] & mask) << (bit % 8);
    area[bit / 8] |= static_cast<uint8_t>(v);
    if ((bit % 8) + width > 8) area[bit / 8 + 1] |= static_cast<uint8_t>(v >> 8);
  }
}

void unpack_codes(const uint8_t* area, size_t area_len, size_t count, unsigned width, uint32_t* codes) {
  const uint32_t mask = (1u << width) - 1;
  uint64_t acc = 0;  // bits not yet consumed, lowest first
  unsigned have = 0;
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    while (have < width) {
      const uint64_t byte = next < area_len ? area[next] : 0;
      ++next;
      acc |= byte << have;
      have += 8;
    }
    codes[i] = static_cast<uint32_t>(acc) & mask;
    acc >>= width;
    have -= width;
  }
}

}  // namespace zorbet::qam
