// The sign-sketch prefilter over a large space: 1M sketches of 768 bits
// (96 MB, far past the caches), each scan choosing 1000 candidates.
//
// The physical limit in the same run is a plain read loop summing the same
// words: the serial scan aims at half its bytes per second or more. Each
// Hamming kernel is also measured forced, and the parallel scan (4096-row
// jobs on the worker pool) against the serial one. The summary printed at the
// end gives the serial scan's share of the read loop's bytes per second and
// the parallel speedup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "retrieval/sketch.h"

namespace {

using zorbet::HammingKernel;

constexpr size_t kRows = 1'000'000;
constexpr size_t kDim = 768;
constexpr size_t kWords = kDim / 64;
constexpr uint64_t kBudget = 1000;
constexpr size_t kBytes = kRows * kWords * 8;

struct Space {
  std::vector<uint64_t> matrix;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> query;
};

const Space& space() {
  static const Space s = [] {
    Space sp;
    std::mt19937_64 rng(42);
    sp.matrix.resize(kRows * kWords);
    for (uint64_t& w : sp.matrix) w = rng();
    sp.ids.resize(kRows);
    for (size_t j = 0; j < kRows; ++j) sp.ids[j] = j * 3 + 1;
    sp.query.resize(kWords);
    for (uint64_t& w : sp.query) w = rng();
    return sp;
  }();
  return s;
}

// Best wall times in seconds, 0 when not measured.
double g_best_read = 0;
double g_best_serial = 0;
double g_best_parallel = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void keep_best(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

void report(benchmark::State& state, double best) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["best_GB/s"] = best > 0 ? kBytes / best / 1e9 : 0;
}

zorbet::SketchScan scan(bool parallel) {
  const Space& sp = space();
  zorbet::SketchScan s;
  s.matrix = sp.matrix;
  s.stride = kWords;
  s.row_ids = sp.ids;
  s.query = sp.query;
  s.budget = kBudget;
  s.max_distance = kDim;
  s.parallel = parallel;
  return s;
}

void BM_PlainRead(benchmark::State& state) {
  const Space& sp = space();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (uint64_t w : sp.matrix) sum += w;
    benchmark::DoNotOptimize(sum);
    keep_best(g_best_read, seconds_since(t0));
  }
  report(state, g_best_read);
}
BENCHMARK(BM_PlainRead)->Name("Sketch/plain_read_96MB")->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void run_scan(benchmark::State& state, bool parallel, double& best) {
  const zorbet::SketchScan s = scan(parallel);
  std::vector<uint16_t> distances;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = zorbet::sketch_candidates(s, distances);
    if (!got.ok() || got->size() != kBudget) {
      state.SkipWithError("sketch_candidates failed");
      return;
    }
    benchmark::DoNotOptimize(got->data());
    keep_best(best, seconds_since(t0));
  }
  report(state, best);
  state.SetLabel(zorbet::hamming_kernel_name(zorbet::hamming_kernel()));
}

void BM_SerialScan(benchmark::State& state) { run_scan(state, false, g_best_serial); }
BENCHMARK(BM_SerialScan)
    ->Name("Sketch/serial_scan_1M_768bit")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParallelScan(benchmark::State& state) { run_scan(state, true, g_best_parallel); }
BENCHMARK(BM_ParallelScan)
    ->Name("Sketch/parallel_scan_1M_768bit")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_KernelScan(benchmark::State& state) {
  const auto kernel = static_cast<HammingKernel>(state.range(0));
  if (!zorbet::hamming_force_kernel_for_testing(kernel)) {
    state.SkipWithError("the CPU lacks this kernel");
    return;
  }
  double best = 0;
  run_scan(state, false, best);
  zorbet::hamming_unforce_kernel_for_testing();
  state.SetLabel(zorbet::hamming_kernel_name(kernel));
}
BENCHMARK(BM_KernelScan)
    ->Name("Sketch/serial_scan_kernel")
    ->ArgName("kernel")
    ->Arg(static_cast<int>(HammingKernel::kAvx512))
    ->Arg(static_cast<int>(HammingKernel::kAvx2))
    ->Arg(static_cast<int>(HammingKernel::kScalar))
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_best_read > 0 && g_best_serial > 0) {
    std::printf("\nserial sketch scan: %.2f GB/s, plain read loop: %.2f GB/s, ratio %.0f%% (goal >= 50%%)\n",
                kBytes / g_best_serial / 1e9, kBytes / g_best_read / 1e9, 100.0 * g_best_read / g_best_serial);
  }
  if (g_best_serial > 0 && g_best_parallel > 0) {
    std::printf("parallel sketch scan: %.2f GB/s, speedup %.2fx over serial\n", kBytes / g_best_parallel / 1e9,
                g_best_serial / g_best_parallel);
  }
  return 0;
}
