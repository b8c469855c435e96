// What a reader waits for the engine's shared lock while a commit fits a
// new vector space's codec.
//
//   BM_ReaderWaitDuringCommit/<calibrates>
//     50,000 vectors of 384 dims staged and committed into one space of a
//     store whose 50,000 frames are already committed. With calibrates = 1
//     the space is planned: the calibration step fits its QAM 5/6 codec from
//     the 50,000 vectors (no engine lock held), registers codec and space,
//     then the vectors are put in chunks of 4096 (the write lock taken per
//     chunk) and committed with commit_with_group_sync. With calibrates = 0
//     the space was calibrated beforehand and only the puts and the commit
//     run. Meanwhile a reader thread takes and releases the shared lock in a
//     loop, timing each wait. Counters: the longest and the 99th-percentile
//     wait (microseconds), waits counted, and the fit's seconds. The goal:
//     the longest wait with a fit within twice the one without.
//
// Scratch files go to $ZORBET_BENCH_DIR when set, else to a new directory
// under /tmp. One run each: the setup (the frames, the vectors) dominates.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/vector_space_calibration.h"
#include "file/engine/api.h"
#include "lock_waits.h"

namespace zorbet {
namespace {

constexpr uint32_t kDim = 384;
constexpr size_t kVectors = 50000;
constexpr size_t kChunk = 4096;

using Clock = std::chrono::steady_clock;

std::string scratch_path() {
  static std::string dir = [] {
    if (const char* d = ::getenv("ZORBET_BENCH_DIR")) return std::string(d);
    std::string tmpl = "/tmp/zorbet-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  static int serial = 0;
  return dir + "/calibration-" + std::to_string(serial++) + ".zbs";
}

std::vector<std::vector<float>> sample_vectors() {
  std::mt19937_64 rng(384);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> out(kVectors, std::vector<float>(kDim));
  for (auto& row : out)
    for (float& v : row) v = g(rng);
  return out;
}

void BM_ReaderWaitDuringCommit(benchmark::State& state) {
  const bool calibrates = state.range(0) != 0;
  static const std::vector<std::vector<float>> vectors = sample_vectors();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = scratch_path();
    {
      CreateOptions options;
      options.durability = Durability::Buffered;
      auto made = create_store_file(path, options);
      if (!made.ok()) return state.SkipWithError(made.error().to_string().c_str());
    }
    OpenRegistry registry;
    auto opened = open_store_file(path, registry);
    if (!opened.ok()) return state.SkipWithError(opened.error().to_string().c_str());
    SharedEngine& shared = **opened;
    std::vector<uint64_t> frames;
    {
      EngineWriteGuard g = shared.write().value();
      FileEngine& e = *g;
      e.engine_lock.assert_held();
      e.io.durability = Durability::Buffered;
      const uint32_t collection = create_collection(e, "bench").value();
      for (size_t i = 0; i < kVectors; ++i) {
        FrameSpec spec;
        spec.collection_id = collection;
        frames.push_back(put_frame(e, spec).value());
      }
    }
    if (!commit_with_group_sync(shared).ok()) return state.SkipWithError("frame commit failed");
    uint32_t space = 0;
    if (!calibrates) {
      auto made = db::calibrate_vector_space(shared, "emb", kDim, Metric::Cosine, db::Codec::qam(), vectors);
      if (!made.ok()) return state.SkipWithError(made.error().to_string().c_str());
      space = made->embedding_space_id;
      if (!commit_with_group_sync(shared).ok()) return state.SkipWithError("space commit failed");
    }
    state.ResumeTiming();

    bench::LockWaits reader(shared);
    double fit_s = 0;
    if (calibrates) {
      const auto t0 = Clock::now();
      auto made = db::calibrate_vector_space(shared, "emb", kDim, Metric::Cosine, db::Codec::qam(), vectors);
      fit_s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!made.ok()) return state.SkipWithError(made.error().to_string().c_str());
      space = made->embedding_space_id;
    }
    for (size_t first = 0; first < kVectors; first += kChunk) {
      EngineWriteGuard g = shared.write().value();
      FileEngine& e = *g;
      e.engine_lock.assert_held();
      for (size_t i = first; i < std::min(kVectors, first + kChunk); ++i) {
        if (!put_vector(e, vectors[i], frames[i], space).ok()) return state.SkipWithError("put_vector failed");
      }
    }
    if (!commit_with_group_sync(shared).ok()) return state.SkipWithError("vector commit failed");
    const bench::LockWaits::Summary waits = reader.stop();

    state.PauseTiming();
    state.counters["max_wait_us"] = waits.max_us;
    state.counters["p99_wait_us"] = waits.p99_us;
    state.counters["waits"] = static_cast<double>(waits.waits);
    state.counters["fit_s"] = fit_s;
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReaderWaitDuringCommit)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbet

BENCHMARK_MAIN();
