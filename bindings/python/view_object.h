// The `View` class: a resolved set of partition collections, the input of
// the view searches. Python sees only the names: `collections()` and the
// repr "View(collections=[...])", each name in double quotes with a double
// quote, a backslash and control characters escaped.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "db/view.h"
#include "native_class.h"

namespace zorbet::py {

struct ViewState {
  db::View view;
};

PyTypeObject* view_class();

// A new View object holding `view`; null with the exception set.
PyObject* new_py_view(db::View&& view);

}  // namespace zorbet::py
