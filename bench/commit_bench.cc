// Commits: what one costs and how it scales.
//
//   BM_CommitLatency/<mode>/<frames>
//     The commit (writing half, durable sync, refresh) of 1 and 1,000 staged
//     frames (1 KiB text-like payloads, 16-byte metadata) in each durability
//     mode; staging is not timed. Counters: syncs and bytes written per
//     commit, counted through the system-call table.
//   BM_PutAndCommit100k/<mode>
//     100,000 such frames put and committed once into a new store: records
//     per second (items/s). bench/commit_vs_sqlite.py runs it beside SQLite
//     inserting the same rows in one transaction; the goal is at least
//     SQLite's rate in Buffered mode.
//   BM_OneFrameCommitOnStore/<frames>
//     A one-frame commit on stores already holding 10,000 and 1,000,000
//     frames, with every fsync answered at once: time and bytes written per
//     commit, and the time per byte written. The goal: the time per byte on
//     the larger store within twice that on the smaller.
//
// Scratch files go to $ZORBET_BENCH_DIR when set (so a comparison can share
// a directory with another program), else to a new directory under /tmp.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sys_io.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "testkit/test_commit.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

constexpr size_t kPayloadBytes = 1024;
constexpr size_t kPool = 4096;

// ---- Counting the file system calls that matter to a commit.

std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_bytes_written{0};
std::atomic<bool> g_stub_syncs{false};

int counting_fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return g_stub_syncs.load(std::memory_order_relaxed) ? 0 : sys::real_ops().fsync(fd);
}
ssize_t counting_write(int fd, const void* buf, size_t n) {
  const ssize_t r = sys::real_ops().write(fd, buf, n);
  if (r > 0) g_bytes_written.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
  return r;
}
ssize_t counting_pwrite(int fd, const void* buf, size_t n, off_t off) {
  const ssize_t r = sys::real_ops().pwrite(fd, buf, n, off);
  if (r > 0) g_bytes_written.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
  return r;
}

const sys::Ops& counting_ops() {
  static const sys::Ops table = [] {
    sys::Ops t = sys::real_ops();
    t.fsync = counting_fsync;
    t.write = counting_write;
    t.pwrite = counting_pwrite;
    return t;
  }();
  return table;
}

struct Counts {
  uint64_t syncs = g_syncs.load();
  uint64_t bytes = g_bytes_written.load();
};

// ---- Rows.

struct Pool {
  std::vector<Bytes> payloads;
};

const Pool& pool() {
  static const Pool p = [] {
    Pool out;
    for (size_t i = 0; i < kPool; ++i) out.payloads.push_back(test::text_like_payload(i + 1, kPayloadBytes));
    return out;
  }();
  return p;
}

// The 16-byte key of row i (the same as bench/commit_vs_sqlite.py's).
Bytes row_key(uint64_t i) {
  Bytes out(16);
  const uint64_t mixed = i * 0x9E3779B97F4A7C15ULL;
  for (int b = 0; b < 8; ++b) {
    out[b] = static_cast<uint8_t>(i >> (8 * b));
    out[8 + b] = static_cast<uint8_t>(mixed >> (8 * b));
  }
  return out;
}

std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

int g_serial = 0;
std::string fresh_path(const std::string& stem) {
  return scratch_dir() + "/" + stem + "-" + std::to_string(g_serial++) + ".zbs";
}

// An open store with collection 1, its engine write-locked for the bench.
struct OpenStore {
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> shared;
  std::unique_lock<ReadMostlyMutex> lock;
  std::string path;
  FileEngine& e() { return shared->engine(); }
};

std::unique_ptr<OpenStore> open_bench_store(const std::string& path, Durability mode, benchmark::State& state) {
  auto out = std::make_unique<OpenStore>();
  out->path = path;
  auto opened = open_store_file(path, out->registry);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().to_string().c_str());
    return nullptr;
  }
  out->shared = *opened;
  out->lock = std::unique_lock(out->shared->engine_lock());
  out->e().io.durability = mode;
  return out;
}

std::unique_ptr<OpenStore> new_bench_store(Durability mode, benchmark::State& state) {
  const std::string path = fresh_path("commit");
  CreateOptions options;
  options.durability = mode;
  {
    auto made = create_store_file(path, options);
    if (!made.ok()) {
      state.SkipWithError(made.error().to_string().c_str());
      return nullptr;
    }
  }
  auto store = open_bench_store(path, mode, state);
  if (store == nullptr) return nullptr;
  auto collection = create_collection(store->e(), "bench");
  auto done = collection.ok() ? commit_and_refresh(store->e()) : Result<CommitResult>(collection.error());
  if (!done.ok()) {
    state.SkipWithError(done.error().to_string().c_str());
    return nullptr;
  }
  return store;
}

bool put_rows(FileEngine& e, uint64_t first, uint64_t count, benchmark::State& state) {
  const Pool& p = pool();
  for (uint64_t i = first; i < first + count; ++i) {
    const Bytes key = row_key(i);
    FrameSpec spec;
    spec.collection_id = 1;
    spec.payload = p.payloads[i % kPool];
    spec.metadata = ByteSpan(key);
    auto id = put_frame(e, spec);
    if (!id.ok()) {
      state.SkipWithError(id.error().to_string().c_str());
      return false;
    }
  }
  return true;
}

bool commit(FileEngine& e, benchmark::State& state) {
  auto done = commit_and_refresh(e);
  if (!done.ok()) {
    state.SkipWithError(done.error().to_string().c_str());
    return false;
  }
  return true;
}

void remove_store(std::unique_ptr<OpenStore> store) {
  const std::string path = store->path;
  store.reset();
  std::filesystem::remove(path);
}

const Durability kModes[] = {Durability::Buffered, Durability::SyncAll, Durability::FullSync};

void BM_CommitLatency(benchmark::State& state) {
  const Durability mode = kModes[state.range(0)];
  const uint64_t frames = static_cast<uint64_t>(state.range(1));
  state.SetLabel(durability_name(mode));
  auto store = new_bench_store(mode, state);
  if (store == nullptr) return;
  uint64_t next = 0, syncs = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!put_rows(store->e(), next, frames, state)) break;
    next += frames;
    const Counts before;
    state.ResumeTiming();
    if (!commit(store->e(), state)) break;
    state.PauseTiming();
    const Counts after;
    syncs += after.syncs - before.syncs;
    bytes += after.bytes - before.bytes;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["syncs_per_commit"] = static_cast<double>(syncs) / n;
  state.counters["bytes_per_commit"] = static_cast<double>(bytes) / n;
  remove_store(std::move(store));
}
BENCHMARK(BM_CommitLatency)
    ->ArgsProduct({{0, 1, 2}, {1, 1000}})
    ->ArgNames({"mode", "frames"})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_PutAndCommit100k(benchmark::State& state) {
  const Durability mode = kModes[state.range(0)];
  constexpr uint64_t kRows = 100000;
  state.SetLabel(durability_name(mode));
  uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = new_bench_store(mode, state);
    if (store == nullptr) break;
    const Counts before;
    state.ResumeTiming();
    if (!put_rows(store->e(), 0, kRows, state) || !commit(store->e(), state)) break;
    state.PauseTiming();
    syncs += Counts().syncs - before.syncs;
    remove_store(std::move(store));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
  state.counters["syncs"] = static_cast<double>(syncs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PutAndCommit100k)->DenseRange(0, 2)->ArgName("mode")->Iterations(3)->Unit(benchmark::kMillisecond);

// A store holding `frames` frames in collection 1, made once per size by the
// test commit writer (100,000 frames a commit).
const std::string& store_with(uint64_t frames) {
  static std::map<uint64_t, std::string> made;
  auto found = made.find(frames);
  if (found != made.end()) return found->second;
  const std::string path = scratch_dir() + "/frames-" + std::to_string(frames) + ".zbs";
  std::filesystem::remove(path);
  if (!create_store_file(path, {}).ok()) std::abort();
  uint64_t next = 1;
  bool first = true;
  while (next <= frames) {
    test::CommitPlan plan;
    plan.sync = false;
    if (first) plan.collections.push_back(test::test_collection(1, "bench"));
    first = false;
    for (uint64_t i = 0; i < 100000 && next <= frames; ++i) plan.frames.push_back(test::test_frame(next++, 1));
    plan.collection_filters = true;
    plan.time_index = next > frames;
    auto out = test::append_test_commit(path, plan);
    if (!out.ok()) {
      std::fprintf(stderr, "store build failed: %s\n", out.error().to_string().c_str());
      std::abort();
    }
  }
  return made.emplace(frames, path).first->second;
}

void BM_OneFrameCommitOnStore(benchmark::State& state) {
  const uint64_t existing = static_cast<uint64_t>(state.range(0));
  const std::string& path = store_with(existing);
  const std::string work = path + ".work";
  std::filesystem::copy_file(path, work, std::filesystem::copy_options::overwrite_existing);
  g_stub_syncs = true;
  auto store = open_bench_store(work, Durability::Buffered, state);
  if (store == nullptr) {
    g_stub_syncs = false;
    return;
  }
  uint64_t next = existing + 1, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!put_rows(store->e(), next++, 1, state)) break;
    const Counts before;
    state.ResumeTiming();
    if (!commit(store->e(), state)) break;
    state.PauseTiming();
    bytes += Counts().bytes - before.bytes;
    state.ResumeTiming();
  }
  g_stub_syncs = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["frames_before"] = static_cast<double>(existing);
  state.counters["bytes_per_commit"] = static_cast<double>(bytes) / n;
  // Seconds per byte written, shown per byte as time: the figure to compare.
  state.counters["time_per_byte"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  remove_store(std::move(store));
  std::filesystem::remove(work);
}
BENCHMARK(BM_OneFrameCommitOnStore)->Arg(10000)->Arg(1000000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir;
  bool made = false;
  if (const char* given = std::getenv("ZORBET_BENCH_DIR"); given != nullptr && *given != '\0') {
    dir = given;
  } else {
    char tmpl[] = "/tmp/zorbet-commit-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
    made = true;
  }
  zorbet::scratch_dir() = dir;
  {
    zorbet::sys::ScopedOpsOverride counting(zorbet::counting_ops());
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ec;
  if (made) {
    std::filesystem::remove_all(dir, ec);
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".zbs" || entry.path().extension() == ".work") {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
  return 0;
}
