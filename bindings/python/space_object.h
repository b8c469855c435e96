// The `Space` class: the handle of a defined space. It keeps the database
// layer's whole handle (name, kind and a vector space's dimension), since a
// field bound to it takes its dimension from the handle it copies, though
// Python is shown only the name and the kind: the read-only attributes
// `name`, `is_text` and `is_vector`, and its repr.
#pragma once

#include <Python.h>

#include "db/space.h"
#include "native_class.h"

namespace zorbet::py {

struct SpaceState {
  db::Space space;
};

PyTypeObject* space_class();

// A new Space object holding `space`; null with the exception set.
PyObject* new_py_space(db::Space space);

}  // namespace zorbet::py
