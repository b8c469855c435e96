// The vector search state and what feeds it.
//
// The sign-sketch prefilter over a large space: 1M sketches of 384 and of
// 768 bits (48 and 96 MB, far past the caches), each scan choosing 1000
// candidates. The physical limit in the same run is a plain read loop
// summing the same words: the serial scan aims at three quarters of its
// bytes per second or more. Each
// Hamming kernel is also measured forced, and the parallel scan (4096-row
// jobs on the worker pool) against the serial one.
//
// put_vector with a UPQ codec at 768 dims: 16,384 puts, every full chunk of
// 4096 rows encoded on the worker pool, with the pool at every core against
// the pool held to one thread.
//
// The state's build over 1M committed vectors of a 256-dim UPQ space, serial
// and on the pool, in two stores: ids 1..1M, and the same count of ids spread
// past 11M (the counter raised by 10 after each put). Its bytes per live
// vector must not follow the largest id.
//
// The summary printed at the end gives the serial scan's share of the read
// loop's bytes per second, the parallel speedups, and the state's figures.
// Scratch stores go to a new directory under $TMPDIR (or /tmp), removed at
// exit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_calibration.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "file/engine/vector_search_slot.h"
#include "file/vector/codec_cache.h"
#include "file/vector/vector_search_state.h"

namespace {

using zorbet::HammingKernel;

constexpr size_t kRows = 1'000'000;
constexpr uint64_t kBudget = 1000;
// The two sketch widths of real spaces.
constexpr size_t kWidths[] = {384, 768};

size_t width_index(size_t dim) { return dim == 384 ? 0 : 1; }
size_t words_of(size_t dim) { return dim / 64; }
double bytes_of(size_t dim) { return static_cast<double>(kRows * words_of(dim) * 8); }

struct Space {
  std::vector<uint64_t> matrix;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> query;
};

const Space& space(size_t dim) {
  static Space spaces[2];
  Space& sp = spaces[width_index(dim)];
  if (sp.matrix.empty()) {
    const size_t words = words_of(dim);
    std::mt19937_64 rng(42);
    sp.matrix.resize(kRows * words);
    for (uint64_t& w : sp.matrix) w = rng();
    sp.ids.resize(kRows);
    for (size_t j = 0; j < kRows; ++j) sp.ids[j] = j * 3 + 1;
    sp.query.resize(words);
    for (uint64_t& w : sp.query) w = rng();
  }
  return sp;
}

// Best wall times in seconds per width, 0 when not measured.
double g_best_read[2] = {0, 0};
double g_best_serial[2] = {0, 0};
double g_best_parallel[2] = {0, 0};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void keep_best(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

void report(benchmark::State& state, size_t dim, double best) {
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes_of(dim)));
  state.counters["best_GB/s"] = best > 0 ? bytes_of(dim) / best / 1e9 : 0;
}

zorbet::SketchScan scan(size_t dim, bool parallel) {
  const Space& sp = space(dim);
  zorbet::SketchScan s;
  s.matrix = sp.matrix;
  s.stride = words_of(dim);
  s.row_ids = sp.ids;
  s.query = sp.query;
  s.budget = kBudget;
  s.max_distance = static_cast<uint32_t>(dim);
  s.parallel = parallel;
  return s;
}

// The plain read loop's time of the same bytes.
double plain_read(const Space& sp) {
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (uint64_t w : sp.matrix) sum += w;
  benchmark::DoNotOptimize(sum);
  return seconds_since(t0);
}

void BM_PlainRead(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const Space& sp = space(dim);
  double& best = g_best_read[width_index(dim)];
  for (auto _ : state) keep_best(best, plain_read(sp));
  report(state, dim, best);
}
BENCHMARK(BM_PlainRead)
    ->Name("Sketch/plain_read_1M")
    ->ArgName("bits")
    ->Arg(384)
    ->Arg(768)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// With `read_best`, each scan follows a plain read of the same bytes, so
// that both see the same moment of a shared machine.
void run_scan(benchmark::State& state, size_t dim, bool parallel, double& best, double* read_best = nullptr) {
  const zorbet::SketchScan s = scan(dim, parallel);
  std::vector<uint16_t> distances;
  for (auto _ : state) {
    if (read_best != nullptr) {
      state.PauseTiming();
      keep_best(*read_best, plain_read(space(dim)));
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got = zorbet::sketch_candidates(s, distances);
    if (!got.ok() || got->size() != kBudget) {
      state.SkipWithError("sketch_candidates failed");
      return;
    }
    benchmark::DoNotOptimize(got->data());
    keep_best(best, seconds_since(t0));
  }
  report(state, dim, best);
  state.SetLabel(zorbet::hamming_kernel_name(zorbet::hamming_kernel()));
}

void BM_SerialScan(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  run_scan(state, dim, false, g_best_serial[width_index(dim)], &g_best_read[width_index(dim)]);
}
BENCHMARK(BM_SerialScan)
    ->Name("Sketch/serial_scan_1M")
    ->ArgName("bits")
    ->Arg(384)
    ->Arg(768)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParallelScan(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  run_scan(state, dim, true, g_best_parallel[width_index(dim)]);
}
BENCHMARK(BM_ParallelScan)
    ->Name("Sketch/parallel_scan_1M")
    ->ArgName("bits")
    ->Arg(384)
    ->Arg(768)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_KernelScan(benchmark::State& state) {
  const auto kernel = static_cast<HammingKernel>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  if (!zorbet::hamming_force_kernel_for_testing(kernel)) {
    state.SkipWithError("the CPU lacks this kernel");
    return;
  }
  double best = 0;
  run_scan(state, dim, false, best);
  zorbet::hamming_unforce_kernel_for_testing();
  state.SetLabel(zorbet::hamming_kernel_name(kernel));
}
BENCHMARK(BM_KernelScan)
    ->Name("Sketch/serial_scan_kernel")
    ->ArgNames({"kernel", "bits"})
    ->ArgsProduct({{static_cast<int>(HammingKernel::kAvx512), static_cast<int>(HammingKernel::kAvx2),
                    static_cast<int>(HammingKernel::kScalar)},
                   {384, 768}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Stores.

std::string& scratch_dir() {
  static std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zorbet-state-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return templ;
  }();
  return dir;
}

int g_store_serial = 0;

// Seeded normal-ish values, generated row by row so that no million-row
// float copy is ever held.
struct RowSource {
  explicit RowSource(uint64_t seed) : rng(seed) {}
  const std::vector<float>& next(uint32_t dim) {
    row.resize(dim);
    for (float& v : row) v = normal(rng);
    return row;
  }
  std::mt19937_64 rng;
  std::normal_distribution<float> normal{0.0f, 1.0f};
  std::vector<float> row;
};

// A new store with one collection, one frame and one UPQ space of `dim`.
struct UpqStore {
  std::unique_ptr<zorbet::FileEngine> engine;
  uint32_t space = 0;
  uint64_t frame = 0;
  std::string error;
};

const zorbet::UpqParams& upq_params(uint32_t dim) {
  static std::mutex mu;
  static std::map<uint32_t, zorbet::UpqParams> made;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(dim);
  if (it == made.end()) {
    RowSource src(dim);
    std::vector<std::vector<float>> sample;
    for (int i = 0; i < 512; ++i) sample.push_back(src.next(dim));
    it = made.emplace(dim, zorbet::calibrate_upq_params(dim, 512, 1, sample).value()).first;
  }
  return it->second;
}

const zorbet::QamLloydMaxParams& qam_params(uint32_t dim) {
  static std::mutex mu;
  static std::map<uint32_t, zorbet::QamLloydMaxParams> made;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(dim);
  if (it == made.end()) {
    RowSource src(dim);
    std::vector<std::vector<float>> sample;
    for (int i = 0; i < 512; ++i) sample.push_back(src.next(dim));
    it = made.emplace(dim, zorbet::calibrate_qam_params(dim, 5, 6, sample).value()).first;
  }
  return it->second;
}

// A UPQ space by default, a QAM 5 + 6 one with `qam`.
UpqStore make_upq_store(uint32_t dim, bool qam = false) {
  using namespace zorbet;
  UpqStore out;
  CreateOptions options;
  options.durability = Durability::Buffered;
  const std::string path = scratch_dir() + "/s" + std::to_string(g_store_serial++) + ".zbs";
  auto made = create_store_file(path, options);
  if (!made.ok()) {
    out.error = made.error().to_string();
    return out;
  }
  out.engine = std::move(made).value();
  FileEngine& e = *out.engine;
  const uint32_t collection = create_collection(e, "c").value();
  const uint32_t codec =
      register_codec(e, CodecParamsDefinition(qam ? CodecParams(qam_params(dim)) : CodecParams(upq_params(dim))))
          .value();
  EmbeddingSpaceDesc desc;
  desc.name = "u";
  desc.dim = dim;
  desc.primary_codec_id = codec;
  out.space = register_embedding_space(e, desc).value();
  const Bytes payload = {1, 2, 3};
  FrameSpec spec;
  spec.collection_id = collection;
  spec.payload = payload;
  out.frame = put_frame(e, spec).value();
  return out;
}

// ---- put_vector with the chunk encode on the pool.

constexpr uint32_t kPutDim = 768;
constexpr size_t kPutRows = 4 * 4096;
double g_put_best[2] = {0, 0};  // all cores, one core

// Puts kPutRows rows of `dim` into a new store per iteration; the best time
// into `best`. False, the state told, when a step fails.
bool time_puts(benchmark::State& state, uint32_t dim, bool qam, uint64_t seed, double& best) {
  RowSource src(seed);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < kPutRows; ++i) rows.push_back(src.next(dim));
  for (auto _ : state) {
    state.PauseTiming();
    UpqStore s = make_upq_store(dim, qam);
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return false;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& r : rows) {
      if (!zorbet::put_vector(*s.engine, r, s.frame, s.space).ok()) {
        state.SkipWithError("put_vector failed");
        return false;
      }
    }
    keep_best(best, seconds_since(t0));
    state.PauseTiming();
    s.engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPutRows));
  state.counters["best_puts/s"] = best > 0 ? kPutRows / best : 0;
  return true;
}

void BM_PutVector(benchmark::State& state) {
  const bool one_core = state.range(0) == 1;
  std::unique_ptr<tbb::global_control> limit;
  if (one_core) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
  if (!time_puts(state, kPutDim, false, 5, g_put_best[one_core ? 1 : 0])) return;
  state.SetLabel(one_core ? "one core" : "all cores");
}
BENCHMARK(BM_PutVector)
    ->Name("PutVector/upq_768d_16384")
    ->ArgName("one_core")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// put_vector on one core, the chunk encode included, by codec and dimension:
// what bounds ingest.
void BM_PutVectorOneCore(benchmark::State& state) {
  const uint32_t dim = static_cast<uint32_t>(state.range(0));
  const bool qam = state.range(1) == 0;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  double best = 0;
  if (!time_puts(state, dim, qam, 6, best)) return;
  state.SetLabel(qam ? "qam 5+6, one core" : "upq 512 cells, one core");
}
BENCHMARK(BM_PutVectorOneCore)
    ->Name("PutVectorOneCore")
    ->ArgNames({"dim", "upq"})
    ->Args({384, 0})
    ->Args({384, 1})
    ->Args({768, 0})
    ->Args({768, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The state's build over 1M committed vectors.

constexpr uint32_t kStateDim = 256;
constexpr size_t kStateVectors = 1'000'000;

struct CommittedStore {
  UpqStore store;
  uint64_t largest_id = 0;
};

// Ids 1..1M (spread false), or every 11th id up to about 11M.
const CommittedStore& committed_store(bool spread) {
  static std::unique_ptr<CommittedStore> made[2];
  std::unique_ptr<CommittedStore>& slot = made[spread ? 1 : 0];
  if (!slot) {
    slot = std::make_unique<CommittedStore>();
    slot->store = make_upq_store(kStateDim);
    if (!slot->store.error.empty()) return *slot;
    zorbet::FileEngine& e = *slot->store.engine;
    RowSource src(11);
    for (size_t i = 0; i < kStateVectors; ++i) {
      auto id = zorbet::put_vector(e, src.next(kStateDim), slot->store.frame, slot->store.space);
      if (!id.ok()) {
        slot->store.error = id.error().to_string();
        return *slot;
      }
      slot->largest_id = *id;
      if (spread) (void)e.catalog.ids.observe(zorbet::IdSpace::Vector, *id + 10);
    }
    auto committed = zorbet::commit_and_refresh(e);
    if (!committed.ok()) slot->store.error = committed.error().to_string();
  }
  return *slot;
}

struct StateFigures {
  double best_serial = 0;
  double best_parallel = 0;
  double bytes_per_vector = 0;
  uint64_t largest_id = 0;
};
StateFigures g_state[2];

void BM_StateBuild(benchmark::State& state) {
  const bool spread = state.range(0) == 1;
  const bool parallel = state.range(1) == 1;
  const CommittedStore& cs = committed_store(spread);
  if (!cs.store.error.empty()) {
    state.SkipWithError(cs.store.error.c_str());
    return;
  }
  zorbet::FileEngine& e = *cs.store.engine;
  StateFigures& fig = g_state[spread ? 1 : 0];
  fig.largest_id = cs.largest_id;
  zorbet::VectorStateBuildOptions options;
  options.parallel = parallel;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_lock<zorbet::SharedMutex> registry(e.segment_registry.mutex());
    auto built = zorbet::build_vector_base_ptrs(zorbet::vector_state_inputs(e), options);
    if (!built.ok() || built->live_vectors() != kStateVectors) {
      state.SkipWithError(built.ok() ? "wrong vector count" : built.error().to_string().c_str());
      return;
    }
    keep_best(parallel ? fig.best_parallel : fig.best_serial, seconds_since(t0));
    fig.bytes_per_vector = static_cast<double>(built->bytes_held()) / kStateVectors;
    state.PauseTiming();
    built = zorbet::VectorSearchState();  // the free is not the build's
    state.ResumeTiming();
  }
  state.counters["bytes_per_vector"] = fig.bytes_per_vector;
  state.counters["largest_id"] = static_cast<double>(cs.largest_id);
  state.SetLabel(std::string(spread ? "ids spread past 11M" : "ids 1..1M") + (parallel ? ", pool" : ", serial"));
}
BENCHMARK(BM_StateBuild)
    ->Name("State/build_1M_upq_256d")
    ->ArgNames({"spread", "parallel"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (size_t dim : kWidths) {
    const size_t w = width_index(dim);
    const double bytes = bytes_of(dim);
    if (g_best_read[w] > 0 && g_best_serial[w] > 0) {
      std::printf(
          "\nserial sketch scan, %zu bits: %.2f GB/s, plain read loop: %.2f GB/s, ratio %.0f%% (goal >= 75%%)\n", dim,
          bytes / g_best_serial[w] / 1e9, bytes / g_best_read[w] / 1e9, 100.0 * g_best_read[w] / g_best_serial[w]);
    }
    if (g_best_serial[w] > 0 && g_best_parallel[w] > 0) {
      std::printf("parallel sketch scan, %zu bits: %.2f GB/s, speedup %.2fx over serial\n", dim,
                  bytes / g_best_parallel[w] / 1e9, g_best_serial[w] / g_best_parallel[w]);
    }
  }
  if (g_put_best[0] > 0 && g_put_best[1] > 0) {
    std::printf("put_vector (UPQ, 768 dims, 4096-row encode): %.0f puts/s on all cores, %.0f on one, speedup %.2fx\n",
                kPutRows / g_put_best[0], kPutRows / g_put_best[1], g_put_best[1] / g_put_best[0]);
  }
  for (int spread = 0; spread < 2; ++spread) {
    const StateFigures& f = g_state[spread];
    if (f.best_serial > 0 || f.best_parallel > 0) {
      std::printf(
          "state build, 1M vectors (UPQ, 256 dims), largest id %llu: serial %.3f s, pool %.3f s, %.1f bytes "
          "per live vector\n",
          static_cast<unsigned long long>(f.largest_id), f.best_serial, f.best_parallel, f.bytes_per_vector);
    }
  }
  std::error_code ignored;
  if (!scratch_dir().empty()) std::filesystem::remove_all(scratch_dir(), ignored);
  return 0;
}
