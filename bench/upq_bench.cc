// The UPQ codec at d = 768 with 2048 cells, one thread: encode and decode per
// vector, the Rayleigh design fit, the int8 row of a record, and the int8 dot
// scan over 100,000 rows of 768 bytes (with each kernel forced in turn) beside
// a plain read loop over the same rows, the memory-bound floor the scan is
// measured against. The summary at the end prints the scan's and the read
// loop's bytes per second and their ratio (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/upq/upq_batch_distance.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "codec/upq/upq_design.h"
#include "codec/upq/upq_int8.h"

namespace {

using namespace zorbet;

// 768 int8 values per row make the scanned table 100,000 × 768 = 76,800,000 bytes.
constexpr uint32_t kDim = 768;
constexpr size_t kRows = 100000;

// Each benchmark seeds its own generator, so every run sees the same vectors.
std::vector<float> gaussian(std::mt19937_64& rng, size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

const UpqCodec& codec() {
  // Built once, by the first call, from 512 Gaussian rows drawn with seed 1, and shared by every
  // benchmark after that. A failed calibration or build aborts the process instead of measuring
  // without a codec.
  static const std::shared_ptr<const UpqCodec> c = [] {
    std::mt19937_64 rng(1);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 512; ++i) rows.push_back(gaussian(rng, kDim));
    auto params = calibrate_upq_params(kDim, 2048, 1, rows);
    if (!params.ok()) std::abort();
    auto built = UpqCodec::from_params(*params);
    if (!built.ok()) std::abort();
    return *built;
  }();
  return *c;
}

// 100,000 int8 rows of 768 values and their scales.
struct Rows {
  std::vector<int8_t> data;
  std::vector<float> scales;
  std::vector<uint32_t> ids;
};

const Rows& rows() {
  // Built once: int8 values drawn from [-127, 127] with seed 2, every scale 1/127, and ids 0 to
  // 99,999 in row order.
  static const Rows r = [] {
    Rows out;
    out.data.resize(kRows * kDim);
    out.scales.resize(kRows);
    out.ids.resize(kRows);
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<int> v(-127, 127);
    for (auto& x : out.data) x = static_cast<int8_t>(v(rng));
    for (size_t i = 0; i < kRows; ++i) {
      out.scales[i] = 1.0f / 127.0f;
      out.ids[i] = static_cast<uint32_t>(i);
    }
    return out;
  }();
  return r;
}

// Collector fills these while results are reported, and main reads them afterwards. Either one
// stays 0 when its benchmark is filtered out or reports no byte rate, and then no ratio is
// printed.
double g_scan_bytes_per_s = 0;
double g_read_bytes_per_s = 0;

void BM_Encode(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::vector<float> v = gaussian(rng, kDim);
  for (auto _ : state) benchmark::DoNotOptimize(codec().encode(v));
}
BENCHMARK(BM_Encode)->Name("Upq/encode_d768");

void BM_Decode(benchmark::State& state) {
  std::mt19937_64 rng(4);
  const Bytes rec = *codec().encode(gaussian(rng, kDim));
  for (auto _ : state) benchmark::DoNotOptimize(codec().decode_lossy(rec));
}
BENCHMARK(BM_Decode)->Name("Upq/decode_lossy_d768");

void BM_CosineDistance(benchmark::State& state) {
  std::mt19937_64 rng(5);
  const Bytes rec = *codec().encode(gaussian(rng, kDim));
  const UpqPreparedQuery q = *codec().prepare_query_rotated(gaussian(rng, kDim));
  for (auto _ : state) benchmark::DoNotOptimize(codec().cosine_distance(rec, q));
}
BENCHMARK(BM_CosineDistance)->Name("Upq/cosine_distance_d768");

// The prepared distance over 4096 records, one by one through the codec
// (arg -1) and batched with each kernel forced: what a Dot or L2 brute force
// pays per record.
void BM_PreparedDistances(benchmark::State& state) {
  constexpr size_t kRecords = 4096;
  std::mt19937_64 rng(8);
  std::vector<Bytes> records;
  for (size_t i = 0; i < kRecords; ++i) records.push_back(*codec().encode(gaussian(rng, kDim)));
  const std::vector<ByteSpan> spans(records.begin(), records.end());
  const UpqPreparedQuery q = *codec().prepare_query_rotated(gaussian(rng, kDim));
  std::vector<float> out(kRecords);
  // An argument of -1 times one codec call per record; 0 and 1 are cast to SimdKernel and forced
  // for the batched path.
  if (state.range(0) < 0) {
    for (auto _ : state) {
      for (size_t i = 0; i < kRecords; ++i) out[i] = *codec().asymmetric_distance_prepared(q, spans[i], Metric::Dot);
      benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per record");
  } else {
    // The kernel stays forced for the rest of this function; when the CPU lacks it, ok() is false
    // and the run is skipped.
    ScopedKernelForce force(upq_batch_distance_kernel_switch(), static_cast<SimdKernel>(state.range(0)));
    if (!force.ok()) {
      state.SkipWithError("kernel not available on this CPU");
      return;
    }
    for (auto _ : state) {
      upq_prepared_distances(codec(), q, Metric::Dot, spans, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(simd_kernel_name(static_cast<SimdKernel>(state.range(0))));
  }
  // Items are records, so the reported rate is records per second: iterations × 4096.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_PreparedDistances)->Name("Upq/prepared_distances_d768")->Arg(-1)->Arg(0)->Arg(1);

void BM_Int8Row(benchmark::State& state) {
  const auto kernel = static_cast<UpqInt8Kernel>(state.range(0));
  if (!upq_int8_force_kernel_for_testing(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  std::mt19937_64 rng(6);
  const Bytes rec = *codec().encode(gaussian(rng, kDim));
  std::vector<int8_t> row(kDim);
  for (auto _ : state) benchmark::DoNotOptimize(upq_int8_row(codec().row_tables(), rec.data(), row.data()));
  // The forced kernel is released after the loop so that later benchmarks get the run-time choice
  // again.
  upq_int8_unforce_kernel_for_testing();
  state.SetLabel(upq_int8_kernel_name(kernel));
}
BENCHMARK(BM_Int8Row)->Name("Upq/int8_row_d768")->Arg(0)->Arg(1);

void BM_RayleighFit(benchmark::State& state) {
  const std::vector<float> sample = upq_rayleigh_sample();
  for (auto _ : state) benchmark::DoNotOptimize(UpqDesign::fit(sample, 2048));
}
BENCHMARK(BM_RayleighFit)->Name("Upq/rayleigh_fit_2048_cells")->Unit(benchmark::kMillisecond);

void BM_Int8Scan(benchmark::State& state) {
  const auto kernel = static_cast<UpqInt8Kernel>(state.range(0));
  // An argument of -1 leaves the run-time kernel; 0, 1 and 2 force each kernel in turn.
  const bool forced = state.range(0) >= 0;
  if (forced && !upq_int8_force_kernel_for_testing(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const Rows& r = rows();
  std::mt19937_64 rng(7);
  std::vector<int8_t> q(kDim);
  quantize_query_i8(gaussian(rng, kDim), q);
  std::vector<float> scores(kRows);
  for (auto _ : state) {
    upq_int8_scan(q, r.data.data(), kDim, r.scales.data(), r.ids, scores.data());
    benchmark::DoNotOptimize(scores.data());
    // ClobberMemory makes the score writes observable, so no iteration's scan can be dropped.
    benchmark::ClobberMemory();
  }
  // Only the int8 row bytes are counted (76,800,000 per iteration), the same figure BM_ReadLoop
  // reports, so the summary ratio compares like with like.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kDim));
  // Read after forcing, the label names the kernel actually used, which for -1 is the run-time
  // choice.
  state.SetLabel(upq_int8_kernel_name(upq_int8_kernel()));
  upq_int8_unforce_kernel_for_testing();
}
BENCHMARK(BM_Int8Scan)
    ->Name("Upq/int8_scan_100k_rows_d768")
    ->Arg(-1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// The floor: every byte of the same rows read once, summed as 64-bit words.
void BM_ReadLoop(benchmark::State& state) {
  const Rows& r = rows();
  // 76,800,000 bytes divide evenly by 8, so the 9,600,000 words cover every byte.
  const size_t words = r.data.size() / 8;
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      // memcpy loads a possibly unaligned 8-byte word without breaking aliasing rules.
      std::memcpy(&w, r.data.data() + 8 * i, 8);
      acc += w;
    }
    // Keeping the sum keeps every load.
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kDim));
}
BENCHMARK(BM_ReadLoop)->Name("Upq/read_loop_100k_rows_d768")->Unit(benchmark::kMillisecond);

// Collects the bytes per second of the run-time scan and of the read loop.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // A run without a bytes_per_second counter is passed over.
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // Matched by full run name: only the -1 run, the run-time kernel, is collected, and the
      // forced kernels are printed but not kept.
      if (name == "Upq/int8_scan_100k_rows_d768/-1") g_scan_bytes_per_s = it->second;
      if (name == "Upq/read_loop_100k_rows_d768") g_read_bytes_per_s = it->second;
    }
    // Every run is still passed to the console reporter, so its output is unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An unrecognized flag ends the program with status 1 instead of running with a misread option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nUPQ int8 scan, 100,000 rows of 768 bytes, one thread (run-time kernel: %s):\n",
              upq_int8_kernel_name(upq_int8_kernel()));
  if (g_scan_bytes_per_s > 0 && g_read_bytes_per_s > 0) {
    // Dividing by 1e9 gives decimal GB/s. The ratio is scan over read loop, so 6 GB/s against 12
    // GB/s gives 0.50, exactly the goal.
    std::printf("  int8 scan       %6.2f GB/s\n  plain read loop %6.2f GB/s\n  ratio           %6.2f (goal >= 0.50)\n",
                g_scan_bytes_per_s / 1e9, g_read_bytes_per_s / 1e9, g_scan_bytes_per_s / g_read_bytes_per_s);
  }
  return 0;
}
