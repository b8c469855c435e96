/*
 * Builds the module's heap types from a `NativeClassDef` and raises the two errors that instances
 * and constructors share. `native_class` turns a def into a slot list ending in the {0, nullptr}
 * sentinel. It refuses instantiation when no constructor is given, and stores the type in the
 * caller's cache so that later calls return it at once.
 */
#include "native_class.h"

#include <vector>

namespace zorbet::py {

void raise_borrow_conflict(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  // When the type's name cannot be fetched, the exception `PyType_GetName` set stays set in place
  // of the RuntimeError.
  if (name == nullptr) return;
  PyErr_Format(PyExc_RuntimeError, "%U object is in use by another call", name);
  Py_DECREF(name);
}

bool refuse_constructor_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Null and empty both count as no arguments, so a plain `Store()` call (an empty tuple) passes.
  bool given = (args != nullptr && PyTuple_Size(args) > 0) || (kwargs != nullptr && PyDict_Size(kwargs) > 0);
  if (!given) return false;
  PyObject* name = PyType_GetName(type);
  if (name != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() takes no arguments", name);
    Py_DECREF(name);
  }
  return true;
}

PyTypeObject* native_class(PyTypeObject*& cache, const NativeClassDef& def) {
  if (cache != nullptr) return cache;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  if (def.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.construct != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.construct)});
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  // Copies `extra_slots` up to, not including, its own terminator; the one sentinel is appended
  // after.
  for (const PyType_Slot* s = def.extra_slots; s != nullptr && s->slot != 0; ++s) slots.push_back(*s);
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // With no `Py_tp_new` slot, this flag makes calling the class from Python raise TypeError.
  if (def.construct == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{def.name, def.basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  // Kept for the life of the process: a second module object reuses it.
  cache = reinterpret_cast<PyTypeObject*>(type);
  return cache;
}

}  // namespace zorbet::py
