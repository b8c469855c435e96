#include "ndarray.h"

#include <cstring>
#include <memory>

// The array interface table lives here only; the interpreter hands it over
// through NumPy's capsule when `load_numpy` first runs.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zorbet_numpy_api
#include <numpy/arrayobject.h>

namespace zorbet::py {

namespace {

// False with ImportError (or what NumPy raised) set when NumPy cannot load.
bool load_numpy() {
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

PyArray_Descr* native_f32_descr() {
  // Made once: NumPy keeps the builtin descriptors for the process.
  static PyArray_Descr* descr = PyArray_DescrFromType(NPY_FLOAT32);
  return descr;
}

constexpr const char* kCapsuleName = "zorbet.f32_buffer";

void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

bool as_f32_array(PyObject* object, int ndim, F32Array& out) {
  if (!load_numpy()) return false;
  if (!PyArray_Check(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim) return false;
  PyArray_Descr* f32 = native_f32_descr();
  if (f32 == nullptr) return false;
  // Most float32 arrays share NumPy's own descriptor: the same object needs
  // no comparison.
  PyArray_Descr* descr = PyArray_DESCR(array);
  if (descr != f32 && !PyArray_EquivTypes(descr, f32)) return false;
  out.object = object;
  out.ndim = ndim;
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  out.shape[0] = dims[0];
  out.strides[0] = strides[0];
  if (ndim == 2) {
    out.shape[1] = dims[1];
    out.strides[1] = strides[1];
  } else {
    out.shape[1] = 1;
    out.strides[1] = static_cast<Py_ssize_t>(sizeof(float));
  }
  out.data = static_cast<const char*>(PyArray_DATA(array));
  out.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
  out.f_contiguous = PyArray_IS_F_CONTIGUOUS(array);
  out.aligned = PyArray_ISALIGNED(array);
  return true;
}

PyObject* f32_vec_into_ndarray(std::vector<float>&& values) {
  if (!load_numpy()) return nullptr;
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  if (values.empty()) {
    // No buffer to adopt (and a capsule refuses a null pointer).
    return PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  }
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  PyObject* capsule = PyCapsule_New(owned.get(), kCapsuleName, free_buffer);
  if (capsule == nullptr) return nullptr;
  std::vector<float>* buffer = owned.release();
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(float))};
  PyObject* array =
      PyArray_New(&PyArray_Type, 1, dims, NPY_FLOAT32, strides, buffer->data(), 0, NPY_ARRAY_CARRAY, nullptr);
  if (array == nullptr) {
    Py_DECREF(capsule);
    return nullptr;
  }
  // Steals the capsule, which frees the buffer when the array goes.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

}  // namespace zorbet::py
