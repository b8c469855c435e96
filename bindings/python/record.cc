// The Record class: the builder of one record to put.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyRecord {};

}  // namespace

PyTypeObject* record_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyRecord>("builtins.Record", "Record()\n--\n\n", true);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
