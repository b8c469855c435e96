/*
 * Ties the codec kernel choice to this CPU: a switch that is never forced answers the
 * availability, name and best-kind queries for every kernel family.
 */
#include "codec/kernel_choice.h"

namespace zorbet {

namespace {

// The CPU's kinds, never forced.
constinit const KernelSwitch g_cpu;

}  // namespace

SimdLevels codec_simd_levels(const CpuFeatures& cpu) { return {cpu.avx2 && cpu.fma, cpu.avx512f && cpu.avx512vl}; }

bool simd_kernel_available(SimdKernel kind) { return g_cpu.available(kind); }

const char* simd_kernel_name(SimdKernel kind) { return simd_level_name(kind, "scalar"); }

SimdKernel best_simd_kernel() { return g_cpu.best(); }

}  // namespace zorbet
