// Run-time choice between a codec kernel's scalar twin and its SIMD versions.
//
// Each kernel family (the rotation, and every other vector kernel of the
// codecs) owns one KernelSwitch, a SimdChoice (base/simd_choice.h) over the
// codecs' CPU needs. By default it picks the widest kind the CPU supports;
// tests force each kind in turn to compare it with the scalar twin, which
// every SIMD version must equal bit for bit. The switch is a process-wide
// atomic read on every call; forcing affects every thread and is meant for
// tests and benchmarks only.
#pragma once

#include <cstdint>

#include "base/simd_choice.h"

namespace zorbet {

// Slowest first. Avx2 needs AVX2 and FMA; Avx512 needs AVX-512F and
// AVX-512VL besides.
enum class SimdKernel : uint8_t { kScalar, kAvx2, kAvx512 };

// Whether this CPU can run kernels of that kind.
bool simd_kernel_available(SimdKernel kind);
// "scalar", "avx2" or "avx512".
const char* simd_kernel_name(SimdKernel kind);
// The widest kind this CPU runs.
SimdKernel best_simd_kernel();

// What the codec kernels need of the CPU for each SIMD kind.
SimdLevels codec_simd_levels(const CpuFeatures& cpu);

// current(): the forced kind, else the widest available one; force(kind):
// false, changing nothing, when the CPU lacks the kind; unforce(): back to
// the run-time choice.
class KernelSwitch : public SimdChoice<SimdKernel> {
 public:
  constexpr KernelSwitch() : SimdChoice<SimdKernel>(&codec_simd_levels) {}
};

// Forces a kind on a switch for the life of the guard, then restores the
// run-time choice. `ok()` is false when the CPU lacks the kind (nothing was
// forced).
class ScopedKernelForce {
 public:
  ScopedKernelForce(KernelSwitch& sw, SimdKernel kind) : sw_(sw), ok_(sw.force(kind)) {}
  ~ScopedKernelForce() {
    if (ok_) sw_.unforce();
  }
  ScopedKernelForce(const ScopedKernelForce&) = delete;
  ScopedKernelForce& operator=(const ScopedKernelForce&) = delete;
  bool ok() const { return ok_; }

 private:
  KernelSwitch& sw_;
  bool ok_;
};

}  // namespace zorbet
