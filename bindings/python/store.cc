// The Store class: the engine store handle (shared database state and writer slot).
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyStore {};

}  // namespace

PyTypeObject* store_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyStore>("builtins.Store", nullptr, false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
