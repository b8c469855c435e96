// The Schema class: the builder of a collection's field specifications.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PySchema {};

}  // namespace

PyTypeObject* schema_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PySchema>(
      "builtins.Schema",
      "Schema()\n--\n\nNative schema builder. The facade lowers its declarative field list into one\n`text` or "
      "`vector` call per field and hands the whole object to\n`Store.collection` or `Store.partitioned`.",
      true);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
