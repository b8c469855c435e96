/*
 * Defines the Python Space type around SpaceState. The read-only attributes name, is_text and
 * is_vector, and the repr, each read the held db::Space through space_of and build new Python
 * objects from it. space_class builds the type once from space_slots and caches it. new_py_space
 * makes an instance of that type and moves a database handle into it.
 */
#include "space_object.h"

#include <utility>

#include "errors.h"

namespace zorbet::py {

namespace {

using SpaceObject = Instance<SpaceState>;

// Casts without a type check, so the getters and the repr may only be reached through a Space
// instance; the reference returned lives as long as `self`.
const db::Space& space_of(PyObject* self) { return reinterpret_cast<SpaceObject*>(self)->state.space; }

PyObject* get_name(PyObject* self, void* /*closure*/) { return message_to_str(space_of(self).name); }

PyObject* get_is_text(PyObject* self, void* /*closure*/) { return PyBool_FromLong(space_of(self).kind.is_text()); }

PyObject* get_is_vector(PyObject* self, void* /*closure*/) { return PyBool_FromLong(space_of(self).kind.is_vector()); }

// "Space(name='{}', kind='{}')", the name as it is, unescaped.
PyObject* space_repr(PyObject* self) {
  const db::Space& space = space_of(self);
  PyObject* name = message_to_str(space.name);
  if (name == nullptr) return nullptr;
  // %U takes the str made above without stealing it, hence the release right after; a text space
  // named docs gives Space(name='docs', kind='text'), and any kind that is not text prints as
  // vector.
  PyObject* text = PyUnicode_FromFormat("Space(name='%U', kind='%s')", name, space.kind.is_text() ? "text" : "vector");
  Py_DECREF(name);
  return text;
}

PyGetSetDef space_getset[] = {
    {"name", get_name, nullptr, "The space's name (str).", nullptr},
    {"is_text", get_is_text, nullptr, "True for a text space (bool).", nullptr},
    {"is_vector", get_is_vector, nullptr, "True for a vector space (bool).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot space_slots[] = {
    {Py_tp_getset, space_getset},
    {Py_tp_repr, reinterpret_cast<void*>(space_repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* space_class() {
  // The type is built on the first call and kept in `cache`, and later calls return that same
  // object.
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<SpaceState>("builtins.Space",
                                   "Opaque handle to a defined space (returned by `Store::define_space` /\n"
                                   "`Store::space`, bound via `Text(space=...)` / `Vector(space=...)`).\n\n"
                                   "Made by `Store.define_space_text`, `Store.define_space_vector` and\n"
                                   "`Store.space`; pass it as the `space` argument of `Schema.text`,\n"
                                   "`Schema.vector`, `Text` or `Vector` to bind fields to the shared space.",
                                   false, nullptr, space_slots);
  return native_class(cache, kDef);
}

PyObject* new_py_space(db::Space space) {
  PyTypeObject* type = space_class();
  if (type == nullptr) return nullptr;
  SpaceObject* object = new_instance<SpaceState>(type);
  // A failed allocation returns null with its exception set, and `space` is left unmoved for the
  // caller's copy to release.
  if (object == nullptr) return nullptr;
  object->state.space = std::move(space);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
