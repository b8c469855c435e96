// A vector of a space that is not calibrated yet, waiting for the commit
// that calibrates the space, and where it came from once a closed writer
// has handed it to its file (file_key_map.h).
//
// A writer holds the vectors it put for such spaces until its commit. When
// it is closed or dropped first, the frames, texts and calibrated vectors it
// staged stay in the engine for the next commit of the file, by any Store;
// so its waiting vectors go to the file too, with what that commit needs of
// the Store that put them: without them that commit would write the records
// without their vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "db/db_catalog.h"
#include "db/store_state.h"

namespace zorbet::db {

// The Store a closed writer's vectors came from. Weak references: a Store
// gone since has no entry or catalog left to bring up to date.
struct StagedOrigin {
  // The vector's id joins its key's entry there, and the key is marked
  // committed once the commit that wrote the vector succeeded.
  std::weak_ptr<LockedKeyIndex> keys;
  // The space becomes Registered there once calibrated.
  std::weak_ptr<LockedCatalog> catalog;
  // The entries of the vectors' spaces as that catalog held them at the
  // close: a committing Store that never declared a space fits it by these.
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
  // None while the writer that put it holds it.
  std::shared_ptr<const StagedOrigin> origin = nullptr;

  bool operator==(const StagedVector&) const = default;
};

}  // namespace zorbet::db
