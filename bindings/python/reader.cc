// The Reader class: a shared reference to a store's database state.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PyReader {};

}  // namespace

PyTypeObject* reader_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef = native_class_def<PyReader>("builtins.Reader", nullptr, false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
