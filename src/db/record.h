// A record as the write path receives it: an optional creation time, an
// optional parent key, and the field values in order.
//
// It lends its field names, texts and vectors: they are views of the
// caller's buffers, which must stay alive and unchanged for the one call
// the record is handed to. The write path copies whatever it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "db/key.h"

namespace zorbet::db {

struct Record {
  // A text (UTF-8) or a vector of f32.
  using Value = std::variant<std::string_view, std::span<const float>>;

  struct Entry {
    std::string_view field;
    Value value;

    const std::string_view* text() const { return std::get_if<std::string_view>(&value); }
    const std::span<const float>* vector() const { return std::get_if<std::span<const float>>(&value); }
  };

  // Unix seconds; absent means now, as the engine reads it.
  std::optional<int64_t> created_at;
  // The key of the parent record in the same collection.
  std::optional<Key> parent;
  // In the caller's order; the binding puts every text before every vector.
  std::vector<Entry> entries;

  Record& text(std::string_view field, std::string_view value) {
    entries.push_back(Entry{field, Value(std::in_place_index<0>, value)});
    return *this;
  }
  Record& vector(std::string_view field, std::span<const float> values) {
    entries.push_back(Entry{field, Value(std::in_place_index<1>, values)});
    return *this;
  }
};

}  // namespace zorbet::db
