/*
 * Finds a live collection by name with a linear scan, returning the lowest-id match or null.
 */
#include "file/catalog/catalog_tables.h"

namespace zorbet {

const CollectionDesc* CatalogTables::find_live_collection(std::string_view name) const {
  for (const CollectionDesc& c : collections.rows())
    if (c.is_live() && c.name == name) return &c;
  return nullptr;
}

}  // namespace zorbet
