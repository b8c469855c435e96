// The handle of a defined text or vector space, as a binding keeps it, and
// the naming of automatic spaces.
//
// An inline field F of collection C gets its own space "~auto/C/F" (for a
// partitioned collection C is the base name, so every partition shares its
// fields' spaces). Names beginning with "~" are the system's; a listing
// reports a space as automatic when its name begins with "~auto/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorbet::db {

struct SpaceKind {
  // Tags as a binding exchanges them.
  enum class Tag : uint8_t { Vector = 0, Text = 1 };

  Tag tag = Tag::Text;
  // Vector spaces only: the number of f32 values of each vector; 0 for text.
  uint32_t dim = 0;

  static SpaceKind vector(uint32_t dim) { return SpaceKind{Tag::Vector, dim}; }
  static SpaceKind text() { return SpaceKind{Tag::Text, 0}; }
  bool is_vector() const { return tag == Tag::Vector; }
  bool is_text() const { return tag == Tag::Text; }

  bool operator==(const SpaceKind&) const = default;
};

// A space as define_space and the space lookup return it. A spec that binds
// a space keeps a copy; only the name and kind are read, and nothing looks
// the handle up in a store when the field is built.
struct Space {
  std::string name;
  SpaceKind kind;

  bool operator==(const Space&) const = default;
};

inline constexpr std::string_view kAutoSpacePrefix = "~auto/";

// "~auto/" + collection + "/" + field.
std::string auto_space_name(std::string_view collection, std::string_view field);

// True when `name` begins with "~auto/" ("~auto" alone is not automatic).
inline bool is_auto_space_name(std::string_view name) { return name.starts_with(kAutoSpacePrefix); }

}  // namespace zorbet::db
