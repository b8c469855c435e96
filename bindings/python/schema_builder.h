// The `Schema` class: a collection's field list, built by one `text` or
// `vector` call per field (each returns None) and copied by every store call
// that takes it, so one `Schema` serves any number of them.
#pragma once

#include <Python.h>

#include "converters.h"
#include "db/schema.h"

namespace zorbet::py {

struct SchemaState {
  db::Schema schema;
};

PyTypeObject* schema_class();

// The field list copied whole (`schema_to_engine`), under a shared hold.
db::Schema schema_of(const Borrowed<SchemaState>& schema);

}  // namespace zorbet::py
