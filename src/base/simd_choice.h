// The run-time choice among the three levels of a SIMD kernel family: the
// scalar (portable) definition, an AVX2 version and an AVX-512 version,
// which every family gives bit-identical results for.
//
// A family states what the CPU must have for each SIMD level (a function of
// CpuFeatures, cpu_features.h). The AVX-512 level is offered only where the
// AVX2 one is too: AVX-512 kernels hand short tails to their AVX2 twins. By
// default a family runs the widest level the CPU offers it. Tests and
// benchmarks may force a level for the whole process; forcing a level the
// CPU lacks is refused and changes nothing.
//
// `Kind` is the family's own enum of the three levels, slowest first (0
// scalar, 1 AVX2, 2 AVX-512). A SimdChoice is constant-initialised (it may
// live at namespace scope); the forced level is an atomic read on every
// call, and forcing affects every thread.
#pragma once

#include <atomic>
#include <type_traits>

#include "base/cpu_features.h"

namespace zorbet {

// The SIMD levels of one family this CPU can run.
struct SimdLevels {
  bool avx2 = false;
  bool avx512 = false;
};
using SimdLevelsFn = SimdLevels (*)(const CpuFeatures&);

template <class Kind>
class SimdChoice {
  static_assert(std::is_enum_v<Kind>, "the levels of a family are an enum: scalar, AVX2, AVX-512");

 public:
  explicit constexpr SimdChoice(SimdLevelsFn levels) : levels_(levels) {}
  SimdChoice(const SimdChoice&) = delete;
  SimdChoice& operator=(const SimdChoice&) = delete;

  // Whether this CPU runs `kind` (the scalar level always).
  bool available(Kind kind) const {
    const SimdLevels l = levels_(cpu_features());
    switch (static_cast<int>(kind)) {
      case 0: return true;
      case 1: return l.avx2;
      case 2: return l.avx2 && l.avx512;
    }
    return false;
  }
  // The widest level this CPU runs (worked out once; a race only repeats
  // the same answer).
  Kind best() const {
    int best = best_.load(std::memory_order_relaxed);
    if (best < 0) {
      const SimdLevels l = levels_(cpu_features());
      best = !l.avx2 ? 0 : l.avx512 ? 2 : 1;
      best_.store(best, std::memory_order_relaxed);
    }
    return static_cast<Kind>(best);
  }
  // The forced level, else the widest.
  Kind current() const {
    const int forced = forced_.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<Kind>(forced) : best();
  }
  // False, changing nothing, when the CPU lacks `kind`.
  bool force(Kind kind) {
    if (!available(kind)) return false;
    forced_.store(static_cast<int>(kind), std::memory_order_relaxed);
    return true;
  }
  // Back to the widest level.
  void unforce() { forced_.store(-1, std::memory_order_relaxed); }

 private:
  SimdLevelsFn levels_;
  mutable std::atomic<int> best_{-1};
  std::atomic<int> forced_{-1};
};

// "avx512", "avx2", or `scalar_name` for the scalar level.
template <class Kind>
const char* simd_level_name(Kind kind, const char* scalar_name) {
  switch (static_cast<int>(kind)) {
    case 2: return "avx512";
    case 1: return "avx2";
  }
  return scalar_name;
}

}  // namespace zorbet
