// RawTokenMemo: raw token -> a 32-bit value, for tokens of 1 to 22 bytes.
// The staging keeps one per text space to remember what the space's
// analyzer made of each raw token (a staging term index, or dropped): the
// per-token stages depend on nothing else, and a corpus repeats its words
// far more often than it brings new ones.
//
// Every lookup of a staged text goes through here, so a slot holds its key
// inline (32 bytes: the key zero-padded, its length, the hash, the value)
// and a hit costs one cache line, no pointer chase; a batch lookup hashes
// every token first and prefetches its slot. Open addressing with linear
// probing, at most three quarters full. Longer tokens are never remembered.
//
// A plain value owned by its PendingTextIndex; no locking of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorbet {

class RawTokenMemo {
 public:
  static constexpr size_t kMaxToken = 22;
  // What a batch lookup gives for a token not remembered.
  static constexpr uint32_t kUnknown = 0xFFFFFFFEu;

  // Whether `token` can be remembered.
  static bool fits(std::string_view token) { return !token.empty() && token.size() <= kMaxToken; }

  size_t size() const { return size_; }

  // The value of `token`, or nothing.
  std::optional<uint32_t> recall(std::string_view token) const;
  // out[i]: the value of tokens[i], or kUnknown (also for tokens that do
  // not fit). `out` has room for tokens.size() values.
  void recall(std::span<const std::string_view> tokens, uint32_t* out) const;
  // Remembers `value` (not kUnknown) for `token`, replacing an earlier one;
  // a token that does not fit is ignored.
  void remember(std::string_view token, uint32_t value);

 private:
  // The key as slots hold it: the bytes zero-padded, the length, and a
  // marker that the slot is in use.
  struct Key {
    char bytes[kMaxToken] = {};
    uint8_t length = 0;
    uint8_t used = 0;
  };
  struct alignas(32) Slot {
    Key key;
    uint32_t hash = 0;
    uint32_t value = 0;
  };
  static_assert(sizeof(Key) == 24 && sizeof(Slot) == 32);

  static Key key_of(std::string_view token);
  static uint32_t hash_of(const Key& key);
  static bool same(const Key& a, const Key& b);
  // The slot of `key`, or the free slot where it would go.
  size_t probe(const Key& key, uint32_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace zorbet
