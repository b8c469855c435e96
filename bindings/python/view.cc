// The View class: the physical collections of a partitioned view.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyView {};

}  // namespace

PyTypeObject* view_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyView>(
      "builtins.View",
      "A resolved set of physical partition collections (input to\n`Store.search_view` / `Reader.search_view`).",
      false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
