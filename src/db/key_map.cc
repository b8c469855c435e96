/*
 * Keeps each collection's keys in an entries array in insertion order and finds them through a
 * power-of-two table of 64-bit slots, probed linearly from a home slot chosen by the high half of
 * the hash. Inserts grow the table before probing, so it never fills. Erase closes the probe run
 * behind the removed slot and moves the last entry into the freed array place. grow_to refills
 * every slot from the entries without moving them, and the low 32 bits of the hash kept in each
 * slot filter candidates before any string compare.
 */
#include "db/key_map.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "base/vector_room.h"

namespace zorbet::db {

namespace {

constexpr size_t kMinSlots = 16;

// Slots for `n` entries at most 7/8 full.
size_t slots_for(size_t n) { return std::bit_ceil(std::max(kMinSlots, n + n / 7 + 1)); }

// The entry number is stored plus one, so a slot value of 0 always means empty, even for entry 0
// with a check of 0.
uint64_t slot_value(uint32_t check, size_t entry) {
  return (static_cast<uint64_t>(check) << 32) | static_cast<uint64_t>(entry + 1);
}
size_t entry_of(uint64_t slot) { return static_cast<size_t>(static_cast<uint32_t>(slot)) - 1; }
uint32_t check_in(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }

}  // namespace

void KeyMap::reserve(size_t n) {
  entries_.reserve(n);
  const size_t want = slots_for(n);
  if (want > slots_.size()) grow_to(want);
}

size_t KeyMap::probe(uint64_t hash, std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t check = check_of(hash);
  // The loop ends because inserts keep at least one slot in eight empty; a matching check is only
  // a filter, so the key itself is compared too.
  for (size_t at = home(hash);; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if (check_in(slot) == check && entries_[entry_of(slot)].first == key) return at;
  }
}

const KeyEntry* KeyMap::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const uint64_t slot = slots_[probe(hash(key), key)];
  return slot == 0 ? nullptr : &entries_[entry_of(slot)].second;
}

KeyEntry* KeyMap::find(std::string_view key) {
  return const_cast<KeyEntry*>(static_cast<const KeyMap*>(this)->find(key));
}

template <class Key>
std::pair<KeyEntry*, bool> KeyMap::insert_at(uint64_t hash, Key&& key, KeyEntry entry) {
  // Growth comes before the probe, so probe always meets an empty slot. With 16 slots, a 15th
  // entry passes 16 - 2 = 14 and grows the table to slots_for(29) = 64. A call for a key already
  // present can still grow the table here.
  if (slots_.empty() || entries_.size() + 1 > slots_.size() - slots_.size() / 8) {
    grow_to(slots_for(2 * entries_.size() + 1));
  }
  const size_t at = probe(hash, key);
  if (slots_[at] != 0) return {&entries_[entry_of(slots_[at])].second, false};
  // The entry before its slot: an allocation that fails leaves the map as
  // it was.
  entries_.emplace_back(std::string(std::forward<Key>(key)), std::move(entry));
  slots_[at] = slot_value(check_of(hash), entries_.size() - 1);
  return {&entries_.back().second, true};
}

std::pair<KeyEntry*, bool> KeyMap::insert_hashed(uint64_t hash, std::string_view key, KeyEntry entry) {
  return insert_at(hash, key, std::move(entry));
}

std::pair<KeyEntry*, bool> KeyMap::insert_owned(std::string key, KeyEntry entry) {
  const uint64_t h = hash(key);
  return insert_at(h, std::move(key), std::move(entry));
}

void KeyMap::reserve_room(size_t more) {
  zorbet::reserve_room(entries_, more);
  // As insert_at grows the slots, ahead.
  if (slots_.empty() || entries_.size() + more > slots_.size() - slots_.size() / 8) {
    grow_to(slots_for(2 * (entries_.size() + more)));
  }
}

bool KeyMap::erase(std::string_view key) {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  size_t hole = probe(hash(key), key);
  if (slots_[hole] == 0) return false;
  const size_t removed = entry_of(slots_[hole]);
  // Linear probing's deletion: pull later slots of the run back into the
  // hole when the hole lies on their way from home.
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t want = home(hash(entries_[entry_of(slots_[next])].first));
    // A slot moves back only if its distance from home is at least its distance from the hole,
    // that is, when the hole lies on its probe path. With mask 15 and hole 5, a slot at 7 whose
    // home is 4 gives 3 >= 2 and moves; one whose home is 6 gives 1 < 2 and stays.
    if (((next - want) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
  // The last entry moves into the removed one's place.
  const size_t last = entries_.size() - 1;
  if (removed != last) {
    // The last entry's slot is found by walking from its home; it is still in the table because
    // only the removed entry's slot was cleared.
    const uint64_t moved_hash = hash(entries_[last].first);
    size_t at = home(moved_hash);
    while (entry_of(slots_[at]) != last) at = (at + 1) & mask;
    slots_[at] = slot_value(check_of(moved_hash), removed);
    entries_[removed] = std::move(entries_[last]);
  }
  entries_.pop_back();
  return true;
}

void KeyMap::grow_to(size_t slot_count) {
  // Entries keep their places and numbers, so entry addresses survive growth; only the slots are
  // refilled, each from a fresh hash of its key.
  slots_.assign(slot_count, 0);
  const size_t mask = slot_count - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t h = hash(entries_[i].first);
    size_t at = home(h);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_value(check_of(h), i);
  }
}

bool KeyMap::operator==(const KeyMap& other) const {
  // Sizes are equal and keys unique in each map, so finding each of our keys in the other map is
  // enough to prove equality.
  if (size() != other.size()) return false;
  for (const value_type& kv : entries_) {
    const KeyEntry* theirs = other.find(kv.first);
    if (theirs == nullptr || !(*theirs == kv.second)) return false;
  }
  return true;
}

std::vector<std::string> erase_keys_of_frames(KeyMap& keys, const std::unordered_set<uint64_t>& frames) {
  // Keys are gathered first because erase moves the last entry into the hole, which would disturb
  // a loop over the entries.
  std::vector<std::string> gone;
  for (const auto& [key, entry] : keys) {
    if (frames.contains(entry.frame)) gone.push_back(key);
  }
  for (const std::string& key : gone) keys.erase(key);
  return gone;
}

}  // namespace zorbet::db
