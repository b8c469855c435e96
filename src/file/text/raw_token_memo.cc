/*
 * Implements the memo as an open-addressing table of fixed 32-byte slots. key_of() copies a token
 * into a zero-padded key, hash_of() folds that key's three words, and probe() walks slots linearly
 * from the hash until it reaches the key or a free slot. recall() and remember() are built on
 * these, and remember() calls grow() to double the slots before the table would pass three
 * quarters full.
 */
#include "file/text/raw_token_memo.h"

#include <cstring>

namespace zorbet {

RawTokenMemo::Key RawTokenMemo::key_of(std::string_view token) {
  // Fixed-size copies, overlapping at the end of the token, instead of one
  // of variable length: every token pays this twice per lookup.
  Key key;
  char* to = key.bytes;
  const char* from = token.data();
  const size_t n = token.size();
  // For n from 8 to 22, the copies of the first 8 bytes, bytes 8-15 (only when n > 16) and the
  // last 8 bytes together cover every byte; for example, n = 12 copies bytes 0-7 and 4-11.
  if (n >= 8) {
    std::memcpy(to, from, 8);
    if (n > 16) std::memcpy(to + 8, from + 8, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  // The length and the used byte are hashed and compared along with the bytes, so keys of
  // different lengths never match.
  key.length = static_cast<uint8_t>(token.size());
  key.used = 1;
  return key;
}

uint32_t RawTokenMemo::hash_of(const Key& key) {
  // The three 8-byte words of the padded key, multiplied and folded.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t w[3];
  // Key is 24 bytes, exactly three words, so this copy reads the padded bytes, the length and the
  // used marker.
  std::memcpy(w, &key, sizeof w);
  uint64_t h = (w[0] ^ 0x243F6A8885A308D3ull) * kMul;
  h = (h ^ (h >> 29) ^ w[1]) * kMul;
  h = (h ^ (h >> 29) ^ w[2]) * kMul;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

bool RawTokenMemo::same(const Key& a, const Key& b) { return std::memcmp(&a, &b, sizeof(Key)) == 0; }

size_t RawTokenMemo::probe(const Key& key, uint32_t hash) const {
  for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    // The loop ends because remember() keeps at least a quarter of the slots free.
    if (slot.key.used == 0 || (slot.hash == hash && same(slot.key, key))) return at;
  }
}

std::optional<uint32_t> RawTokenMemo::recall(std::string_view token) const {
  if (slots_.empty() || !fits(token)) return std::nullopt;
  const Key key = key_of(token);
  const Slot& slot = slots_[probe(key, hash_of(key))];
  if (slot.key.used == 0) return std::nullopt;
  return slot.value;
}

void RawTokenMemo::recall(std::span<const std::string_view> tokens, uint32_t* out) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < tokens.size(); ++i) out[i] = kUnknown;
    return;
  }
  // First every hash, with its slot fetched ahead; then the probes.
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Tokens that do not fit are skipped here and set to kUnknown in the second pass; until then
    // out[] holds hashes.
    if (!fits(tokens[i])) continue;
    out[i] = hash_of(key_of(tokens[i]));
    __builtin_prefetch(&slots_[out[i] & mask_]);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!fits(tokens[i])) {
      out[i] = kUnknown;
      continue;
    }
    const Key key = key_of(tokens[i]);
    const Slot& slot = slots_[probe(key, out[i])];
    out[i] = slot.key.used != 0 ? slot.value : kUnknown;
  }
}

void RawTokenMemo::remember(std::string_view token, uint32_t value) {
  if (!fits(token)) return;
  // Example: at 192 of 256 slots, one more entry gives 193*4 = 772 > 768, so the table doubles to
  // 512. The first call grows an empty table to 256.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const Key key = key_of(token);
  const uint32_t hash = hash_of(key);
  Slot& slot = slots_[probe(key, hash)];
  if (slot.key.used == 0) {
    slot.key = key;
    slot.hash = hash;
    ++size_;
  }
  slot.value = value;
}

void RawTokenMemo::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key.used == 0) continue;
    size_t at = slot.hash & mask_;
    while (slots_[at].key.used != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }
}

}  // namespace zorbet
