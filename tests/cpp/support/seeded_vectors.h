// Deterministic float vectors for codec tests and benchmarks, from a
// SplitMix64 stream: the values depend on nothing but the seed, never on the
// standard library's distributions, so digests pinned over them stay put.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"

namespace zorbet::test {

class SeededFloats {
 public:
  explicit SeededFloats(uint64_t seed) : state_(seed) {}

  uint64_t next_u64() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), 24 random bits.
  float uniform() { return static_cast<float>(next_u64() >> 40) * (2.0f / 16777216.0f) - 1.0f; }
  // Roughly standard normal: the sum of four uniforms, scaled to variance 1.
  float gaussish() { return (uniform() + uniform() + uniform() + uniform()) * 0.8660254f; }

 private:
  uint64_t state_;
};

inline std::vector<std::vector<float>> seeded_vectors(uint64_t seed, size_t count, size_t dim) {
  SeededFloats rng(seed);
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = rng.gaussish();
  }
  return out;
}

// Lower-case hex of a digest.
inline std::string digest_hex(const Digest32& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// BLAKE3 of the little-endian bit patterns of some float lists, in order.
inline std::string float_digest(std::initializer_list<const std::vector<float>*> lists) {
  Blake3Hasher h;
  for (const std::vector<float>* l : lists) {
    for (float v : *l) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      const uint8_t b[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
      h.update(b);
    }
  }
  return digest_hex(h.finalize());
}

}  // namespace zorbet::test
