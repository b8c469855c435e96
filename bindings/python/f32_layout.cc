#include "f32_layout.h"

#include <cstring>

namespace zorbet::py {

Status check_f32_layout(const F32Layout& array, std::string_view message) {
  if (array.size() == 0) return ok_status();
  if ((array.c_contiguous || array.f_contiguous) && array.aligned && array.data != nullptr) return ok_status();
  return Error::format(std::string(message));
}

void copy_f32_row(const F32Layout& array, size_t row, float* out) {
  const char* at = array.data + static_cast<ptrdiff_t>(row) * array.strides[0];
  if (array.c_contiguous) {
    std::memcpy(out, at, array.columns() * sizeof(float));
    return;
  }
  for (size_t c = 0; c < array.columns(); ++c) {
    std::memcpy(out + c, at + static_cast<ptrdiff_t>(c) * array.strides[1], sizeof(float));
  }
}

std::vector<float> copy_f32_rows(const F32Layout& array) {
  std::vector<float> values(array.size());
  if (values.empty()) return values;
  if (array.c_contiguous) {
    std::memcpy(values.data(), array.data, values.size() * sizeof(float));
    return values;
  }
  for (size_t r = 0; r < array.rows(); ++r) copy_f32_row(array, r, values.data() + r * array.columns());
  return values;
}

}  // namespace zorbet::py
