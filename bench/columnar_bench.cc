// Encode and decode throughput of the columnar payloads at 1,000,000 rows:
// the frame catalog, the time index and the collection filter. Rows per
// second come out as items_per_second; payload bytes per row as a counter.
//
// The data look like what commits produce: consecutive frame ids, one
// collection, creation times rising in steps, payloads packed back to back
// in one Payload segment, a metadata reference (the user key) per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "format/collection_filter_segment.h"
#include "format/frame_catalog_segment.h"
#include "format/time_index_segment.h"

namespace zorbet {
namespace {

constexpr size_t kRows = 1'000'000;

const std::vector<FrameDesc>& frame_rows() {
  static const std::vector<FrameDesc> rows = [] {
    std::mt19937_64 rng(42);
    std::vector<FrameDesc> v(kRows);
    uint64_t offset = 0, key_offset = 0;
    for (size_t i = 0; i < kRows; ++i) {
      FrameDesc& f = v[i];
      f.frame_id = 1000 + i;
      f.collection_id = 3;
      f.created_at = 1'700'000'000 + static_cast<int64_t>(i / 16);
      f.updated_at = f.created_at;
      uint64_t len = 100 + rng() % 900;
      f.payload_ref = PayloadRef{7, offset, len};
      offset += len;
      MetadataRef key{8, key_offset, 12, {}};
      for (auto& b : key.checksum) b = static_cast<uint8_t>(rng());
      key_offset += 12;
      f.metadata_ref = key;
      if (i % 50 == 0) {
        f.status = FrameStatus::Deleted;
        f.role = FrameRole::Tombstone;
      }
    }
    return v;
  }();
  return rows;
}

const std::vector<TimeIndexEntry>& time_rows() {
  static const std::vector<TimeIndexEntry> rows = [] {
    std::vector<TimeIndexEntry> v(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      int64_t t = 1'700'000'000 + static_cast<int64_t>(i / 16);
      v[i] = TimeIndexEntry{1000 + i, t, t + static_cast<int64_t>(i % 3), static_cast<uint32_t>(1 + i / 250'000)};
    }
    return v;
  }();
  return rows;
}

// Frame and vector ids of one collection, half a million each. `dense`: a
// live collection with one id in a hundred deleted (stored as runs);
// otherwise every third id, as when three collections are written
// interleaved (stored as deltas).
std::vector<uint64_t> id_list(uint64_t first, bool dense) {
  std::vector<uint64_t> v;
  v.reserve(kRows / 2);
  for (uint64_t id = first; v.size() < kRows / 2; id += dense ? 1 : 3) {
    if (dense && id % 100 == 0) continue;
    v.push_back(id);
  }
  return v;
}

void report(benchmark::State& state, size_t rows, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows));
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / static_cast<double>(rows);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_FrameCatalogEncode(benchmark::State& state) {
  const auto& rows = frame_rows();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = encode_frame_catalog_v2(std::nullopt, rows);
    if (!enc.ok()) state.SkipWithError("encode failed");
    bytes = enc->size();
    benchmark::DoNotOptimize(enc->data());
  }
  report(state, rows.size(), bytes);
}

void BM_FrameCatalogDecode(benchmark::State& state) {
  const auto& rows = frame_rows();
  Bytes payload = std::move(encode_frame_catalog_v2(std::nullopt, rows)).value();
  for (auto _ : state) {
    auto dec = decode_frame_catalog(payload);
    if (!dec.ok() || dec->rows.size() != rows.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dec->rows.data());
  }
  report(state, rows.size(), payload.size());
}

void BM_TimeIndexEncode(benchmark::State& state) {
  const auto& rows = time_rows();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = TimeIndexSegment::encode(std::nullopt, rows);
    if (!enc.ok()) state.SkipWithError("encode failed");
    bytes = enc->size();
    benchmark::DoNotOptimize(enc->data());
  }
  report(state, rows.size(), bytes);
}

void BM_TimeIndexDecode(benchmark::State& state) {
  const auto& rows = time_rows();
  Bytes payload = std::move(TimeIndexSegment::encode(std::nullopt, rows)).value();
  for (auto _ : state) {
    auto dec = load_time_index_rows(payload);
    if (!dec.ok() || dec->size() != rows.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dec->data());
  }
  report(state, rows.size(), payload.size());
}

void BM_CollectionFilterEncode(benchmark::State& state) {
  const bool dense = state.range(0) != 0;
  const std::vector<uint64_t> frames = id_list(1000, dense), vectors = id_list(5'000'000, dense);
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = CollectionFilterSegment::encode(std::nullopt, 3, frames, vectors);
    if (!enc.ok()) state.SkipWithError("encode failed");
    bytes = enc->size();
    benchmark::DoNotOptimize(enc->data());
  }
  report(state, frames.size() + vectors.size(), bytes);
}

void BM_CollectionFilterDecode(benchmark::State& state) {
  const bool dense = state.range(0) != 0;
  const std::vector<uint64_t> frames = id_list(1000, dense), vectors = id_list(5'000'000, dense);
  Bytes payload = std::move(CollectionFilterSegment::encode(std::nullopt, 3, frames, vectors)).value();
  for (auto _ : state) {
    auto dec = CollectionFilterSegment::decode(payload);
    if (!dec.ok() || dec->filter.frame_ids.size() != frames.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(dec->filter.frame_ids.data());
  }
  report(state, frames.size() + vectors.size(), payload.size());
}

BENCHMARK(BM_FrameCatalogEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameCatalogDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeIndexEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeIndexDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionFilterEncode)->Arg(1)->Arg(0)->ArgName("dense")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionFilterDecode)->Arg(1)->Arg(0)->ArgName("dense")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorbet

BENCHMARK_MAIN();
