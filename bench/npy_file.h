// A reader of the NumPy .npy arrays the vector benchmarks exchange with their
// Python drivers: little-endian float32 or int32, C order, one or two
// dimensions. The whole file is read into memory and the header parsed
// through a bounds-checked cursor; anything else (another dtype, Fortran
// order, a shape whose bytes the file does not hold) is refused with a Format
// error naming the file. A plain value; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet::bench {

// Rows of `cols` values; a one-dimensional array is `rows` rows of one value.
template <class T>
struct NpyArray {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<T> values;

  const T* row(size_t i) const { return values.data() + i * cols; }
};

// The array in `bytes` ("what" names it in errors). T is float ("<f4") or
// int32_t ("<i4").
template <class T>
Result<NpyArray<T>> parse_npy(ByteSpan bytes, const std::string& what);

// The array in the file at `path`: its read error (Io) or parse_npy's.
template <class T>
Result<NpyArray<T>> read_npy(const std::string& path);

}  // namespace zorbet::bench
