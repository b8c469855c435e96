// The keys of one collection in a Store's key index: encoded user key to
// KeyEntry, a hash map built for a million keys rebuilt at every open.
//
// Entries sit in one array in insertion order (so a rebuild, which inserts
// in frame order, lays them out in the order the vector pass visits them);
// an open-addressing table of 8-byte slots (a 32-bit check of the key's hash
// and the entry's number; linear probing, at most 7/8 full) finds them. A
// lookup touches one slot run and, when the check matches, one entry.
// insert_hashed lets a caller that knows the next keys ask for their slots
// ahead (prefetch), so a bulk load overlaps its memory waits.
//
// Addresses: an entry's address and number hold until the next insert
// (which may grow the array) or erase (which moves the last entry into the
// hole). Iteration is over the entries, in no order a caller may rely on.
// A plain value; the key index's mutex guards it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/huge_page_allocator.h"
#include "base/word_hash.h"
#include "db/entry_vectors.h"

namespace zorbet::db {

struct KeyEntry {
  // (embedding space id, vector id) of the frame's vectors whose ids are
  // known. After a rebuild: by ascending space id, then ascending vector
  // id; after a put, the record's order (calibrated spaces), then the
  // spaces its commit calibrated.
  EntryVectors vectors;
  // The key's live frame.
  uint64_t frame = 0;
  // Loaded from the file or committed by this Store; false from a put until
  // the next successful commit.
  bool committed = false;

  bool operator==(const KeyEntry&) const = default;
};

// An encoded key as the map's key type takes it.
inline std::string_view key_view(ByteSpan encoded) {
  return std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

class KeyMap {
 public:
  // Keys are encoded keys held as bytes in a std::string: a short key fits
  // the string's inline buffer and needs no allocation of its own.
  using value_type = std::pair<std::string, KeyEntry>;
  using iterator = std::vector<value_type, HugePageAllocator<value_type>>::iterator;
  using const_iterator = std::vector<value_type, HugePageAllocator<value_type>>::const_iterator;

  // No per-process seed: nothing depends on the order.
  static uint64_t hash(std::string_view key) { return word_hash(key); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Room for `n` keys without growing.
  void reserve(size_t n);

  // The entry of `key`, or null.
  const KeyEntry* find(std::string_view key) const;
  KeyEntry* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The entry of `key`, made empty when missing.
  KeyEntry& operator[](std::string_view key) { return *emplace(key, KeyEntry{}).first; }
  // Inserts `entry` unless `key` has one; the key's entry and whether it
  // was inserted.
  std::pair<KeyEntry*, bool> emplace(std::string_view key, KeyEntry entry) {
    return insert_hashed(hash(key), key, std::move(entry));
  }
  // The same with hash(key) already reckoned.
  std::pair<KeyEntry*, bool> insert_hashed(uint64_t hash, std::string_view key, KeyEntry entry = {});
  // Room for `more` new keys, grown as inserts grow it: after it, that many
  // insert_owned calls allocate nothing and cannot fail.
  void reserve_room(size_t more);
  // emplace with the key's bytes already in a string of the caller's.
  std::pair<KeyEntry*, bool> insert_owned(std::string key, KeyEntry entry);
  // Asks for the memory of the slot a key of this hash probes first.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

  // Removes the key's entry; false when there was none.
  bool erase(std::string_view key);

  // The same keys with equal entries, whatever the order.
  bool operator==(const KeyMap& other) const;

 private:
  // A slot: 0 when empty, else (check << 32) | (entry number + 1).
  static uint32_t check_of(uint64_t hash) { return static_cast<uint32_t>(hash); }
  size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> 32) & (slots_.size() - 1); }
  // The slot holding the entry of `key`, or the empty slot where it would go.
  size_t probe(uint64_t hash, std::string_view key) const;
  void grow_to(size_t slot_count);
  // The insert of both forms of the key.
  template <class Key>
  std::pair<KeyEntry*, bool> insert_at(uint64_t hash, Key&& key, KeyEntry entry);

  // Both filled at once by a rebuild: in blocks that can take huge pages.
  std::vector<value_type, HugePageAllocator<value_type>> entries_;
  std::vector<uint64_t, HugePageAllocator<uint64_t>> slots_;  // a power of two, or none while empty
};

// Removes every entry whose frame is in `frames`; the keys that went.
std::vector<std::string> erase_keys_of_frames(KeyMap& keys, const std::unordered_set<uint64_t>& frames);

}  // namespace zorbet::db
