// Run-time choice between a codec kernel's scalar twin and its SIMD versions.
//
// Each kernel family (the rotation, and every other vector kernel of the
// codecs) owns one KernelSwitch. By default it picks the widest kind the CPU
// supports (checked once with CPUID); tests force each kind in turn to
// compare it with the scalar twin, which every SIMD version must equal bit
// for bit. The switch is a process-wide atomic read on every call; forcing
// affects every thread and is meant for tests and benchmarks only.
#pragma once

#include <atomic>
#include <cstdint>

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

class KernelSwitch {
 public:
  // The forced kind, else the widest available one.
  SimdKernel current() const {
    const int forced = forced_.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<SimdKernel>(forced) : best_simd_kernel();
  }
  // Returns false and changes nothing when the CPU lacks the kind.
  bool force(SimdKernel kind) {
    if (!simd_kernel_available(kind)) return false;
    forced_.store(static_cast<int>(kind), std::memory_order_relaxed);
    return true;
  }
  // Back to the run-time choice.
  void unforce() { forced_.store(-1, std::memory_order_relaxed); }

 private:
  std::atomic<int> forced_{-1};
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
