// What making a Store over an existing file costs on top of opening it:
// open_store_file plus Store::from_engine against open_store_file alone, on a
// store of 1,000,000 records, each with a 12-byte string key and one 64-d
// vector (a QAM 5+6 space), written through the engine in 10 commits.
//
// The store is built once and cached outside the tree, in
// $ZORBET_BENCH_CACHE or ~/.cache/zorbet-bench, under key-index/. Each
// figure is the best of seven runs in this process, the page cache warm;
// the open alone and the open with the Store are timed in turn, so that
// both see the machine alike. The rebuild's passes are reported apart: the
// metadata walk alone (a visitor that does nothing), the map inserts (the
// frame pass, which also counts the frame table by collection, less that
// walk) and the vector pass; and what the index keeps in memory per key
// (the heap in use after the rebuild less before, as malloc reports it, with
// the blocks mapped for huge pages). The two opens are also given in the
// process's CPU time, which a shared machine's time slicing leaves alone.
// The goal is a ratio of at most 1.5 (wall clock). Nothing is asserted.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/huge_page_allocator.h"
#include "codec/rotation.h"
#include "db/key.h"
#include "db/key_index.h"
#include "db/store.h"
#include "file/engine/api.h"

namespace zorbet {
namespace {

constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kCommits = 10;
constexpr uint32_t kDim = 64;
constexpr int kRuns = 7;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<float> vector_of(uint64_t seed) {
  std::vector<float> v(kDim);
  uint64_t state = seed;
  for (float& x : v)
    x = static_cast<float>(static_cast<double>(splitmix64_next(state) >> 11) / 9007199254740992.0 - 0.5);
  return v;
}

// "k" and eleven digits: 12 bytes.
std::string key_of(uint64_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%011llu", static_cast<unsigned long long>(i));
  return buf;
}

void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

std::string cache_path() {
  const char* root = std::getenv("ZORBET_BENCH_CACHE");
  std::string dir =
      root ? root : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache/zorbet-bench";
  dir += "/key-index";
  std::filesystem::create_directories(dir);
  return dir + "/records-1m-64d.zbs";
}

// Builds the store under a temporary name and renames it into place.
void build(const std::string& path) NO_THREAD_SAFETY_ANALYSIS {
  const std::string building = path + ".building";
  std::filesystem::remove(building);
  CreateOptions options;
  options.durability = Durability::Buffered;
  auto made = create_store_file(building, options);
  check(made.ok() ? ok_status() : Status(made.error()), "create");
  FileEngine& e = **made;
  std::vector<std::vector<float>> sample;
  for (uint64_t i = 0; i < 4096; ++i) sample.push_back(vector_of(i * 7919));
  auto codec = calibrate_qam_codec(e, kDim, 5, 6, sample);
  check(codec.ok() ? ok_status() : Status(codec.error()), "calibrate");
  EmbeddingSpaceDesc desc;
  desc.name = "emb";
  desc.dim = kDim;
  desc.primary_codec_id = *codec;
  auto space = register_embedding_space(e, desc);
  check(space.ok() ? ok_status() : Status(space.error()), "space");
  auto collection = create_collection(e, "docs");
  check(collection.ok() ? ok_status() : Status(collection.error()), "collection");
  const Bytes payload = {'r', 'e', 'c', 'o', 'r', 'd'};
  for (uint64_t i = 0; i < kRecords; ++i) {
    const Bytes key = db::Key::str(key_of(i)).encode();
    FrameSpec spec;
    spec.collection_id = *collection;
    spec.payload = payload;
    spec.metadata = ByteSpan(key);
    auto frame = put_frame(e, spec);
    check(frame.ok() ? ok_status() : Status(frame.error()), "put_frame");
    auto vector = put_vector(e, vector_of(i), *frame, *space);
    check(vector.ok() ? ok_status() : Status(vector.error()), "put_vector");
    if ((i + 1) % (kRecords / kCommits) == 0) {
      auto done = commit_and_refresh(e);
      check(done.ok() ? ok_status() : Status(done.error()), "commit");
    }
  }
  made->reset();
  std::filesystem::rename(building, path);
}

template <class F>
double best_of(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) best = std::min(best, run());
  return best;
}

// Small blocks, the large ones malloc maps on their own and the blocks mapped
// for huge pages.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + huge_pages::mapped_bytes();
}

int run() NO_THREAD_SAFETY_ANALYSIS {
  const std::string path = cache_path();
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "building %s ...\n", path.c_str());
    const Clock::time_point start = Clock::now();
    build(path);
    std::fprintf(stderr, "built in %.1f s\n", seconds(start));
  }
  std::printf("store: %s (%.1f MB), %llu records, 12-byte string keys, one %u-d vector each\n", path.c_str(),
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, static_cast<unsigned long long>(kRecords),
              kDim);

  // The two are timed in turn, so that both see the machine as it is.
  double open_alone = 1e30;
  double open_and_store = 1e30;
  double open_alone_cpu = 1e30;
  double open_and_store_cpu = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    {
      OpenRegistry registry;
      const double cpu = process_cpu_seconds();
      const Clock::time_point start = Clock::now();
      auto opened = open_store_file(path, registry);
      open_alone = std::min(open_alone, seconds(start));
      open_alone_cpu = std::min(open_alone_cpu, process_cpu_seconds() - cpu);
      check(opened.ok() ? ok_status() : Status(opened.error()), "open");
    }
    {
      OpenRegistry registry;
      const double cpu = process_cpu_seconds();
      const Clock::time_point start = Clock::now();
      auto opened = open_store_file(path, registry);
      check(opened.ok() ? ok_status() : Status(opened.error()), "open");
      auto store = db::Store::from_engine(*opened, Durability::FullSync, true);
      open_and_store = std::min(open_and_store, seconds(start));
      open_and_store_cpu = std::min(open_and_store_cpu, process_cpu_seconds() - cpu);
      check(store.ok() ? ok_status() : Status(store.error()), "from_engine");
    }
  }

  // The passes, on one open engine.
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  check(opened.ok() ? ok_status() : Status(opened.error()), "open");
  const FileEngine& e = (*opened)->engine();
  const double walk = best_of([&] {
    const Clock::time_point start = Clock::now();
    uint64_t n = 0;
    check(for_each_frame_metadata(
              e,
              [&](const FrameMetadata& f) {
                n += f.metadata.has_value();
                return true;
              },
              true),
          "walk");
    return seconds(start);
  });
  const double vector_rows = best_of([&] {
    const Clock::time_point start = Clock::now();
    uint64_t n = 0;
    for_each_vector(e, [&](const VectorCatalogEntry& v) {
      n += v.status == VectorStatus::Active;
      return true;
    });
    return seconds(start);
  });
  db::KeyIndex::RebuildTimes best{1e30, 1e30};
  double rebuild_total = 1e30;
  size_t bytes = 0;
  size_t keys = 0;
  for (int i = 0; i < kRuns; ++i) {
    malloc_trim(0);
    const size_t before = heap_in_use();
    auto index = std::make_unique<db::KeyIndex>();
    db::KeyIndex::RebuildTimes times;
    const Clock::time_point start = Clock::now();
    check(index->rebuild(e, &times), "rebuild");
    rebuild_total = std::min(rebuild_total, seconds(start));
    best.frames = std::min(best.frames, times.frames);
    best.vectors = std::min(best.vectors, times.vectors);
    bytes = heap_in_use() - before;
    keys = 0;
    for (const auto& [collection, map] : index->by_collection) keys += map.size();
  }

  std::printf("open_store_file alone                 %8.3f s\n", open_alone);
  std::printf("open_store_file + Store::from_engine  %8.3f s   ratio %.2f (goal <= 1.50)\n", open_and_store,
              open_and_store / open_alone);
  std::printf("  the same in process CPU time: %.3f s and %.3f s, ratio %.2f\n", open_alone_cpu, open_and_store_cpu,
              open_and_store_cpu / open_alone_cpu);
  std::printf("key index rebuild                     %8.3f s\n", rebuild_total);
  std::printf("  metadata walk (no-op visitor)       %8.3f s\n", walk);
  std::printf("  map inserts (frame pass - walk)     %8.3f s   (frame pass %.3f s)\n", best.frames - walk, best.frames);
  std::printf("  vector pass                         %8.3f s   (vector rows alone %.3f s)\n", best.vectors,
              vector_rows);
  std::printf("index: %zu keys, %.1f bytes per key\n", keys, static_cast<double>(bytes) / static_cast<double>(keys));
  return 0;
}

}  // namespace
}  // namespace zorbet

int main() { return zorbet::run(); }
