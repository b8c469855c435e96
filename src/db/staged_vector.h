// A vector of a space that is not calibrated yet, waiting in its file
// (file_key_map.h) for the commit that calibrates the space, and the Store
// whose writer put it.
//
// Its record's frame, text and calibrated vectors are staged in the engine
// at the put, so the next commit of the file, by any Store, writes the
// record; the vector waits with the file rather than with the writer, so
// that this commit, whichever Store makes it, stages it with the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "db/db_catalog.h"
#include "db/store_state.h"

namespace zorbet::db {

// The Store whose writer put the vectors. Weak references: a Store gone
// since has no entry or catalog left to bring up to date.
struct StagedOrigin {
  // The vector's id joins its key's entry there, and the key is marked
  // committed once the commit that wrote the vector succeeded.
  std::weak_ptr<LockedKeyIndex> keys;
  // The space becomes Registered there once calibrated.
  std::weak_ptr<LockedCatalog> catalog;
  // The entries of the vectors' spaces as that catalog held them at the
  // put: the commit fits each space by these, whichever Store makes it.
  NameMap<VectorSpaceEntry> spaces;
};

struct StagedVector {
  // The vector space's name.
  std::string space;
  // The record's encoded user key.
  Bytes key;
  // Copied from the caller.
  std::vector<float> values;
  uint64_t frame = 0;
  uint32_t collection = 0;
  // Set by the put.
  std::shared_ptr<const StagedOrigin> origin = nullptr;

  bool operator==(const StagedVector&) const = default;
};

}  // namespace zorbet::db
