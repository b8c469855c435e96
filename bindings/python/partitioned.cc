// The Partitioned class: a logical collection partitioned by day or month.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyPartitioned {};

}  // namespace

PyTypeObject* partitioned_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyPartitioned>("builtins.Partitioned", nullptr, false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
