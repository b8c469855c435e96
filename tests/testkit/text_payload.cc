/*
 * Builds deterministic text-like byte payloads for tests. A caller-seeded SplitMix64 stream picks
 * words from a fixed list and joins them with spaces or occasional periods, then the result is cut
 * to exactly the requested size, so equal seed and size give equal bytes.
 */
#include "testkit/text_payload.h"

#include <array>
#include <string_view>

namespace zorbet::test {
namespace {

constexpr std::array<std::string_view, 64> kWords = {
    "the",   "of",    "and",   "to",     "in",     "record", "store", "frame", "is",   "that", "for",  "it",  "with",
    "as",    "was",   "on",    "search", "vector", "text",   "be",    "at",    "by",   "this", "had",  "not", "are",
    "but",   "from",  "or",    "have",   "an",     "they",   "which", "one",   "you",  "were", "her",  "all", "she",
    "there", "would", "their", "we",     "him",    "been",   "has",   "when",  "who",  "will", "more", "no",  "if",
    "out",   "so",    "said",  "what",   "up",     "its",    "about", "into",  "than", "them", "can",  "only"};

// SplitMix64.
uint64_t next(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Bytes text_like_payload(uint64_t seed, size_t size) {
  Bytes out;
  // The last word and separator can overrun size by at most seven bytes, so this spare room avoids
  // a final reallocation.
  out.reserve(size + 16);
  uint64_t state = seed;
  while (out.size() < size) {
    const uint64_t r = next(state);
    // Skewed towards the first words, as word frequencies are.
    const size_t pick = static_cast<size_t>((r & 63) * ((r >> 6) & 63) / 64);
    // With a=10 and b=32, pick is 320/64=5, giving "record".
    const std::string_view word = kWords[pick];
    out.insert(out.end(), word.begin(), word.end());
    // Roughly one word in thirteen ends with a period instead of a space.
    out.push_back((r >> 12) % 13 == 0 ? '.' : ' ');
  }
  // Trims the overrun, which may cut the last word mid-way; a size of zero yields an empty
  // payload.
  out.resize(size);
  return out;
}

}  // namespace zorbet::test
