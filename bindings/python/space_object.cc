#include "space_object.h"

namespace zorbet::py {

PyTypeObject* space_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<SpaceState>("builtins.Space",
                                   "Opaque handle to a defined space (returned by `Store::define_space` /\n"
                                   "`Store::space`, bound via `Text(space=...)` / `Vector(space=...)`).",
                                   false);
  return native_class(cache, kDef);
}

}  // namespace zorbet::py
