// BLAKE3 throughput on a 256 MiB buffer, one thread, against the reference
// tool `b3sum --num-threads 1` on the same bytes, with each kernel forced in
// turn as well as with the run-time choice.
//
// The b3sum figure is wall time of the whole process (spawn, mmap of a file
// in the page cache, hashing, exit); ours is the in-memory hash alone. Both
// report the best of several runs. The summary printed at the end gives both
// throughputs and the ratio ours / b3sum.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"

// posix_spawn takes the environment explicitly; passing environ gives b3sum the same environment
// as this process.
extern char** environ;

namespace {

using zorbet::Digest32;

// 256 << 20 is 268,435,456 bytes. That is a multiple of 8, so the fill in input() never writes
// past the end, and it splits into exactly 4,096 pieces of 64 KiB.
constexpr size_t kSize = size_t{256} << 20;
constexpr const char* kB3sum = "/usr/bin/b3sum";

// Best wall times in seconds, 0 when not measured.
double g_best_ours = 0;
double g_best_streaming = 0;
double g_best_b3sum = 0;
// One-shot with each kernel forced, indexed by zorbet::Blake3Kernel.
double g_best_kernel[3] = {};

// The order in which main prints the forced-kernel lines of the summary.
constexpr zorbet::Blake3Kernel kKernels[] = {zorbet::Blake3Kernel::kAvx512,
                                             zorbet::Blake3Kernel::kAvx2,
                                             zorbet::Blake3Kernel::kPortable};

// A function-local static builds the buffer once, on first call. Every benchmark then hashes the
// same bytes, and the fill stays out of all timed loops.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kSize);
    // Each outer step advances a 64-bit xorshift state and stores its eight bytes low byte first,
    // so the input is the same on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < v.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (size_t k = 0; k < 8; ++k) v[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    return v;
  }();
  return data;
}

// Lowercase hex, two characters per byte with the high nibble first; byte 0xa7 gives "a7". A
// 32-byte digest yields the 64 characters compared against b3sum's output.
std::string hex(const Digest32& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A best of 0 means nothing has been measured yet, so the first sample always wins; later samples
// replace it only when faster.
void keep_best(double& best, double s) {
  if (best == 0 || s < best) best = s;
}

// Bytes processed is iterations × 256 MiB. best_GB/s uses the best sample: 0.1 s gives 268,435,456
// / 0.1 / 1e9 ≈ 2.68 GB/s. It stays 0 when nothing was measured.
void report(benchmark::State& state, double best) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["best_GB/s"] = best > 0 ? kSize / best / 1e9 : 0;
}

// With the run-time kernel choice.
void BM_Blake3OneShot(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Digest32 d = zorbet::blake3(data);
    // Keeps the compiler from dropping a hash whose result is otherwise unused.
    benchmark::DoNotOptimize(d);
    // Each iteration is timed on its own with steady_clock, so the single fastest run can be kept
    // alongside the framework's mean.
    keep_best(g_best_ours, seconds_since(t0));
  }
  report(state, g_best_ours);
  state.SetLabel(zorbet::blake3_kernel_name());
}
BENCHMARK(BM_Blake3OneShot)->Name("Blake3/one_shot_256MiB")->Iterations(10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The way a writer hashes a payload it produces piece by piece.
void BM_Blake3Streaming64KiB(benchmark::State& state) {
  const auto& data = input();
  // 65,536-byte pieces; the min() only trims a last piece when the size is not a multiple of
  // kPiece.
  constexpr size_t kPiece = 64 << 10;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A fresh hasher per iteration, so each run hashes the whole buffer from the start.
    zorbet::Blake3Hasher h;
    for (size_t off = 0; off < data.size(); off += kPiece) {
      h.update(std::span(data).subspan(off, std::min(kPiece, data.size() - off)));
    }
    Digest32 d = h.finalize();
    benchmark::DoNotOptimize(d);
    keep_best(g_best_streaming, seconds_since(t0));
  }
  report(state, g_best_streaming);
}
BENCHMARK(BM_Blake3Streaming64KiB)->Name("Blake3/streaming_64KiB_pieces_256MiB")->Iterations(5)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Blake3Kernel(benchmark::State& state) {
  const auto kernel = static_cast<zorbet::Blake3Kernel>(state.range(0));
  // When forcing is refused, the benchmark reports an error and its slot in g_best_kernel stays 0,
  // which print_rate then skips.
  if (!zorbet::blake3_force_kernel_for_testing(kernel)) {
    state.SkipWithError("the CPU lacks this kernel");
    return;
  }
  const auto& data = input();
  double& best = g_best_kernel[static_cast<size_t>(kernel)];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Digest32 d = zorbet::blake3(data);
    benchmark::DoNotOptimize(d);
    keep_best(best, seconds_since(t0));
  }
  // Undoing the force before returning lets the benchmarks that follow use the run-time choice
  // again.
  zorbet::blake3_unforce_kernel_for_testing();
  report(state, best);
  state.SetLabel(zorbet::blake3_kernel_name(kernel));
}
// Three registrations under one name, one per kernel, so each kernel can carry its own iteration
// count.
BENCHMARK(BM_Blake3Kernel)->Name("Blake3/kernel_256MiB")->ArgName("kernel")
    ->Arg(static_cast<int>(zorbet::Blake3Kernel::kAvx512))->Iterations(10)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3Kernel)->Name("Blake3/kernel_256MiB")->ArgName("kernel")
    ->Arg(static_cast<int>(zorbet::Blake3Kernel::kAvx2))->Iterations(10)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3Kernel)->Name("Blake3/kernel_256MiB")->ArgName("kernel")
    ->Arg(static_cast<int>(zorbet::Blake3Kernel::kPortable))->Iterations(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs b3sum on path without a shell in between; returns its stdout.
bool run_b3sum(const std::string& path, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child the pipe's write end becomes stdout. Both original pipe ends are closed there, so
  // the parent's read sees end-of-file once b3sum exits.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  // argv needs mutable char*, so the arguments live in local strings that outlive the spawn call.
  std::string a0 = kB3sum, a1 = "--num-threads", a2 = "1", a3 = "--no-names", a4 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kB3sum, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out.clear();
  char buf[256];
  ssize_t n = 0;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Checked only after both pipe ends are closed, so a failed spawn leaks no descriptor.
  if (rc != 0) return false;
  int status = 0;
  // Reaps the child; success requires a normal exit with status 0.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process id in the file name keeps two concurrent runs from sharing one file.
std::filesystem::path temp_input_path() {
  return std::filesystem::temp_directory_path() /
         ("zorbet_blake3_bench_" + std::to_string(::getpid()) + ".bin");
}

void BM_B3sumOneThread(benchmark::State& state) {
  if (!std::filesystem::exists(kB3sum)) {
    state.SkipWithError("/usr/bin/b3sum not installed");
    return;
  }
  const auto& data = input();
  const std::filesystem::path path = temp_input_path();
  {
    // The inner scope closes the stream, flushing it to disk, before b3sum reads the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
      state.SkipWithError("cannot write the temporary input file");
      return;
    }
  }
  // With --no-names, b3sum prints the 64-hex-digit digest first. Matching the first 64 characters
  // confirms that both tools hash the same bytes identically.
  const std::string want = hex(zorbet::blake3(data));
  std::string out;
  // One untimed run so the file is in the page cache for every timed run.
  if (!run_b3sum(path.string(), out) || out.substr(0, 64) != want) {
    std::filesystem::remove(path);
    state.SkipWithError("b3sum failed or disagrees with our digest");
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run_b3sum(path.string(), out);
    const double s = seconds_since(t0);
    if (!ok) {
      state.SkipWithError("b3sum failed");
      break;
    }
    // With UseManualTime, the time the framework reports is this spawn-to-reap wall time, not its
    // own clock.
    state.SetIterationTime(s);
    keep_best(g_best_b3sum, s);
  }
  std::filesystem::remove(path);
  report(state, g_best_b3sum);
}
BENCHMARK(BM_B3sumOneThread)->Name("B3sum/num_threads_1_256MiB")->Iterations(10)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints nothing for benchmarks that were skipped or filtered out, since their best is still 0.
void print_rate(const char* what, double best) {
  if (best > 0) std::printf("  %-44s %6.2f GB/s\n", what, kSize / best / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The benchmarks fill the g_best_* globals as they run; the summary below reads them afterwards.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nBLAKE3, 256 MiB, one thread, best of runs (run-time kernel: %s):\n",
              zorbet::blake3_kernel_name());
  print_rate("ours, one-shot", g_best_ours);
  print_rate("ours, 64 KiB update() pieces", g_best_streaming);
  for (zorbet::Blake3Kernel k : kKernels) {
    const std::string what = std::string("ours, ") + zorbet::blake3_kernel_name(k) + " kernel";
    // Kernels the CPU lacks are named in the summary rather than left out.
    if (!zorbet::blake3_kernel_available(k)) {
      std::printf("  %-44s   (not available on this CPU)\n", what.c_str());
    } else {
      print_rate(what.c_str(), g_best_kernel[static_cast<size_t>(k)]);
    }
  }
  print_rate("b3sum --num-threads 1 (whole process)", g_best_b3sum);
  if (g_best_ours > 0 && g_best_b3sum > 0) {
    // Best times inverted, so above 1 means faster than b3sum: 0.08 s for b3sum and 0.05 s ours
    // gives 1.60.
    std::printf("  ratio ours / b3sum (one-shot):                 %6.2f\n",
                g_best_b3sum / g_best_ours);
  }
  return 0;
}
