// The int8 forms the UPQ search scans: the int8 row of a stored record (its
// decoded pair points in the rotated basis, unit-normalised and quantised to
// [-127, 127] with one scale per row), and the exact int8 dot product of a
// quantised query with such rows.
//
// Each has a scalar definition and SIMD kernels (AVX2 with FMA; AVX-512 with
// VNNI for the dot product) picked once per process from CPUID; every kernel
// gives the scalar definition's integers and scales bit for bit, so a result
// never depends on the CPU. Tests may force a kernel.
//
// Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace zorbet {

// The codec tables a row is decoded with: `cells` cell points (x, y
// interleaved) and one scale per pair.
struct UpqRowTables {
  const float* points = nullptr;
  uint32_t cells = 0;
  const float* sigma = nullptr;
  size_t num_pairs = 0;
};

// Writes the 2 * num_pairs int8 values of `record` into `out` and returns the
// dequantisation scale that turns them back into the unit-normalised decoded
// record. The record must hold the codec's full record length (four bytes are
// read from the byte of each code). A code not below `cells` is Integrity
// "UpqCodec: pair {} decodes to cell {} >= cells {}" for the first such pair.
//
// Per pair p: x = sigma[p] * point, s += fma(x0, x0, x1 * x1) in pair order;
// then x /= max(sqrt(s), 1e-12) (one reciprocal), k = 127 / max(max |x|,
// 1e-12) ignoring NaNs, out = x * k rounded half away from zero and clamped to
// [-127, 127] (NaN gives 0), and the scale is 1 / k. All in f32.
Result<float> upq_int8_row(const UpqRowTables& tables, const uint8_t* record, int8_t* out);

// What a search that must not lose a record needs to know of a row's error:
// `norm`, the Euclidean norm of the decoded record x (the float values
// sigma[p] * point, before the unit normalisation), rounded to nearest
// float; `error`, at least ||x - c * row||_2 with c = (double)norm *
// (double)scale, rounded up. Both are worked out in double from x itself,
// so they hold whichever kernel made the row. Non-finite decoded values
// give a non-finite norm. The record must be one upq_int8_row accepted.
struct UpqRowBound {
  float norm = 0.0f;
  float error = 0.0f;
};
UpqRowBound upq_int8_row_bound(const UpqRowTables& tables, const uint8_t* record, const int8_t* row, float scale);

// The exact dot product of two int8 vectors of n values, summed in 32 bits
// (wrapping, which no row of a real dimension reaches).
int32_t upq_int8_dot(const int8_t* a, const int8_t* b, size_t n);

// For each candidate row id r in `ids`: scores[i] = -(float)dot(query, row r)
// * scales[r], row r being rows[r * dim .. r * dim + dim - 1]. The dot runs
// over min(dim, query length) values.
void upq_int8_scan(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                   std::span<const uint32_t> ids, float* scores);

// For each i: out[i] = the exact dot of `query` with the row at
// positions[i], over min(width, query length) values.
void upq_int8_dots(std::span<const int8_t> query, const int8_t* rows, size_t width, std::span<const uint32_t> positions,
                   int32_t* out);

// Kernels, slowest first.
enum class UpqInt8Kernel : uint8_t { kScalar, kAvx2, kAvx512 };

UpqInt8Kernel upq_int8_kernel();
const char* upq_int8_kernel_name(UpqInt8Kernel kernel);
// Whether this CPU can run the kernel.
bool upq_int8_kernel_available(UpqInt8Kernel kernel);
// Forces a kernel for every thread; false, changing nothing, when the CPU
// lacks it.
bool upq_int8_force_kernel_for_testing(UpqInt8Kernel kernel);
// Back to the run-time choice.
void upq_int8_unforce_kernel_for_testing();

}  // namespace zorbet
