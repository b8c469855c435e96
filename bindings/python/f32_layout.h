// The layout of a float32 array argument as the binding reads it, apart from
// the Python object that carries it, so the code that checks and copies rows
// (and the field-spec builders over it) builds and tests without Python.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorbet::py {

struct F32Layout {
  int ndim = 0;
  // Unused dimensions are 1, with the stride of one element.
  ptrdiff_t shape[2] = {0, 1};
  ptrdiff_t strides[2] = {4, 4};
  const char* data = nullptr;
  bool c_contiguous = false;
  bool f_contiguous = false;
  bool aligned = false;

  size_t rows() const { return static_cast<size_t>(shape[0]); }
  // Elements of one row: 1 for a 1-D array's "rows".
  size_t columns() const { return static_cast<size_t>(shape[1]); }
  size_t size() const { return rows() * columns(); }
};

// The layout the engine reads: C- or Fortran-contiguous, aligned, with a
// data pointer; an array with no elements passes whatever its flags.
inline bool f32_layout_readable(const F32Layout& array) {
  return array.size() == 0 || ((array.c_contiguous || array.f_contiguous) && array.aligned && array.data != nullptr);
}

// The Format error with the caller's `message`.
Error f32_layout_error(std::string_view message);

// `f32_layout_readable`, or the Format error with the caller's `message`;
// in line, as every array argument passes here.
inline Status check_f32_layout(const F32Layout& array, std::string_view message) {
  if (f32_layout_readable(array)) return ok_status();
  return f32_layout_error(message);
}

// Row `row`'s `columns()` elements copied to `out`, from either layout.
void copy_f32_row(const F32Layout& array, size_t row, float* out);

// The copies below read arrays that passed `check_f32_layout`.

// The elements copied to `out` (room for `size()` floats), rows in row
// order, from either layout.
void copy_f32_rows(const F32Layout& array, float* out);

// The elements copied out, rows in row order, from either layout.
std::vector<float> copy_f32_rows(const F32Layout& array);

}  // namespace zorbet::py
