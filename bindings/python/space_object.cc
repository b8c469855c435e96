#include "space_object.h"

#include <utility>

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

PyObject* new_space(db::Space space) {
  PyTypeObject* type = space_class();
  if (type == nullptr) return nullptr;
  Instance<SpaceState>* object = new_instance<SpaceState>(type);
  if (object == nullptr) return nullptr;
  object->state.space = std::move(space);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
