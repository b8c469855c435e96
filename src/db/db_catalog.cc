/*
 * Answers lookups and listings from the in-process catalog maps, copying names into plain rows for
 * callers.
 */
#include "db/db_catalog.h"

#include <algorithm>

namespace zorbet::db {

std::optional<Space> DbCatalog::space(std::string_view name) const {
  if (auto it = vector_spaces.find(name); it != vector_spaces.end()) {
    // Vector spaces are looked up first, so a name present in both maps resolves as a vector
    // space.
    return Space{it->first, SpaceKind::vector(it->second.dim)};
  }
  if (auto it = text_spaces.find(name); it != text_spaces.end()) return Space{it->first, SpaceKind::text()};
  return std::nullopt;
}

std::vector<SpaceRow> DbCatalog::space_rows() const {
  std::vector<SpaceRow> rows;
  rows.reserve(vector_spaces.size() + text_spaces.size());
  for (const auto& [name, entry] : vector_spaces) {
    rows.push_back(SpaceRow{name, SpaceKind::vector(entry.dim), is_auto_space_name(name)});
  }
  for (const auto& [name, id] : text_spaces)
    rows.push_back(SpaceRow{name, SpaceKind::text(), is_auto_space_name(name)});
  // std::string orders by char_traits<char>, which compares as unsigned
  // char: byte order, a prefix first.
  std::stable_sort(rows.begin(), rows.end(), [](const SpaceRow& a, const SpaceRow& b) { return a.name < b.name; });
  return rows;
}

std::vector<std::pair<std::string, uint32_t>> DbCatalog::collection_rows() const {
  std::vector<std::pair<std::string, uint32_t>> rows;
  rows.reserve(collections.size());
  // Follows the unordered map's iteration, so the order can change from one call to the next.
  for (const auto& [name, entry] : collections) rows.emplace_back(name, entry.id);
  return rows;
}

}  // namespace zorbet::db
