/*
 * Builds an automatic space's name: for collection "docs" and field "body" it returns
 * "~auto/docs/body".
 */
#include "db/space.h"

namespace zorbet::db {

std::string auto_space_name(std::string_view collection, std::string_view field) {
  std::string name;
  // The exact length is reserved first so the chain of appends allocates once.
  name.reserve(kAutoSpacePrefix.size() + collection.size() + 1 + field.size());
  name.append(kAutoSpacePrefix).append(collection).append("/").append(field);
  return name;
}

}  // namespace zorbet::db
