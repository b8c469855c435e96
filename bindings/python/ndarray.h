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
#include "f32_layout.h"

namespace zorbet::py {

// A NumPy array argument whose element type is the native float32 (by
// equivalence with the native float32 descriptor: a byte-swapped '>f4' array
// is not one) and whose dimensions are as asked. Borrowed for the call.
struct F32Array : F32Layout {
  PyObject* object = nullptr;
};

// Fills `out` when `object` is a float32 array of `ndim` dimensions; false
// otherwise, with an exception set only if NumPy could not be loaded.
bool as_f32_array(PyObject* object, int ndim, F32Array& out);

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
