#include "db/key_index.h"

namespace zorbet::db {

const KeyEntry* KeyIndex::lookup(uint32_t collection, ByteSpan encoded) const {
  auto keys = by_collection.find(collection);
  if (keys == by_collection.end()) return nullptr;
  auto entry = keys->second.find(key_view(encoded));
  return entry == keys->second.end() ? nullptr : &entry->second;
}

KeyEntry* KeyIndex::lookup(uint32_t collection, ByteSpan encoded) {
  return const_cast<KeyEntry*>(static_cast<const KeyIndex*>(this)->lookup(collection, encoded));
}

}  // namespace zorbet::db
