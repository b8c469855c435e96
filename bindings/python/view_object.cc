/*
 * Exposes a db::View to Python as the View class: new_py_view moves a resolved view into a fresh
 * instance, and Python then reads its collection names through collections() or the repr. The type
 * is built once by native_class and cached in a function-local static, so every View shares one
 * type object.
 */
#include "view_object.h"

#include <utility>

#include "base/error.h"
#include "errors.h"
#include "method.h"

namespace zorbet::py {

namespace {

using ViewObject = Instance<ViewState>;

constexpr Signature<> kCollections{"collections",
                                   {},
                                   SelfHold::Shared,
                                   "The physical collection names in this view.\n"
                                   "\n"
                                   "Returns:\n"
                                   "    A new list of str."};
// Makes a list of exactly names.size() slots and fills each with PyList_SetItem, which takes over
// the new str reference; if a name fails to convert, the half-filled list is released and null is
// returned with the exception set.
Result<PyObject*> collections(ViewObject& self) {
  const std::vector<std::string>& names = self.state.view.collections;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* name = message_to_str(names[i]);
    if (name == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), name);
  }
  return list;
}

// Joins the quoted names with ", ", and the flag skips the separator before the first name; an
// empty view gives "View(collections=[])".
PyObject* view_repr(PyObject* self) {
  std::string text = "View(collections=[";
  bool first = true;
  for (const std::string& name : reinterpret_cast<ViewObject*>(self)->state.view.collections) {
    if (!first) text += ", ";
    first = false;
    text += debug_quoted(name);
  }
  text += "])";
  return message_to_str(text);
}

PyMethodDef view_methods[] = {
    method_def<kCollections, collections>(),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot view_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(view_repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* view_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<ViewState>("builtins.View",
                                  "A resolved set of physical partition collections (input to\n"
                                  "`Store.search_view` / `Reader.search_view`).\n\n"
                                  "Made by the view methods of `Partitioned`; fixed when made, so a partition\n"
                                  "created later is not in it.",
                                  false, view_methods, view_slots);
  return native_class(cache, kDef);
}

// Returns null with the exception set if the type or the instance cannot be made; otherwise the
// view is moved in, and the caller's argument is left moved-from.
PyObject* new_py_view(db::View&& view) {
  PyTypeObject* type = view_class();
  if (type == nullptr) return nullptr;
  ViewObject* object = new_instance<ViewState>(type);
  if (object == nullptr) return nullptr;
  object->state.view = std::move(view);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace zorbet::py
