// The Stored class: one record read back by key.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyStored {};

}  // namespace

PyTypeObject* stored_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyStored>("builtins.Stored", nullptr, false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
