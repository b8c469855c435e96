// The module's ten classes. Each getter returns the class (borrowed), made on
// first need and kept for the life of the process, or null with the
// exception set. Only Record, Search and Schema can be called from Python.
#pragma once

#include <Python.h>

namespace zorbet::py {

PyTypeObject* store_class();
PyTypeObject* writer_class();
PyTypeObject* reader_class();
PyTypeObject* schema_class();
PyTypeObject* space_class();
PyTypeObject* record_class();
PyTypeObject* search_class();
PyTypeObject* stored_class();
PyTypeObject* partitioned_class();
PyTypeObject* view_class();

}  // namespace zorbet::py
