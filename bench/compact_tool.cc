// Compaction at benchmark size, one command per step (so that each
// compaction's peak memory is its own process's):
//
//   compact_tool build <base.npy> <base_ids.npy> <glosses.jsonl> <store>
//       a store of every row (key = row, text = its gloss, a 768- or 384-d
//       vector in an automatic QAM space), committed in batches of 10,000,
//       then every tenth record put again (10 % replaced) and committed.
//   compact_tool compact <store> [recalibrate]
//       one compaction: seconds, live records per second, the file's size
//       before and after, the peak RSS after the open and after the
//       compaction.
//   compact_tool fresh <base.npy> <base_ids.npy> <glosses.jsonl> <source> <store>
//       the live records put into a fresh store through put and commit, in
//       batches of 10,000, with the source's codec parameters (no fit):
//       seconds and records per second.
//   compact_tool vectors <store> <scratch dir> [rebuild]
//       the vector phase of a compaction alone, three ways, each into a new
//       file whose frames are already staged: stored records copied as they
//       are; the recalibrating path (decode a sample of 50,000, fit, decode
//       and encode every vector); decode and encode with the old parameters.
//       Each includes its commit, which leaves the vector search state to a
//       first search as compaction's does, or with `rebuild` builds it at
//       the refresh as the database layer's commits do.
//
// Prints "name value" lines. Errors: one line on stderr and exit status 1.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/compact.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "npy_file.h"

namespace zorbet::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "compact_tool: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}
void must(const Status& s, const char* what) {
  if (!s.ok()) fail(std::string(what) + ": " + s.error().to_string());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uint64_t max_rss_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

uint64_t file_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Corpus {
  NpyArray<float> vectors;
  std::vector<std::string> texts;  // one per row
};

Corpus load(const std::string& base, const std::string& ids_path, const std::string& glosses) {
  Corpus c;
  c.vectors = must(read_npy<float>(base), "base");
  const NpyArray<int32_t> ids = must(read_npy<int32_t>(ids_path), "base_ids");
  if (ids.rows != c.vectors.rows) fail("base_ids has another row count than base");
  std::unordered_map<int64_t, std::string> by_id;
  std::ifstream in(glosses);
  if (!in) fail("cannot read " + glosses);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("id") || !j.contains("text")) fail("bad gloss line");
    by_id[j["id"].get<int64_t>()] = j["text"].get<std::string>();
  }
  c.texts.reserve(ids.rows);
  for (size_t i = 0; i < ids.rows; ++i) {
    auto t = by_id.find(ids.values[i]);
    if (t == by_id.end()) fail("gloss id missing");
    c.texts.push_back(t->second);
  }
  return c;
}

db::Store create(const std::string& path) {
  CreateOptions options;
  options.durability = Durability::Buffered;
  std::unique_ptr<FileEngine> made = must(create_store_file(path, options), "create");
  const FileIdentity id = must(file_identity(path), "identity");
  std::shared_ptr<SharedEngine> engine = must(OpenRegistry::global().register_engine(id, std::move(made)), "register");
  return must(db::Store::from_engine(engine, Durability::Buffered, false), "store");
}

db::Store open(const std::string& path) {
  std::shared_ptr<SharedEngine> engine = must(open_store_file(path), "open");
  return must(db::Store::from_engine(engine, Durability::Buffered, true), "store");
}

constexpr size_t kBatch = 10000;

void put_rows(db::Store& store, const Corpus& c, const std::vector<size_t>& rows) {
  for (size_t start = 0; start < rows.size(); start += kBatch) {
    std::optional<db::OwnedWriter> w = store.try_writer();
    if (!w) fail("writer busy");
    for (size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
      const size_t r = rows[i];
      db::Record record;
      record.text("body", c.texts[r]).vector("emb", std::span<const float>(c.vectors.row(r), c.vectors.cols));
      must(w->put("docs", db::Key::u64(r), record), "put");
    }
    must(w->commit(), "commit");
  }
}

// The primary codec parameters of the store's one embedding space.
CodecParams source_params(db::Store& store) {
  std::shared_ptr<SharedEngine> engine = store.state()->engine;
  EngineReadGuard g = must(engine->read(), "read");
  const auto spaces = embedding_space_rows(*g);
  if (spaces.empty() || !spaces.front().primary_codec_id) fail("no vector space");
  auto def = must(codec_params(*g, *spaces.front().primary_codec_id), "codec_params");
  const auto* params = dynamic_cast<const CodecParamsDefinition*>(def.get());
  if (params == nullptr) fail("not stored parameters");
  return params->params();
}

int build(const std::string& base, const std::string& ids, const std::string& glosses, const std::string& path) {
  const Corpus c = load(base, ids, glosses);
  db::Store store = create(path);
  const uint32_t dim = static_cast<uint32_t>(c.vectors.cols);
  must(
      store.collection("docs", db::Schema().text("body", db::Text::english()).vector("emb", db::Vector::with_dim(dim))),
      "declare");
  std::vector<size_t> all(c.vectors.rows), tenth;
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = i;
    if (i % 10 == 0) tenth.push_back(i);
  }
  const auto start = Clock::now();
  put_rows(store, c, all);
  std::printf("build_seconds %.3f\n", seconds_since(start));
  put_rows(store, c, tenth);
  std::printf("records %zu\nreplaced %zu\nstore_bytes %llu\n", all.size(), tenth.size(),
              static_cast<unsigned long long>(file_bytes(path)));
  return 0;
}

int compact(const std::string& path, bool recalibrate) {
  db::Store store = open(path);
  const uint64_t rss_open = max_rss_bytes();
  const auto start = Clock::now();
  const db::CompactReport report = must(store.compact(recalibrate), "compact");
  const double s = seconds_since(start);
  std::printf("compact_seconds %.3f\nlive_records %llu\nrecords_per_second %.0f\n", s,
              static_cast<unsigned long long>(report.frames_after), static_cast<double>(report.frames_after) / s);
  std::printf("bytes_before %llu\nbytes_after %llu\nmax_rss_after_open %llu\nmax_rss_after_compact %llu\n",
              static_cast<unsigned long long>(report.bytes_before), static_cast<unsigned long long>(report.bytes_after),
              static_cast<unsigned long long>(rss_open), static_cast<unsigned long long>(max_rss_bytes()));
  return 0;
}

int fresh(const std::string& base, const std::string& ids, const std::string& glosses, const std::string& source,
          const std::string& path) {
  const Corpus c = load(base, ids, glosses);
  CodecParams params = [&] {
    db::Store src = open(source);
    return source_params(src);
  }();
  db::Store store = create(path);
  const uint32_t dim = static_cast<uint32_t>(c.vectors.cols);
  must(store.collection("docs", db::Schema()
                                    .text("body", db::Text::english())
                                    .vector("emb", db::Vector::with_dim(dim).codec(db::Codec::prebuilt(params)))),
       "declare");
  std::vector<size_t> all(c.vectors.rows);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto start = Clock::now();
  put_rows(store, c, all);
  const double s = seconds_since(start);
  std::printf("fresh_seconds %.3f\nrecords_per_second %.0f\n", s, static_cast<double>(all.size()) / s);
  return 0;
}

// One way of copying the vectors of `src`'s space into a new file.
enum class Way { ByteCopy, Recalibrate, Reencode };

double vector_phase(const FileEngine& src, const std::string& path, Way way, VectorStateAfterCommit after) {
  const EmbeddingSpaceDesc space = embedding_space_rows(src).front();
  std::vector<std::pair<uint64_t, uint64_t>> live;  // vector id, frame id
  for_each_vector(src, [&](const VectorCatalogEntry& v) {
    if (v.status == VectorStatus::Active) live.emplace_back(v.vector_id, v.frame_id);
    return true;
  });
  std::unique_ptr<FileEngine> out = must(create_store_file(path, CreateOptions{}), "create");
  FileEngine& dst = *out;
  WriterLock lock(dst.engine_lock);
  // Untimed: one staged frame per source frame.
  const uint32_t collection = must(create_collection(dst, "docs"), "collection");
  std::unordered_map<uint64_t, uint64_t> frames;
  frames.reserve(live.size());
  for (const auto& [vector, frame] : live) {
    if (frames.contains(frame)) continue;
    FrameSpec spec;
    spec.collection_id = collection;
    frames[frame] = must(put_frame(dst, spec), "put_frame");
  }
  auto old = must(codec_params(src, *space.primary_codec_id), "codec_params");
  const auto* stored = dynamic_cast<const CodecParamsDefinition*>(old.get());
  const auto start = Clock::now();
  uint32_t codec = 0;
  if (way == Way::Recalibrate) {
    std::vector<std::vector<float>> sample;
    for (size_t i = 0; i < live.size() && sample.size() < db::kRecalibrationSample; ++i) {
      sample.push_back(must(must(read_vector(src, live[i].first, true), "read").expect_f32(), "decode"));
    }
    const QamLloydMaxParams* qam = stored->params().qam();
    if (qam == nullptr) fail("not a QAM space");
    codec =
        must(calibrate_qam_codec(dst, space.dim, qam->amp_bits, qam->phase_bits, sample, qam->renormalize_at_decode),
             "calibrate");
  } else {
    codec = must(register_codec(dst, *old), "register_codec");
  }
  EmbeddingSpaceDesc copy = space;
  copy.primary_codec_id = codec;
  copy.secondary_codec_id.reset();
  const uint32_t new_space = must(register_embedding_space(dst, copy), "space");
  for (const auto& [vector, frame] : live) {
    if (way == Way::ByteCopy) {
      ReadVectorResult r = must(read_vector(src, vector, false), "read");
      must(put_vector_record(dst, ByteSpan(*r.bytes()), frames[frame], new_space), "put_vector_record");
    } else {
      std::vector<float> values = must(must(read_vector(src, vector, true), "read").expect_f32(), "decode");
      must(put_vector(dst, values, frames[frame], new_space), "put_vector");
    }
  }
  must(commit_and_refresh(dst, after), "commit");
  return seconds_since(start);
}

int vectors(const std::string& store_path, const std::string& scratch, VectorStateAfterCommit after) {
  db::Store store = open(store_path);
  std::shared_ptr<SharedEngine> engine = store.state()->engine;
  EngineReadGuard g = must(engine->read(), "read");
  const FileEngine& src = *g;
  const double copy = vector_phase(src, scratch + "/bytes.zbs", Way::ByteCopy, after);
  const double recal = vector_phase(src, scratch + "/recal.zbs", Way::Recalibrate, after);
  const double reencode = vector_phase(src, scratch + "/reencode.zbs", Way::Reencode, after);
  std::printf("vectors_byte_copy_seconds %.3f\nvectors_recalibrate_seconds %.3f\nvectors_reencode_seconds %.3f\n", copy,
              recal, reencode);
  std::printf("recalibrate_over_byte_copy %.2f\nreencode_over_byte_copy %.2f\n", recal / copy, reencode / copy);
  return 0;
}

}  // namespace
}  // namespace zorbet::bench

int main(int argc, char** argv) {
  using namespace zorbet::bench;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "build" && argc == 6) return build(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "compact" && (argc == 3 || argc == 4)) return compact(argv[2], argc == 4);
  if (cmd == "fresh" && argc == 7) return fresh(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (cmd == "vectors" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "rebuild"))) {
    using zorbet::VectorStateAfterCommit;
    return vectors(argv[2], argv[3], argc == 5 ? VectorStateAfterCommit::Rebuild : VectorStateAfterCommit::Deferred);
  }
  std::fprintf(stderr,
               "usage: %s build <base.npy> <base_ids.npy> <glosses.jsonl> <store>\n"
               "       %s compact <store> [recalibrate]\n"
               "       %s fresh <base.npy> <base_ids.npy> <glosses.jsonl> <source store> <store>\n"
               "       %s vectors <store> <scratch dir> [rebuild]\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 1;
}
