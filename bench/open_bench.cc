// Opening a store whose catalog chains hold 100,000 frame rows written over
// 100 generations. Times the whole open, the second open (a registry hit),
// the pieces of the open, and the scan-back walk over the same file. Before
// the benchmarks run, one open is made with ZORBET_OPEN_PROFILE set so its
// phase lines show on standard error.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sys_io.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "file/catalog/snapshot_roots.h"
#include "file/store/lifecycle.h"
#include "file/store/recovery.h"
#include "file/store/toc_io.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

constexpr uint64_t kGenerations = 100;
constexpr uint64_t kFramesPerCommit = 1000;

struct BenchStore {
  std::string dir;
  std::string path;
  uint64_t size = 0;
};

BenchStore& store() {
  static BenchStore s;
  return s;
}

bool build_store() {
  char tmpl[] = "/tmp/zorbet-open-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  BenchStore& s = store();
  s.dir = tmpl;
  s.path = s.dir + "/bench.zbs";
  if (!create_store_file(s.path, {}).ok()) return false;
  uint64_t next_frame = 1;
  for (uint64_t g = 2; g <= kGenerations + 1; ++g) {
    test::CommitPlan plan;
    plan.sync = false;
    const uint32_t collection = static_cast<uint32_t>(g % 4 + 1);
    if (g <= 5) {
      std::string name = std::to_string(collection);
      name.insert(name.begin(), 'c');
      plan.collections.push_back(test::test_collection(collection, name));
    }
    for (uint64_t i = 0; i < kFramesPerCommit; ++i) plan.frames.push_back(test::test_frame(next_frame++, collection));
    auto out = test::append_test_commit(s.path, plan);
    if (!out.ok()) {
      std::fprintf(stderr, "commit %llu failed: %s\n", static_cast<unsigned long long>(g),
                   out.error().to_string().c_str());
      return false;
    }
    s.size = out->end_offset;
  }
  return true;
}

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

// The pieces, on one descriptor.
struct OpenFile {
  OpenFile() : fd(::open(store().path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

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
  auto header = test::read_header(f.fd);
  auto footer = read_toc_footer_at(f.fd, header->footer_offset);
  for (auto _ : state) {
    auto snap = load_catalog_snapshot(f.fd, footer->body);
    benchmark::DoNotOptimize(snap);
  }
  state.counters["frames"] = static_cast<double>(kGenerations * kFramesPerCommit);
}
BENCHMARK(BM_CatalogSnapshotLoad)->Unit(benchmark::kMillisecond);

void BM_SnapshotRootsLoad(benchmark::State& state) {
  OpenFile f;
  auto header = test::read_header(f.fd);
  auto footer = read_toc_footer_at(f.fd, header->footer_offset);
  for (auto _ : state) {
    auto snap = load_snapshot_roots(f.fd, footer->body);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotRootsLoad)->Unit(benchmark::kMillisecond);

// The segment registry's chain alone: one small segment per generation.
void BM_SegmentRegistryLoad(benchmark::State& state) {
  OpenFile f;
  auto header = test::read_header(f.fd);
  auto footer = read_toc_footer_at(f.fd, header->footer_offset);
  for (auto _ : state) {
    auto rows = load_segment_registry(f.fd, footer->body);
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
  benchmark::Initialize(&argc, argv);
  if (!zorbet::build_store()) return 1;
  std::fprintf(stderr, "store: %llu bytes, %llu generations, %llu frames\n",
               static_cast<unsigned long long>(zorbet::store().size),
               static_cast<unsigned long long>(zorbet::kGenerations + 1),
               static_cast<unsigned long long>(zorbet::kGenerations * zorbet::kFramesPerCommit));
  {
    ::setenv("ZORBET_OPEN_PROFILE", "", 1);
    zorbet::OpenRegistry registry;
    auto opened = zorbet::open_store_file(zorbet::store().path, registry);
    ::unsetenv("ZORBET_OPEN_PROFILE");
    if (!opened.ok()) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(zorbet::store().dir, ec);
  return 0;
}
