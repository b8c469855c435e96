// The Space class: a handle to a defined text or vector space.
#include "classes.h"
#include "native_class.h"

namespace zorbet::py {

namespace {

struct PySpace {};

}  // namespace

PyTypeObject* space_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<PySpace>("builtins.Space",
                                "Opaque handle to a defined space (returned by `Store::define_space` "
                                "/\n`Store::space`, bound via `Text(space=...)` / `Vector(space=...)`).",
                                false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
