// The instruction-set extensions of the CPU this process runs on, read with
// CPUID once, on first use, and shared by every run-time kernel choice
// (simd_choice.h). Off x86 or without the compiler's CPU builtins every flag
// is false, so only scalar kernels run.
//
// The value never changes after the first call; safe from any thread.
#pragma once

namespace zorbet {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool popcnt = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512vnni = false;
  bool avx512vbmi = false;
  bool avx512vpopcntdq = false;
};

const CpuFeatures& cpu_features();

}  // namespace zorbet
