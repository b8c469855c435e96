// The zorbet._native extension module: multi-phase initialisation with one
// exec slot, written against the limited API only.
#include <Python.h>

#ifndef ZORBET_VERSION
#error "ZORBET_VERSION must be defined by the build (the CMake project version)"
#endif

namespace {

constexpr const char kFormatVersion[] = ZORBET_VERSION;

PyObject* format_version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kFormatVersion);
}

PyMethodDef module_methods[] = {
    {"format_version", format_version, METH_NOARGS,
     "format_version()\n\nReturn the core engine's version string."},
    {nullptr, nullptr, 0, nullptr},
};

// Names the module exports, in order; later classes and exceptions append here.
int module_exec(PyObject* module) {
  PyObject* all = Py_BuildValue("[s]", "format_version");
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zorbet._native",
    "Embedded single-file record store with hybrid retrieval (native core).",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&module_def); }
