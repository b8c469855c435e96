// Staging frames: put_frame with 1 KiB text-like payloads and 16-byte
// metadata, in Buffered mode, early flushes included (one every 4 MiB of
// payload), on stores already holding 10,000 and 1,000,000 frames. Beside
// it, the bound the puts work against: zstd at level 3 alone over the same
// payload bytes, in the same 4 MiB batches. Both report items per second in
// frames (1 KiB of payload each). The goals: the puts on the larger store
// at most 1.3 times slower than on the smaller, and at least 0.7 times as
// fast as zstd alone.
#include <stdlib.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/store/segment_zstd.h"
#include "testkit/test_commit.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

constexpr size_t kPayloadBytes = 1024;
constexpr size_t kMetadataBytes = 16;
// Distinct payloads cycled through: 4 MiB, one flush's worth.
constexpr size_t kPool = 4096;
constexpr uint64_t kFramesPerCommit = 100000;
constexpr int64_t kPuts = 400000;

struct Pool {
  std::vector<Bytes> payloads;
  std::vector<Bytes> metadata;
};

const Pool& pool() {
  static const Pool p = [] {
    Pool out;
    for (size_t i = 0; i < kPool; ++i) {
      out.payloads.push_back(test::text_like_payload(i + 1, kPayloadBytes));
      out.metadata.push_back(test::text_like_payload(i + 1000001, kMetadataBytes));
    }
    return out;
  }();
  return p;
}

std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

// A store holding `frames` frames in collection 1, made once per size.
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
    for (uint64_t i = 0; i < kFramesPerCommit && next <= frames; ++i)
      plan.frames.push_back(test::test_frame(next++, 1));
    auto out = test::append_test_commit(path, plan);
    if (!out.ok()) {
      std::fprintf(stderr, "store build failed: %s\n", out.error().to_string().c_str());
      std::abort();
    }
  }
  return made.emplace(frames, path).first->second;
}

void BM_PutFrame(benchmark::State& state) {
  const uint64_t existing = static_cast<uint64_t>(state.range(0));
  const std::string& path = store_with(existing);
  // A copy per run, so that every run starts from the same store.
  const std::string work = path + ".work";
  std::filesystem::copy_file(path, work, std::filesystem::copy_options::overwrite_existing);
  OpenRegistry registry;
  auto opened = open_store_file(work, registry);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  FileEngine& e = (*opened)->engine();
  e.io.durability = Durability::Buffered;
  const Pool& p = pool();
  size_t i = 0;
  for (auto _ : state) {
    FrameSpec spec;
    spec.collection_id = 1;
    spec.payload = p.payloads[i % kPool];
    spec.metadata = ByteSpan(p.metadata[i % kPool]);
    auto id = put_frame(e, spec);
    if (!id.ok()) {
      state.SkipWithError(id.error().to_string().c_str());
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
  state.counters["frames_before"] = static_cast<double>(existing);
  opened = Error::other("closed");
  std::filesystem::remove(work);
}
BENCHMARK(BM_PutFrame)->Arg(10000)->Arg(1000000)->Iterations(kPuts)->Unit(benchmark::kMicrosecond);

// zstd level 3 alone over the same payloads, 4 MiB at a time, with the
// encoder a flush compresses with.
void BM_Zstd3SamePayloads(benchmark::State& state) {
  const Pool& p = pool();
  Bytes batch;
  for (const Bytes& b : p.payloads) batch.insert(batch.end(), b.begin(), b.end());
  ZstdEncoder encoder;
  int64_t frames = 0;
  for (auto _ : state) {
    auto out = encoder.encode(batch, kPayloadZstdLevel);
    benchmark::DoNotOptimize(out);
    frames += static_cast<int64_t>(kPool);
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(kPayloadBytes));
}
BENCHMARK(BM_Zstd3SamePayloads)->Unit(benchmark::kMillisecond);

// The same with libzstd's one-shot call and a context kept across batches:
// the fastest level-3 compression of these bytes to be had.
void BM_Zstd3OneShotReusedContext(benchmark::State& state) {
  const Pool& p = pool();
  Bytes batch;
  for (const Bytes& b : p.payloads) batch.insert(batch.end(), b.begin(), b.end());
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  Bytes out(ZSTD_compressBound(batch.size()));
  int64_t frames = 0;
  size_t compressed = 0;
  for (auto _ : state) {
    compressed = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), batch.data(), batch.size(), kPayloadZstdLevel);
    benchmark::DoNotOptimize(out.data());
    frames += static_cast<int64_t>(kPool);
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(kPayloadBytes));
  state.counters["ratio"] = static_cast<double>(batch.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_Zstd3OneShotReusedContext)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/zorbet-put-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  zorbet::scratch_dir() = tmpl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(zorbet::scratch_dir(), ec);
  return 0;
}
