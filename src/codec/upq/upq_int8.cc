#include "codec/upq/upq_int8.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/prefetch.h"
#include "base/simd_choice.h"
#include "base/worker_pool.h"
#include "codec/upq/upq_geometry.h"
#include "codec/upq/upq_int8_kernels.h"

namespace zorbet {

namespace {

std::vector<float>& row_scratch() {
  thread_local std::vector<float> scratch;
  return scratch;
}
// Made on each pool thread as it starts (base/worker_pool.h).
[[maybe_unused]] const bool g_row_scratch_made = pool::make_on_pool_threads([] { row_scratch(); });

}  // namespace

namespace upq_int8_internal {

float int8_row_scalar(const UpqRowTables& t, const uint8_t* record, int8_t* out, size_t* bad_pair, uint32_t* bad_code) {
  const size_t dim = 2 * t.num_pairs;
  std::vector<float>& scratch = row_scratch();
  if (scratch.size() < dim) scratch.resize(dim);
  float* x = scratch.data();
  float s = 0.0f;
  for (size_t p = 0; p < t.num_pairs; ++p) {
    const uint32_t code = upq_load_code(record, p);
    if (code >= t.cells) {
      *bad_pair = p;
      *bad_code = code;
      return 0.0f;
    }
    const float x0 = t.sigma[p] * t.points[2 * size_t{code}];
    const float x1 = t.sigma[p] * t.points[2 * size_t{code} + 1];
    x[2 * p] = x0;
    x[2 * p + 1] = x1;
    s = s + std::fma(x0, x0, x1 * x1);
  }
  const float inv = 1.0f / std::fmax(std::sqrt(s), 1e-12f);
  float m = 0.0f;
  for (size_t j = 0; j < dim; ++j) {
    x[j] = x[j] * inv;
    const float a = std::fabs(x[j]);
    if (a > m) m = a;  // NaN never compares greater
  }
  const float k = 127.0f / std::fmax(m, 1e-12f);
  for (size_t j = 0; j < dim; ++j) out[j] = quantize_one(x[j] * k);
  return 1.0f / k;
}

int32_t int8_dot_scalar(const int8_t* a, const int8_t* b, size_t n) {
  uint32_t sum = 0;
  for (size_t j = 0; j < n; ++j) sum += static_cast<uint32_t>(int32_t{a[j]} * int32_t{b[j]});
  return static_cast<int32_t>(sum);
}

}  // namespace upq_int8_internal

namespace {

using namespace upq_int8_internal;

SimdLevels int8_levels(const CpuFeatures& cpu) {
  return {cpu.avx2 && cpu.fma, cpu.avx512f && cpu.avx512bw && cpu.avx512vl && cpu.avx512vnni};
}

constinit SimdChoice<UpqInt8Kernel> g_kernel(&int8_levels);

using DotFn = int32_t (*)(const int8_t*, const int8_t*, size_t);

DotFn dot_for(UpqInt8Kernel k) {
  switch (k) {
    case UpqInt8Kernel::kAvx512: return int8_dot_avx512;
    case UpqInt8Kernel::kAvx2: return int8_dot_avx2;
    case UpqInt8Kernel::kScalar: break;
  }
  return int8_dot_scalar;
}

}  // namespace

bool upq_int8_kernel_available(UpqInt8Kernel kernel) { return g_kernel.available(kernel); }

UpqInt8Kernel upq_int8_kernel() { return g_kernel.current(); }

const char* upq_int8_kernel_name(UpqInt8Kernel kernel) { return simd_level_name(kernel, "scalar"); }

bool upq_int8_force_kernel_for_testing(UpqInt8Kernel kernel) { return g_kernel.force(kernel); }

void upq_int8_unforce_kernel_for_testing() { g_kernel.unforce(); }

Result<float> upq_int8_row(const UpqRowTables& tables, const uint8_t* record, int8_t* out) {
  size_t bad_pair = kNoBadPair;
  uint32_t bad_code = 0;
  // The row has no AVX-512 kernel of its own: its cost is the sequential sum
  // of squares, which wider vectors do not shorten.
  const float scale = upq_int8_kernel() == UpqInt8Kernel::kScalar
                          ? int8_row_scalar(tables, record, out, &bad_pair, &bad_code)
                          : int8_row_avx2(tables, record, out, &bad_pair, &bad_code);
  if (bad_pair != kNoBadPair) {
    return Error::integrity("UpqCodec: pair " + std::to_string(bad_pair) + " decodes to cell " +
                            std::to_string(bad_code) + " >= cells " + std::to_string(tables.cells));
  }
  return scale;
}

UpqRowBound upq_int8_row_bound(const UpqRowTables& tables, const uint8_t* record, const int8_t* row, float scale) {
  // Two passes: the norm first, since c depends on its float.
  double sum = 0.0;
  for (size_t p = 0; p < tables.num_pairs; ++p) {
    const uint32_t code = upq_load_code(record, p);
    for (size_t h = 0; h < 2; ++h) {
      const double x = tables.sigma[p] * tables.points[2 * size_t{code} + h];
      sum += x * x;
    }
  }
  const double norm = std::sqrt(sum);
  UpqRowBound bound;
  bound.norm = static_cast<float>(norm);
  const double c = static_cast<double>(bound.norm) * static_cast<double>(scale);  // exact: 24 by 24 bits
  double err = 0.0;
  for (size_t p = 0; p < tables.num_pairs; ++p) {
    const uint32_t code = upq_load_code(record, p);
    for (size_t h = 0; h < 2; ++h) {
      const double d = static_cast<double>(tables.sigma[p] * tables.points[2 * size_t{code} + h]) - c * row[2 * p + h];
      err += d * d;
    }
  }
  // Each difference is off by at most 2^-52 (|c row| + |d|) and the sum by
  // far less than 1e-12 of itself; |c row| is within norm + error.
  const double e = std::sqrt(err);
  const double up = e * (1.0 + 1e-12) + 1e-15 * (norm + e) + 1e-300;
  float f = static_cast<float>(up);
  if (static_cast<double>(f) < up) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  bound.error = f;
  return bound;
}

namespace {

// The dot kernel for many rows against one query: the AVX2 kernel has a
// faster form for a query without -128.
DotFn dot_for_query(std::span<const int8_t> query) {
  const DotFn dot = dot_for(upq_int8_kernel());
  if (dot == int8_dot_avx2 && std::find(query.begin(), query.end(), int8_t{-128}) == query.end()) {
    return int8_dot_avx2_query;
  }
  return dot;
}

}  // namespace

int32_t upq_int8_dot(const int8_t* a, const int8_t* b, size_t n) { return dot_for(upq_int8_kernel())(a, b, n); }

void upq_int8_dots(std::span<const int8_t> query, const int8_t* rows, size_t width, std::span<const uint32_t> positions,
                   int32_t* out) {
  const size_t n = std::min(width, query.size());
  const DotFn dot = dot_for_query(query.first(n));
  // A row is asked for this many rows before it is read: one row alone is
  // too short a stream for the hardware to run ahead of the dots.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i + kAhead < positions.size()) prefetch_bytes(rows + size_t{positions[i + kAhead]} * width, n);
    out[i] = dot(query.data(), rows + size_t{positions[i]} * width, n);
  }
}

void upq_int8_scan(std::span<const int8_t> query, const int8_t* rows, size_t dim, const float* scales,
                   std::span<const uint32_t> ids, float* scores) {
  const size_t n = std::min(dim, query.size());
  const DotFn dot = dot_for_query(query.first(n));
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t r = ids[i];
    const int32_t d = dot(query.data(), rows + r * dim, n);
    scores[i] = -static_cast<float>(d) * scales[r];
  }
}

}  // namespace zorbet
