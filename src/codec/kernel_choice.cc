#include "codec/kernel_choice.h"

namespace zorbet {

namespace {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;
};

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = [] {
    CpuFeatures c;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    c.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    c.avx512 = c.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
    return c;
  }();
  return f;
}

}  // namespace

bool simd_kernel_available(SimdKernel kind) {
  switch (kind) {
    case SimdKernel::kAvx512: return cpu_features().avx512;
    case SimdKernel::kAvx2: return cpu_features().avx2;
    case SimdKernel::kScalar: return true;
  }
  return false;
}

const char* simd_kernel_name(SimdKernel kind) {
  switch (kind) {
    case SimdKernel::kAvx512: return "avx512";
    case SimdKernel::kAvx2: return "avx2";
    case SimdKernel::kScalar: break;
  }
  return "scalar";
}

SimdKernel best_simd_kernel() {
  if (cpu_features().avx512) return SimdKernel::kAvx512;
  if (cpu_features().avx2) return SimdKernel::kAvx2;
  return SimdKernel::kScalar;
}

}  // namespace zorbet
