// The QAM codec's kernels at d = 768, one thread, each with its SIMD kernel
// (the run-time choice) beside its scalar twin (forced): the rotation, the
// encode, the float distance and the sliding distance per vector. Then the
// goal: a sliding-engine scan over 100,000 records (inverse norms
// precomputed, as the vector search state holds them) against a float32
// dot-product scan (8-lane FMA) over the same vectors; the sliding scan
// should score at least 2x the records per second. The summary at the end
// prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "codec/kernel_choice.h"
#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/qam_sliding.h"
#include "codec/rotation.h"

namespace {

using namespace zorbet;

constexpr uint32_t kDim = 768;
constexpr size_t kScanRecords = 100000;

// SplitMix64 values, roughly normal (sum of four uniforms).
std::vector<float> seeded(uint64_t seed, size_t n) {
  std::vector<float> v(n);
  uint64_t s = seed;
  auto next = [&] {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<float>((z ^ (z >> 31)) >> 40) * (2.0f / 16777216.0f) - 1.0f;
  };
  for (float& x : v) x = (next() + next() + next() + next()) * 0.8660254f;
  return v;
}

const QamLloydMaxCodec& codec() {
  static const std::shared_ptr<const QamLloydMaxCodec> c = [] {
    std::vector<std::vector<float>> sample;
    const std::vector<float> flat = seeded(1, 1000 * kDim);
    for (size_t i = 0; i < 1000; ++i) sample.emplace_back(flat.begin() + i * kDim, flat.begin() + (i + 1) * kDim);
    return *QamLloydMaxCodec::from_params(*calibrate_qam_params(kDim, 5, 6, sample));
  }();
  return *c;
}

// The scan set: the float vectors, their records (contiguous) and the
// records' inverse base norms.
struct ScanSet {
  std::vector<float> vectors;
  std::vector<uint8_t> records;
  std::vector<float> inv_norms;
};

const ScanSet& scan_set() {
  static const ScanSet s = [] {
    ScanSet out;
    out.vectors = seeded(2, kScanRecords * kDim);
    const QamLloydMaxCodec& c = codec();
    const QamSlidingEngine& e = **c.sliding_engine();
    out.records.resize(kScanRecords * c.record_len());
    out.inv_norms.resize(kScanRecords);
    for (size_t i = 0; i < kScanRecords; ++i) {
      const Bytes r = *c.encode(std::span<const float>(out.vectors.data() + i * kDim, kDim));
      std::copy(r.begin(), r.end(), out.records.begin() + i * c.record_len());
      const float n = e.base_norm(r);
      out.inv_norms[i] = n > 1e-12f ? 1.0f / n : 0.0f;
    }
    return out;
  }();
  return s;
}

// Arg 0: the run-time choice; arg 1: the scalar twin forced; arg 2: the
// AVX2 kernel forced (where an AVX-512 one exists).
struct Force {
  std::vector<std::unique_ptr<ScopedKernelForce>> held;
  Force(const benchmark::State& state, std::initializer_list<KernelSwitch*> switches) {
    if (state.range(0) == 0) return;
    const SimdKernel kind = state.range(0) == 1 ? SimdKernel::kScalar : SimdKernel::kAvx2;
    for (KernelSwitch* sw : switches) held.push_back(std::make_unique<ScopedKernelForce>(*sw, kind));
  }
};

// The kernel that ran: an AVX-512 CPU runs the AVX2 kernel of the kernels
// that have no AVX-512 version (all but the rotation, the sliding scan and
// the float distance).
void label(benchmark::State& state, const KernelSwitch& sw, bool has_avx512 = false) {
  SimdKernel k = sw.current();
  if (k == SimdKernel::kAvx512 && !has_avx512) k = SimdKernel::kAvx2;
  state.SetLabel(state.range(0) == 1 ? "scalar twin" : simd_kernel_name(k));
}

void BM_Rotation(benchmark::State& state) {
  Force f(state, {&rotation_kernel_switch()});
  label(state, rotation_kernel_switch(), true);
  std::vector<float> x = seeded(3, kDim);
  const QamLloydMaxCodec& c = codec();
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_hadamard_forward(x, c.signs(), c.block_size()).ok());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rotation)->Arg(0)->Arg(1);

void BM_Encode(benchmark::State& state) {
  Force f(state, {&rotation_kernel_switch(), &qam::pair_radii_kernel_switch()});
  label(state, qam::pair_radii_kernel_switch());
  const std::vector<float> x = seeded(4, kDim);
  const QamLloydMaxCodec& c = codec();
  for (auto _ : state) benchmark::DoNotOptimize(c.encode(x));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_FloatDistance(benchmark::State& state) {
  Force f(state, {&qam::distance_kernel_switch()});
  label(state, qam::distance_kernel_switch(), true);
  const QamLloydMaxCodec& c = codec();
  const QamPreparedQuery q = *c.prepare_query_rotated(seeded(5, kDim));
  const Bytes record = *c.encode(seeded(6, kDim));
  std::vector<uint32_t> amp(c.num_pairs()), phase(c.num_pairs());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        c.asymmetric_distance_with_rotated_scratch(q.rotated, q.norm, record, Metric::Cosine, amp, phase));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloatDistance)->Arg(0)->Arg(1)->Arg(2);

void BM_SlidingDistance(benchmark::State& state) {
  Force f(state, {&qam::sliding_dot_kernel_switch(), &qam::base_norm_kernel_switch()});
  label(state, qam::sliding_dot_kernel_switch(), true);
  const QamLloydMaxCodec& c = codec();
  const QamSlidingEngine& e = **c.sliding_engine();
  const QamSlidingQuery q = *e.prepare_query(seeded(5, kDim));
  const Bytes record = *c.encode(seeded(6, kDim));
  for (auto _ : state) benchmark::DoNotOptimize(e.asymmetric_distance(q, record));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlidingDistance)->Arg(0)->Arg(1);

double g_sliding_rate = 0;
double g_dot_rate = 0;

// Arg 0: the run-time choice; 1: AVX2 forced; 2: the scalar twin.
void BM_SlidingScan100k(benchmark::State& state) {
  std::unique_ptr<ScopedKernelForce> force;
  if (state.range(0) > 0) {
    force = std::make_unique<ScopedKernelForce>(qam::sliding_dot_kernel_switch(),
                                                state.range(0) == 1 ? SimdKernel::kAvx2 : SimdKernel::kScalar);
  }
  state.SetLabel(simd_kernel_name(qam::sliding_dot_kernel_switch().current()));
  const ScanSet& s = scan_set();
  const QamLloydMaxCodec& c = codec();
  const QamSlidingEngine& e = **c.sliding_engine();
  const QamSlidingQuery q = *e.prepare_query(seeded(7, kDim));
  const size_t len = c.record_len();
  for (auto _ : state) {
    float best = INFINITY;
    for (size_t i = 0; i < kScanRecords; ++i) {
      const Result<float> d =
          e.asymmetric_distance_with_inv_norm(q, ByteSpan(s.records.data() + i * len, len), s.inv_norms[i]);
      if (d.ok() && *d < best) best = *d;
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kScanRecords);
  state.counters["records/s"] =
      benchmark::Counter(double(state.iterations() * kScanRecords), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlidingScan100k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// n a multiple of 16.
__attribute__((target("avx2,fma"))) float dot_f32_fma(const float* a, const float* b, size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  for (size_t i = 0; i < n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
  float sum = 0;
  for (float v : lanes) sum += v;
  return sum;
}

void BM_F32DotScan100k(benchmark::State& state) {
  if (!simd_kernel_available(SimdKernel::kAvx2)) {
    state.SkipWithError("no AVX2");
    return;
  }
  const ScanSet& s = scan_set();
  const std::vector<float> q = seeded(7, kDim);
  for (auto _ : state) {
    float best = INFINITY;
    for (size_t i = 0; i < kScanRecords; ++i) {
      const float d = -dot_f32_fma(q.data(), s.vectors.data() + i * kDim, kDim);
      if (d < best) best = d;
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * kScanRecords);
  state.counters["records/s"] =
      benchmark::Counter(double(state.iterations() * kScanRecords), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_F32DotScan100k)->Unit(benchmark::kMillisecond);

// Keeps the best rates of the two scans for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("records/s");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      // The sliding scan's figure is the run-time choice's (arg 0).
      if (name.find("SlidingScan100k/0") == std::string::npos && name.find("F32DotScan") == std::string::npos) continue;
      double& slot = name.find("SlidingScan") != std::string::npos ? g_sliding_rate : g_dot_rate;
      slot = std::max(slot, double(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_sliding_rate > 0 && g_dot_rate > 0) {
    std::printf("\nscan of %zu records at d = %u, one thread:\n", kScanRecords, kDim);
    std::printf("  sliding engine (5+6):   %.3g records/s\n", g_sliding_rate);
    std::printf("  float32 dot (8-lane FMA): %.3g records/s\n", g_dot_rate);
    std::printf("  ratio: %.2fx (goal >= 2x)\n", g_sliding_rate / g_dot_rate);
  }
  return 0;
}
