// The Search class: the builder of one search request.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PySearch {};

}  // namespace

PyTypeObject* search_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PySearch>("builtins.Search", "Search()\n--\n\n", true);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
