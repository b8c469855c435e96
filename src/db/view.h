// A view: the partition collections a search covers together, with the
// shape their partitioned collection binds, by which every channel of the
// search is resolved for all of them.
//
// A plain value, copied from the partitioned handle that made it; nothing
// here checks that the names exist (a search passes over those that do not).
#pragma once

#include <string>
#include <vector>

#include "db/db_catalog.h"

namespace zorbet::db {

struct View {
  // Partition collection names, in the order chosen; a name may repeat.
  std::vector<std::string> collections;
  // The partitioned collection's fields, in declaration order.
  std::vector<FieldBinding> fields;

  bool operator==(const View&) const = default;
};

}  // namespace zorbet::db
