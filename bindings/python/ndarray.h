// NumPy at the module's edge. The array interface is loaded through NumPy's
// capsule on the first call that needs it, never at import. Nothing outside
// ndarray.cc sees a NumPy type: an array argument is described by an
// `F32Array`, and results are made by `f32_vec_into_ndarray`.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "converters.h"

namespace zorbet::py {

// A NumPy array argument whose element type is the native float32 (by
// equivalence with the native float32 descriptor: a byte-swapped '>f4' array
// is not one) and whose dimensions are as asked. Borrowed for the call.
struct F32Array {
  PyObject* object = nullptr;
  int ndim = 0;
  // Unused dimensions are 1, with the stride of one element.
  Py_ssize_t shape[2] = {0, 1};
  Py_ssize_t strides[2] = {4, 4};
  const char* data = nullptr;
  bool c_contiguous = false;
  bool f_contiguous = false;
  bool aligned = false;

  size_t rows() const { return static_cast<size_t>(shape[0]); }
  // Elements of one row: 1 for a 1-D array's "rows".
  size_t columns() const { return static_cast<size_t>(shape[1]); }
  size_t size() const { return rows() * columns(); }
};

// Fills `out` when `object` is a float32 array of `ndim` dimensions; false
// otherwise, with an exception set only if NumPy could not be loaded.
bool as_f32_array(PyObject* object, int ndim, F32Array& out);

// The layout the engine reads: C- or Fortran-contiguous, aligned, with a
// data pointer; an array with no elements passes whatever its flags. A
// failure is a Format error with the caller's `message`.
Status check_f32_layout(const F32Array& array, std::string_view message);

// The elements copied out, rows in row order, from either layout.
std::vector<float> copy_f32_rows(const F32Array& array);

// A one-dimensional, writeable float32 array that adopts `values` without a
// copy: a capsule owning the buffer is the array's base. New reference, or
// null with the exception set.
PyObject* f32_vec_into_ndarray(std::vector<float>&& values);

template <int Dims>
struct F32ArrayArg {
  using Value = F32Array;
  static bool convert(PyObject* object, const ArgName& at, Value& out) {
    if (as_f32_array(object, Dims, out)) return true;
    if (PyErr_Occurred()) return false;
    return raise_argument_type(
        at, Dims == 1 ? "a 1-D float32 array (native byte order)" : "a 2-D float32 array (native byte order)", object);
  }
};
// A vector: one dimension.
using F32Vector = F32ArrayArg<1>;
// A batch of rows: two dimensions.
using F32Matrix = F32ArrayArg<2>;

}  // namespace zorbet::py
