// Reading one record back by key: the collection's check against the
// Store's catalog (what a read needs of its shape), and the record of one
// key-index entry built from the engine.
//
// resolve_collection (the caller holds the schema mutex):
//   Format "unknown collection '{}'" for a name the catalog does not hold;
//   Format "collection '{}' has no schema in this process; call
//   collection(name, schema)" for one without a shape bound here.
//
// read_record (the caller holds the engine lock shared), in this order:
//   the frame's status and creation time (frame_state); the payload only
//   when the shape has a text field (an empty payload is no text; one that
//   is not UTF-8 is Format "get: frame {} payload is not UTF-8 ({})", the
//   fault described as describe_utf8_fault does); then each vector of the
//   entry whose space backs a vector field, decoded (read_vector), named by
//   the first such field. A decode that gives stored bytes is Integrity
//   "get: expected F32Vector for {}, got {}" (VectorId and the result's
//   plain text forms). The first error ends the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db_catalog.h"
#include "db/key.h"
#include "db/key_index.h"
#include "file/engine/api.h"

namespace zorbet::db {

// One record read by key; a copy that later writes do not change.
struct Stored {
  Key key;
  // The collection name as the caller gave it.
  std::string collection;
  // (field name, the codec's reconstruction), in the entry's vector order.
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  // Present when the shape has a text field and the payload is not empty.
  std::optional<std::string> text;
  int64_t created_at = 0;

  bool operator==(const Stored&) const = default;
};

// What a read takes from a collection's entry in the catalog.
struct ResolvedCollection {
  uint32_t collection_id = 0;
  // (embedding space id, field name) of each vector field whose space is
  // registered with the engine, in field order; fields of a space waiting
  // for its first calibration are left out.
  std::vector<std::pair<uint32_t, std::string>> vector_fields;
  bool has_text = false;
};

Result<ResolvedCollection> resolve_collection(const DbCatalog& catalog, std::string_view name);

Result<Stored> read_record(const FileEngine& engine, Key key, std::string collection, const KeyEntry& entry,
                           const ResolvedCollection& resolved) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet::db
