// A fast 64-bit hash of a short byte string (a word or a term), for the
// in-memory hash tables of the text path. Not stable across versions: it
// never reaches a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorbet {

// Eight bytes at a time, multiplied and folded: words are short, and the
// tables need spread in both the low bits (the slot) and the high bits (a
// check or a second slot).
inline uint64_t word_hash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  return h * kMul;
}

}  // namespace zorbet
