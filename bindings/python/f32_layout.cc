/*
 * Copies float32 elements out of an F32Layout in row order. C-contiguous data goes over in one
 * memcpy, and any other layout is read one element at a time by its byte strides.
 */
#include "f32_layout.h"

#include <cstring>

namespace zorbet::py {

Error f32_layout_error(std::string_view message) { return Error::format(std::string(message)); }

void copy_f32_row(const F32Layout& array, size_t row, float* out) {
  // strides[0] is in bytes, so row r begins r * strides[0] bytes after data.
  const char* at = array.data + static_cast<ptrdiff_t>(row) * array.strides[0];
  if (array.c_contiguous) {
    std::memcpy(out, at, array.columns() * sizeof(float));
    return;
  }
  // Without C order the elements of a row need not be adjacent, so each is read strides[1] bytes
  // after the previous one.
  for (size_t c = 0; c < array.columns(); ++c) {
    std::memcpy(out + c, at + static_cast<ptrdiff_t>(c) * array.strides[1], sizeof(float));
  }
}

void copy_f32_rows(const F32Layout& array, float* out) {
  if (array.size() == 0) return;
  if (array.c_contiguous) {
    std::memcpy(out, array.data, array.size() * sizeof(float));
    return;
  }
  for (size_t r = 0; r < array.rows(); ++r) copy_f32_row(array, r, out + r * array.columns());
}

std::vector<float> copy_f32_rows(const F32Layout& array) {
  if (array.size() == 0) return {};
  if (array.c_contiguous) {
    // Made from the range: no zero fill before the copy.
    const auto* first = reinterpret_cast<const float*>(array.data);
    return std::vector<float>(first, first + array.size());
  }
  std::vector<float> values(array.size());
  copy_f32_rows(array, values.data());
  return values;
}

}  // namespace zorbet::py
