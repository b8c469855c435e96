// The in-process catalog of one Store: its vector spaces, text spaces and
// user collections by name, with the shape each collection has in this
// process. Filled from the persisted schema documents when a Store is made
// over an existing file, and by declarations; a Store has its own, so a
// declaration through one Store is not seen by another Store of the file
// until that one declares the name too (collection_declaration.h).
//
// A plain value. The Store keeps it under its schema mutex (store_state.h);
// nothing here locks. Nothing depends on the maps' iteration order: the
// listings that reach a user are sorted or documented as unordered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/schema.h"
#include "db/schema_doc.h"
#include "db/space.h"

namespace zorbet::db {

// Lets the maps be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct VectorSpaceEntry {
  // The engine has an embedding space for it.
  struct Registered {
    uint32_t embedding_space_id = 0;
    bool operator==(const Registered&) const = default;
  };
  // Declared, not calibrated yet: the first commit that carries vectors for
  // it fits `codec` from `sample` of them and registers it.
  struct Planned {
    Codec codec;
    // At least 1: a declared sample of 0 is stored as 1.
    uint64_t sample = 1;
    bool operator==(const Planned&) const = default;
  };

  std::variant<Registered, Planned> state;
  uint32_t dim = 0;
  Metric metric = Metric::Cosine;

  const Registered* registered() const { return std::get_if<Registered>(&state); }
  const Planned* planned() const { return std::get_if<Planned>(&state); }

  bool operator==(const VectorSpaceEntry&) const = default;
};

enum class FieldKind : uint8_t { Text, Vector };

// One field of a collection's shape as bound in this process.
struct FieldBinding {
  std::string name;
  FieldKind kind = FieldKind::Text;
  // The bound text or vector space.
  std::string space;
  // Vector fields: the bound space's dimension; 0 for text fields.
  uint32_t dim = 0;

  bool operator==(const FieldBinding&) const = default;
};

struct CollectionEntry {
  // The collection's id in the engine catalog.
  uint32_t id = 0;
  // The shape bound in this process, in declaration order; absent until the
  // collection is declared here or its persisted schema is loaded.
  std::optional<std::vector<FieldBinding>> fields;
  // The schema document as declared or as persisted.
  std::optional<SchemaDoc> doc;

  bool operator==(const CollectionEntry&) const = default;
};

// One row of the space listing.
struct SpaceRow {
  std::string name;
  SpaceKind kind;
  // The name begins with "~auto/".
  bool automatic = false;

  bool operator==(const SpaceRow&) const = default;
};

struct DbCatalog {
  NameMap<VectorSpaceEntry> vector_spaces;
  // Text space name to the engine's text space id.
  NameMap<uint32_t> text_spaces;
  // Never holds a name that begins with "~": internal collections, the
  // hidden schema collection among them, stay out.
  NameMap<CollectionEntry> collections;

  // The handle of a space: a vector space (planned or registered) with its
  // dimension first, else a text space; nothing when neither has the name.
  std::optional<Space> space(std::string_view name) const;
  // Every vector space, then every text space, sorted stably by name as
  // unsigned bytes (a prefix first). Planned spaces are listed like
  // registered ones.
  std::vector<SpaceRow> space_rows() const;
  // (name, id) of every collection, in no defined order.
  std::vector<std::pair<std::string, uint32_t>> collection_rows() const;
};

}  // namespace zorbet::db
