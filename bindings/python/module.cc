// The zorbet._native extension module: multi-phase initialisation with one
// exec slot, written against the limited API only. Importing it makes its
// function, classes and exceptions and nothing else: no thread, no file, no
// NumPy (loaded on the first call that needs it).
#include <Python.h>

#include "classes.h"
#include "errors.h"
#include "log_sink.h"

#ifndef ZORBET_VERSION
#error "ZORBET_VERSION must be defined by the build (the CMake project version)"
#endif

namespace zorbet::py {

namespace {

constexpr const char kFormatVersion[] = ZORBET_VERSION;

PyObject* format_version(PyObject* /*module*/, PyObject* /*unused*/) { return PyUnicode_FromString(kFormatVersion); }

PyMethodDef format_version_def = {"format_version", format_version, METH_NOARGS,
                                  "format_version()\n--\n\nReturn the core engine's version string.\n\n"
                                  "Returns:\n    A str such as \"0.1.4\"."};

// Appends `name` to `__all__` (made on first use), then sets the attribute;
// steals `value`.
int add_export(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int status = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  if (status == 0) status = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return status;
}

// A borrowed class or exception as a new reference (null stays null).
PyObject* new_ref(void* object) {
  auto* ref = static_cast<PyObject*>(object);
  Py_XINCREF(ref);
  return ref;
}

struct ClassExport {
  const char* name;
  PyTypeObject* (*get)();
};

constexpr ClassExport kClasses[] = {
    {"Store", store_class},   {"Writer", writer_class}, {"Reader", reader_class},
    {"Schema", schema_class}, {"Space", space_class},   {"Record", record_class},
    {"Search", search_class}, {"Stored", stored_class}, {"Partitioned", partitioned_class},
    {"View", view_class},
};

// In this order, each name in `__all__` before its attribute; the first
// step that fails ends the import with its exception.
int native_module_exec(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(&format_version_def, nullptr, module_name);
  // Private, outside __all__: the package routes the engine's events to
  // logging when it is imported.
  PyObject* install = PyCFunction_NewEx(&install_log_sink_def, nullptr, module_name);
  Py_DECREF(module_name);
  if (add_export(module, "format_version", function) < 0) {
    Py_XDECREF(install);
    return -1;
  }
  if (install == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "_install_log_sink", install);
  Py_DECREF(install);
  if (added < 0) return -1;
  for (const ClassExport& c : kClasses) {
    if (add_export(module, c.name, new_ref(c.get())) < 0) return -1;
  }
  for (size_t i = 0; i < kExceptionClassCount; ++i) {
    auto which = static_cast<ExceptionClass>(i);
    if (add_export(module, exception_class_name(which), new_ref(exception_class(which))) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zorbet._native",
    "Embedded single-file record store with hybrid retrieval (native core).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zorbet::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&zorbet::py::module_def); }
