// Opening a store of 1,000,000 frames written by 10 commits of 100,000, each
// frame with a payload and a metadata reference as the database layer writes
// them; from the second commit on, each commit also deletes about 1,000
// frames of the commits before it, so the frame chain's segments overlap.
//
// Two reports:
//   - The phase table (standard error, before the benchmarks). Each phase of
//     the open runs in a new process of this program (the best of three
//     such processes is shown): its first run, the best of three more runs
//     in the same process, the peak resident memory of the first run above
//     the process's resident size before it (the kernel's high-water mark,
//     reset just before) and what stays resident while the result is held
//     once freed memory is given back. A first run in a new process is what
//     an application opening the store pays, memory included. The first
//     phase is the floor of any frame load: reading every frame-catalog
//     segment's stored bytes once, keeping them, and hashing them with
//     BLAKE3. The table ends with the frame load's two goals: peak memory
//     within 2x the steady-state catalog (what the loaded catalog keeps
//     resident), and time within 3x the floor.
//   - The benchmarks: the same phases and a few more, timed by the library
//     in one process, where later iterations reuse memory earlier ones freed.
//
// Before the table, one open is made with ZORBET_OPEN_PROFILE set so its
// phase lines show on standard error. Benchmarks report; they assert nothing.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

#include "base/blake3/blake3.h"
#include "base/sys_io.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/lifecycle.h"
#include "file/engine/snapshot_roots.h"
#include "file/store/recovery.h"
#include "file/store/toc_io.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

constexpr uint64_t kCommits = 10;
constexpr uint64_t kFramesPerCommit = 100000;
constexpr uint64_t kDeletesPerCommit = 1000;
constexpr uint64_t kFrames = kCommits * kFramesPerCommit;

struct BenchStore {
  std::string dir;
  std::string path;
  uint64_t size = 0;
  // The frame chain's segments, from the registry.
  std::vector<SegmentRef> frame_segments;
  uint64_t frame_catalog_bytes = 0;
};

BenchStore& store() {
  static BenchStore s;
  return s;
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A frame as the database layer leaves it: its payload and its encoded user
// key (the metadata) in the commit's Payload and Metadata segments.
FrameDesc bench_frame(uint64_t frame_id, uint32_t collection, uint64_t& rng) {
  FrameDesc f = test::test_frame(frame_id, collection);
  MetadataRef m;
  m.segment_id = 2;
  m.offset = frame_id * 24;
  m.length = 24;
  for (size_t i = 0; i < m.checksum.size(); i += 8) {
    const uint64_t word = splitmix(rng);
    std::memcpy(m.checksum.data() + i, &word, 8);
  }
  f.metadata_ref = m;
  return f;
}

bool find_frame_segments();

bool build_store() {
  char tmpl[] = "/tmp/zorbet-open-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  BenchStore& s = store();
  s.dir = tmpl;
  s.path = s.dir + "/bench.zbs";
  if (!create_store_file(s.path, {}).ok()) return false;
  uint64_t rng = 42;
  for (uint64_t c = 0; c < kCommits; ++c) {
    test::CommitPlan plan;
    plan.sync = false;
    const uint32_t collection = static_cast<uint32_t>(c % 4 + 1);
    if (c < 4) {
      // Appended, not prepended: GCC 12 at -O3 misreads a prepend as an
      // overlapping copy.
      std::string name = "c";
      name += std::to_string(collection);
      plan.collections.push_back(test::test_collection(collection, name));
    }
    // Deletes of earlier frames first: rows go in ascending id order.
    for (uint64_t i = 0; i < (c == 0 ? 0 : kDeletesPerCommit); ++i) {
      const uint64_t id = 1 + (splitmix(rng) % (c * kFramesPerCommit));
      FrameDesc f = bench_frame(id, static_cast<uint32_t>((id - 1) / kFramesPerCommit % 4 + 1), rng);
      f.status = FrameStatus::Deleted;
      f.role = FrameRole::Tombstone;
      f.updated_at += 1000;
      plan.frames.push_back(f);
    }
    std::sort(plan.frames.begin(), plan.frames.end(),
              [](const FrameDesc& a, const FrameDesc& b) { return a.frame_id < b.frame_id; });
    plan.frames.erase(std::unique(plan.frames.begin(), plan.frames.end(),
                                  [](const FrameDesc& a, const FrameDesc& b) { return a.frame_id == b.frame_id; }),
                      plan.frames.end());
    for (uint64_t i = 0; i < kFramesPerCommit; ++i) {
      plan.frames.push_back(bench_frame(c * kFramesPerCommit + i + 1, collection, rng));
    }
    auto out = test::append_test_commit(s.path, plan);
    if (!out.ok()) {
      std::fprintf(stderr, "commit %llu failed: %s\n", static_cast<unsigned long long>(c + 1),
                   out.error().to_string().c_str());
      return false;
    }
    s.size = out->end_offset;
  }

  return find_frame_segments();
}

// The frame chain's segments of the store at store().path, from its registry.
bool find_frame_segments() {
  BenchStore& s = store();
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  auto header = test::read_header(fd);
  auto footer = header.ok() ? read_toc_footer_at(fd, header->footer_offset) : Result<TocFooter>(header.error());
  auto registry =
      footer.ok() ? load_segment_registry(fd, footer->body) : Result<std::vector<SegmentCatalogEntry>>(footer.error());
  ::close(fd);
  if (!registry.ok()) return false;
  for (const SegmentCatalogEntry& e : *registry) {
    if (e.segment_type != SegmentType::FrameCatalog) continue;
    s.frame_segments.push_back(e.root);
    s.frame_catalog_bytes += e.payload_length;
  }
  return true;
}

struct OpenFile {
  OpenFile() : fd(::open(store().path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

TocFooterBody current_footer_body(int fd) {
  auto header = test::read_header(fd);
  return read_toc_footer_at(fd, header->footer_offset)->body;
}

// The floor of any frame load: every frame-catalog segment's stored bytes
// read once through the descriptor into a buffer of their own, kept until
// all are read as a load that merges them must keep them, and hashed.
// Returns a byte of the digests so the work cannot be dropped.
uint8_t read_and_hash_frame_catalog(int fd) {
  std::vector<Bytes> kept;
  kept.reserve(store().frame_segments.size());
  uint8_t acc = 0;
  for (const SegmentRef& ref : store().frame_segments) {
    Bytes& stored = kept.emplace_back(static_cast<size_t>(ref.length));
    if (::pread(fd, stored.data(), stored.size(), static_cast<off_t>(ref.offset)) !=
        static_cast<ssize_t>(stored.size())) {
      return 0;
    }
    acc ^= blake3(ByteSpan(stored).subspan(76))[0];
  }
  return acc;
}

// ---------------------------------------------------------------- phase table

// Kilobytes from a "Name:   123 kB" line of /proc/self/status.
uint64_t status_kb(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::stoull(line.substr(n + 1));
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

template <class T>
std::shared_ptr<void> hold(T value) {
  return std::make_shared<T>(std::move(value));
}

// The phases, each returning what holds its result (null on failure).
struct Phase {
  const char* name;
  std::function<std::shared_ptr<void>()> run;
};

const std::vector<Phase>& phases() {
  static const std::vector<Phase> all = {
      {"read+BLAKE3 frame catalog",
       [] {
         OpenFile f;
         return hold(read_and_hash_frame_catalog(f.fd));
       }},
      {"header and footer read",
       [] {
         OpenFile f;
         return hold(current_footer_body(f.fd));
       }},
      {"catalog snapshot (frame load)",
       []() -> std::shared_ptr<void> {
         OpenFile f;
         auto snap = load_catalog_snapshot(f.fd, current_footer_body(f.fd));
         if (!snap.ok() || snap->tables.frames.size() != kFrames) return nullptr;
         return hold(std::move(snap).value());
       }},
      {"snapshot roots (catalog, caches, registry)",
       []() -> std::shared_ptr<void> {
         OpenFile f;
         auto snap = load_snapshot_roots(f.fd, current_footer_body(f.fd));
         if (!snap.ok()) return nullptr;
         return hold(std::move(snap).value());
       }},
      {"whole open",
       []() -> std::shared_ptr<void> {
         auto registry = std::make_shared<OpenRegistry>();
         auto opened = open_store_file(store().path, *registry);
         if (!opened.ok()) return nullptr;
         return hold(std::make_pair(registry, std::move(opened).value()));
       }},
  };
  return all;
}

struct PhaseFigures {
  double seconds = 0;       // the run in a new process
  double warm_seconds = 0;  // best of three more runs in that process
  double peak_mb = 0;       // resident high-water mark above the start, first run
  double retained_mb = 0;   // resident above the start while the result is held, freed memory trimmed
  bool ok = false;
};

// The body of a phase process: the phase once with memory measured, then
// three times more for time; the figures go to standard output.
int run_phase_process(size_t index) {
  const Phase& phase = phases()[index];
  PhaseFigures f;
  ::malloc_trim(0);
  const uint64_t start_kb = status_kb("VmRSS");
  const bool peak_reset = reset_peak_rss();
  auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<void> held = phase.run();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t peak_kb = status_kb("VmHWM");
  ::malloc_trim(0);
  const uint64_t held_kb = status_kb("VmRSS");
  f.peak_mb = peak_kb > start_kb ? static_cast<double>(peak_kb - start_kb) / 1024.0 : 0;
  f.retained_mb = held_kb > start_kb ? static_cast<double>(held_kb - start_kb) / 1024.0 : 0;
  f.ok = held != nullptr && peak_reset;
  held.reset();
  f.warm_seconds = 1e99;
  for (int run = 0; run < 3; ++run) {
    auto t = std::chrono::steady_clock::now();
    std::shared_ptr<void> again = phase.run();
    f.warm_seconds =
        std::min(f.warm_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  std::printf("%.9f %.9f %.3f %.3f %d\n", f.seconds, f.warm_seconds, f.peak_mb, f.retained_mb, f.ok ? 1 : 0);
  return f.ok ? 0 : 1;
}

// Runs phase `index` in a new process of this program.
PhaseFigures measure_in_new_process(size_t index) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = "--phase", which = std::to_string(index), path = store().path;
  char* argv[] = {self.data(), flag.data(), which.data(), path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  PhaseFigures f;
  if (rc != 0) return f;
  int status = 0;
  ::waitpid(pid, &status, 0);
  int ok = 0;
  if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %d", &f.seconds, &f.warm_seconds, &f.peak_mb, &f.retained_mb, &ok) ==
      5) {
    f.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return f;
}

void print_phase_table() {
  std::fprintf(stderr, "\n%-44s %10s %10s %11s %14s\n", "phase (each in a new process)", "first (s)", "warm (s)",
               "peak (MB)", "retained (MB)");
  std::vector<PhaseFigures> figures;
  for (size_t i = 0; i < phases().size(); ++i) {
    // A busy machine makes single runs noisy: the best of three processes.
    PhaseFigures f = measure_in_new_process(i);
    for (int again = 0; again < 2 && f.ok; ++again) {
      PhaseFigures g = measure_in_new_process(i);
      f.ok = g.ok;
      f.seconds = std::min(f.seconds, g.seconds);
      f.warm_seconds = std::min(f.warm_seconds, g.warm_seconds);
      f.peak_mb = std::min(f.peak_mb, g.peak_mb);
      f.retained_mb = std::min(f.retained_mb, g.retained_mb);
    }
    figures.push_back(f);
    std::fprintf(stderr, "%-44s %10.3f %10.3f %11.1f %14.1f%s\n", phases()[i].name, f.seconds, f.warm_seconds,
                 f.peak_mb, f.retained_mb, f.ok ? "" : "  (failed)");
  }
  const PhaseFigures& baseline = figures[0];
  const PhaseFigures& load = figures[2];
  const double memory_ratio = load.retained_mb > 0 ? load.peak_mb / load.retained_mb : 0;
  std::fprintf(stderr, "frame load: peak / steady-state catalog %.2f (goal <= 2)%s\n", memory_ratio,
               memory_ratio <= 2 ? "" : "  MISSED");
  for (bool warm : {false, true}) {
    const double b = warm ? baseline.warm_seconds : baseline.seconds;
    const double l = warm ? load.warm_seconds : load.seconds;
    const double ratio = b > 0 ? l / b : 0;
    std::fprintf(stderr, "frame load: time / read+BLAKE3 of its bytes, %s %.2f (goal <= 3)%s\n",
                 warm ? "warm runs " : "first runs", ratio, ratio <= 3 ? "" : "  MISSED");
  }
  std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------- benchmarks

void BM_ReadAndHashFrameCatalog(benchmark::State& state) {
  OpenFile f;
  for (auto _ : state) benchmark::DoNotOptimize(read_and_hash_frame_catalog(f.fd));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(store().frame_catalog_bytes));
}
BENCHMARK(BM_ReadAndHashFrameCatalog)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state) {
  for (auto _ : state) {
    OpenRegistry registry;
    auto opened = open_store_file(store().path, registry);
    if (!opened.ok()) state.SkipWithError(opened.error().to_string().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.counters["file_bytes"] = static_cast<double>(store().size);
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

void BM_SecondOpenSharesTheEngine(benchmark::State& state) {
  OpenRegistry registry;
  auto first = open_store_file(store().path, registry);
  for (auto _ : state) {
    auto again = open_store_file(store().path, registry);
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_SecondOpenSharesTheEngine)->Unit(benchmark::kMicrosecond);

void BM_HeaderAndFooterRead(benchmark::State& state) {
  OpenFile f;
  for (auto _ : state) {
    auto header = test::read_header(f.fd);
    auto footer = read_toc_footer_at(f.fd, header->footer_offset);
    benchmark::DoNotOptimize(footer);
  }
}
BENCHMARK(BM_HeaderAndFooterRead)->Unit(benchmark::kMicrosecond);

void BM_CatalogSnapshotLoad(benchmark::State& state) {
  OpenFile f;
  const TocFooterBody body = current_footer_body(f.fd);
  for (auto _ : state) {
    auto snap = load_catalog_snapshot(f.fd, body);
    if (!snap.ok()) state.SkipWithError(snap.error().to_string().c_str());
    benchmark::DoNotOptimize(snap);
  }
  state.counters["frames"] = static_cast<double>(kFrames);
}
BENCHMARK(BM_CatalogSnapshotLoad)->Unit(benchmark::kMillisecond);

void BM_SnapshotRootsLoad(benchmark::State& state) {
  OpenFile f;
  const TocFooterBody body = current_footer_body(f.fd);
  for (auto _ : state) {
    auto snap = load_snapshot_roots(f.fd, body);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotRootsLoad)->Unit(benchmark::kMillisecond);

// The segment registry's chain alone: one small segment per commit.
void BM_SegmentRegistryLoad(benchmark::State& state) {
  OpenFile f;
  const TocFooterBody body = current_footer_body(f.fd);
  for (auto _ : state) {
    auto rows = load_segment_registry(f.fd, body);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SegmentRegistryLoad)->Unit(benchmark::kMicrosecond);

void BM_MapFile(benchmark::State& state) {
  OpenFile f;
  for (auto _ : state) {
    auto map = mmap_readonly(f.fd);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_MapFile)->Unit(benchmark::kMicrosecond);

// What a scan-back costs on this file: the walk over every segment and
// footer, each digest checked.
void BM_ScanBackWalk(benchmark::State& state) {
  OpenFile f;
  size_t found = 0;
  for (auto _ : state) {
    auto candidates = scan_footer_candidates(f.fd, store().size);
    found = candidates.ok() ? candidates->size() : 0;
  }
  state.counters["footers"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(store().size));
}
BENCHMARK(BM_ScanBackWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbet

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--phase") == 0) {
    zorbet::store().path = argv[3];
    if (!zorbet::find_frame_segments()) return 1;
    return zorbet::run_phase_process(std::stoul(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  if (!zorbet::build_store()) return 1;
  const zorbet::BenchStore& s = zorbet::store();
  std::fprintf(stderr, "store: %llu bytes, %llu commits, %llu frames, frame catalog %llu bytes in %zu segments\n",
               static_cast<unsigned long long>(s.size), static_cast<unsigned long long>(zorbet::kCommits),
               static_cast<unsigned long long>(zorbet::kFrames), static_cast<unsigned long long>(s.frame_catalog_bytes),
               s.frame_segments.size());
  {
    ::setenv("ZORBET_OPEN_PROFILE", "", 1);
    zorbet::OpenRegistry registry;
    auto opened = zorbet::open_store_file(s.path, registry);
    ::unsetenv("ZORBET_OPEN_PROFILE");
    if (!opened.ok()) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
      return 1;
    }
  }
  zorbet::print_phase_table();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  return 0;
}
