// The shape every class of the module shares: a heap type derived directly
// from `object`, made once per process and kept for its life; final (no
// base-type flag, so subclassing raises TypeError); without instance dict or
// weak references. A class that Python may call gets a constructor taking no
// arguments; the others refuse to be instantiated from Python.
//
// An instance is an `Instance<State>`: the object header, the borrow count
// (borrow.h) and the class's state, a C++ value made when the object is made
// and destroyed with it.
#pragma once

#include <Python.h>

#include <new>

#include "borrow.h"
#include "process_bound.h"

namespace zorbet::py {

template <class State>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  State state;
};

struct NativeClassDef {
  // "builtins.<Name>": no module of its own, so `__module__` reads "builtins".
  const char* name;
  // Null for none; otherwise kept by the type.
  const char* doc;
  int basic_size;
  destructor dealloc;
  // Null when Python may not call the class.
  newfunc construct;
  // Each null or a static table: methods, then further slots ending in {0, nullptr}.
  PyMethodDef* methods;
  const PyType_Slot* extra_slots;
};

// The class of `def`, made on first need and cached in `cache` (a static of
// the caller) for the life of the process; the interpreter lock makes the
// first call the only one that makes it. Borrowed reference, or null with
// the exception set.
PyTypeObject* native_class(PyTypeObject*& cache, const NativeClassDef& def);

// Makes a new instance of `type` with a default-made state; null with the
// exception set.
template <class State>
Instance<State>* new_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* self = reinterpret_cast<Instance<State>*>(object);
  new (&self->borrow) BorrowFlag();
  try {
    new (&self->state) State();
  } catch (...) {
    // The state never existed: free the memory without running its destructor.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(object);
    Py_DECREF(type);
    throw;
  }
  return self;
}

template <class State>
void dealloc_instance(PyObject* object) {
  auto* self = reinterpret_cast<Instance<State>*>(object);
  // A state inherited across fork() is left as it is (process_bound.h).
  if (made_here(self->state)) self->state.~State();
  self->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(object);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(object);
  // An instance of a heap type owns a reference to its type.
  Py_DECREF(type);
}

// The constructor of a class Python may call: no arguments at all.
template <class State>
PyObject* construct_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Sets the TypeError of a constructor given arguments; false when none were given.
bool refuse_constructor_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class State>
PyObject* construct_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (refuse_constructor_arguments(type, args, kwargs)) return nullptr;
  try {
    return reinterpret_cast<PyObject*>(new_instance<State>(type));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <class State>
constexpr NativeClassDef native_class_def(const char* name, const char* doc, bool constructible,
                                          PyMethodDef* methods = nullptr, const PyType_Slot* extra_slots = nullptr) {
  return NativeClassDef{name,
                        doc,
                        static_cast<int>(sizeof(Instance<State>)),
                        &dealloc_instance<State>,
                        constructible ? &construct_instance<State> : nullptr,
                        methods,
                        extra_slots};
}

}  // namespace zorbet::py
