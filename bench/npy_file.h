// A reader of the NumPy .npy arrays the vector benchmarks exchange with their
// Python drivers: little-endian float32 or int32, C order, one or two
// dimensions. The header is parsed through a bounds-checked cursor, and from
// a file it is read with a length bound; the data is read only once the file
// is known to hold exactly the bytes its shape needs. Anything else (another
// dtype, Fortran order, an overlong header, a shape whose bytes the file
// does not hold, a path that is no regular file) is refused with an error
// naming the file. A plain value; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorbet::bench {

// The longest header read: NumPy writes a few dozen bytes, padded to 64.
inline constexpr uint32_t kMaxNpyHeaderBytes = 65536;

// Rows of `cols` values; a one-dimensional array is `rows` rows of one value.
template <class T>
struct NpyArray {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<T> values;

  const T* row(size_t i) const { return values.data() + i * cols; }
};

// The array in the file at `path` (errors name it). T is float ("<f4") or
// int32_t ("<i4").
template <class T>
Result<NpyArray<T>> read_npy(const std::string& path);

}  // namespace zorbet::bench
