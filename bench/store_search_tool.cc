// Stores written through the database layer and the speed of its search, for
// the binding's benchmark and the Python tests:
//
//   store_search_tool write STORE TEXTS VECTORS [--mixed-keys] [--delete N]
//                           [--by-day BASE START]
//     Creates STORE (which must not exist) with the collection "docs": the
//     English text field "body" and the vector field "emb" (cosine, the QAM
//     codec calibrated at the first commit), and puts row i of VECTORS (a
//     float32 .npy of one row per text) with text i of TEXTS (a corpus file,
//     tool_io.h's read_texts) under the key i, then commits. --mixed-keys
//     writes the key of row i as the int i, the str "d<i>" or the bytes
//     "b<i>" by i % 3. --delete N then deletes the keys of rows 0 to N-1
//     and commits again. --by-day BASE START writes the rows instead into
//     the day-partitioned collection BASE (same fields), row i created at
//     START + i * 86400 Unix seconds, so one partition a row.
//   store_search_tool time STORE QUERIES QVECTORS [ROUNDS] [OPENS]
//     Opens STORE (open_store_file, then Store::from_engine) and builds, for
//     each query i, a BM25 request on "body" and the same with row i of
//     QVECTORS on "emb", fused by RRF, both top 10. Runs every request once
//     to warm up, then ROUNDS (default 3) timed passes through
//     Reader::search, and prints the mean microseconds a call of each kind;
//     then the mean microseconds of OPENS (default 20) opens of the file,
//     each after the last handle of the one before has gone.
//   store_search_tool first STORE QVECTORS [OPENS]
//     OPENS (default 10) times: opens STORE (the last handle of the open
//     before gone), times the open, then the first vector search of "emb"
//     (row 0 of QVECTORS, top 10), which builds the vector search state.
//     After the last open it times warm vector searches (every row of
//     QVECTORS) and gets of the keys 0 to 1999 (u64 keys, those present),
//     and prints the median microseconds of the open, of the first search
//     and of open plus first search, the mean of a warm search and of a
//     get, and a digest of every warm search's keys and score bits (equal
//     digests: bit-identical results).
//
// One thread. Output lines are "name value", for the Python driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/partitioned.h"
#include "db/reader.h"
#include "db/store.h"
#include "db/writer.h"
#include "file/engine/api.h"
#include "npy_file.h"
#include "tool_io.h"

using namespace zorbet;
using bench::fail;
using bench::must;

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

db::Key key_of(uint64_t i, bool mixed) {
  if (!mixed) return db::Key::u64(i);
  switch (i % 3) {
    case 0: return db::Key::u64(i);
    case 1: return db::Key::str("d" + std::to_string(i));
    default: {
      const std::string text = "b" + std::to_string(i);
      return db::Key::bytes(Bytes(text.begin(), text.end()));
    }
  }
}

db::Store open_db(const std::string& path) {
  std::shared_ptr<SharedEngine> engine = must(open_store_file(path), "open " + path);
  return must(db::Store::from_engine(std::move(engine), Durability::Buffered, true), "store " + path);
}

int write_mode(int argc, char** argv) {
  if (argc < 5) fail("usage: write STORE TEXTS VECTORS [--mixed-keys] [--delete N] [--by-day BASE START]");
  const std::string store_path = argv[2], texts_path = argv[3], vectors_path = argv[4];
  bool mixed = false;
  uint64_t deletes = 0;
  std::optional<std::string> by_day;
  int64_t start = 0;
  for (int i = 5; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mixed-keys") {
      mixed = true;
    } else if (arg == "--delete" && i + 1 < argc) {
      deletes = bench::parse_count(argv[++i], "--delete");
    } else if (arg == "--by-day" && i + 2 < argc) {
      by_day = argv[++i];
      start = static_cast<int64_t>(bench::parse_count(argv[++i], "--by-day"));
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  const std::vector<std::string> texts = must(bench::read_texts(texts_path), "texts");
  const bench::NpyArray<float> vectors = must(bench::read_npy<float>(vectors_path), "vectors");
  if (vectors.rows != texts.size()) {
    fail("vectors: " + vectors_path + ": " + std::to_string(vectors.rows) + " rows for " +
         std::to_string(texts.size()) + " texts");
  }
  if (deletes > texts.size()) fail("--delete: more than the " + std::to_string(texts.size()) + " rows");
  const std::vector<std::string> inputs = {texts_path, vectors_path};
  must(bench::check_not_an_input(store_path, inputs), "store");

  std::unique_ptr<FileEngine> made = must(create_store_file(store_path, CreateOptions{}), "create " + store_path);
  const FileIdentity id = must(file_identity_of_fd(made->fd), "identity");
  std::shared_ptr<SharedEngine> engine = must(OpenRegistry::global().register_engine(id, std::move(made)), "register");
  const db::Store store = must(db::Store::from_engine(engine, Durability::Buffered, false), "store");
  db::Schema schema;
  schema.text("body", db::Text::english());
  schema.vector("emb", db::Vector::with_dim(static_cast<uint32_t>(vectors.cols)));
  std::optional<db::Partitioned> days;
  if (by_day) {
    days.emplace(must(store.partitioned(*by_day, schema, db::PartitionPeriod::ByDay), "partitioned"));
  } else {
    must(store.collection("docs", schema), "collection");
  }

  db::OwnedWriter writer = *store.try_writer();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::span<const float> row(vectors.row(i), vectors.cols);
    db::Record record = db::Record().text("body", texts[i]).vector("emb", row);
    if (days) {
      record.created_at = start + static_cast<int64_t>(i) * 86400;
      must(writer.put_into(*days, key_of(i, mixed), record), "put_into");
    } else {
      must(writer.put("docs", key_of(i, mixed), record), "put");
    }
  }
  must(writer.commit(), "commit");
  if (deletes > 0) {
    for (uint64_t i = 0; i < deletes; ++i) must(writer.delete_key("docs", key_of(i, mixed)), "delete");
    must(writer.commit(), "commit");
  }
  std::printf("records %zu\ndeleted %llu\n", texts.size(), static_cast<unsigned long long>(deletes));
  return bench::finish_stdout();
}

// The mean microseconds of one search over `requests`, run `rounds` times.
double time_searches(const db::Reader& reader, const std::vector<db::Search>& requests, uint64_t rounds, size_t& hits) {
  for (const db::Search& r : requests) hits += must(reader.search("docs", r), "search").size();
  const Clock::time_point t = Clock::now();
  for (uint64_t round = 0; round < rounds; ++round) {
    for (const db::Search& r : requests) {
      if (!reader.search("docs", r).ok()) fail("search failed");
    }
  }
  return micros_since(t) / static_cast<double>(rounds * requests.size());
}

int time_mode(int argc, char** argv) {
  if (argc < 5) fail("usage: time STORE QUERIES QVECTORS [ROUNDS] [OPENS]");
  const std::string store_path = argv[2], queries_path = argv[3], qvectors_path = argv[4];
  const uint64_t rounds = argc > 5 ? bench::parse_count(argv[5], "ROUNDS", 1, 1000) : 3;
  const uint64_t opens = argc > 6 ? bench::parse_count(argv[6], "OPENS", 1, 100000) : 20;
  const std::vector<std::string> queries = must(bench::read_texts(queries_path), "queries");
  const bench::NpyArray<float> qvectors = must(bench::read_npy<float>(qvectors_path), "query vectors");
  const size_t n = std::min(queries.size(), qvectors.rows);
  if (n == 0) fail("no queries");

  std::vector<db::Search> bm25, hybrid;
  for (size_t i = 0; i < n; ++i) {
    db::Search text;
    text.text("body", queries[i], db::TextScorer{});
    bm25.push_back(text);
    text.vector("emb", std::span<const float>(qvectors.row(i), qvectors.cols));
    text.fusion = db::Fusion{db::Fusion::Rrf{}};
    hybrid.push_back(std::move(text));
  }
  double bm25_us = 0, hybrid_us = 0;
  size_t hits = 0;
  {
    const db::Store store = open_db(store_path);
    const db::Reader reader = store.reader();
    bm25_us = time_searches(reader, bm25, rounds, hits);
    hybrid_us = time_searches(reader, hybrid, rounds, hits);
  }
  // Each open loads the file anew: the one before has no handle left.
  const Clock::time_point t = Clock::now();
  for (uint64_t i = 0; i < opens; ++i) {
    const db::Store store = open_db(store_path);
  }
  const double open_us = micros_since(t) / static_cast<double>(opens);
  std::printf("queries %zu\nhits %zu\nbm25_us %.3f\nhybrid_us %.3f\nopen_us %.3f\n", n, hits, bm25_us, hybrid_us,
              open_us);
  return bench::finish_stdout();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// FNV-1a over bytes, continued from `h`.
uint64_t fnv(uint64_t h, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

int first_mode(int argc, char** argv) {
  if (argc < 4) fail("usage: first STORE QVECTORS [OPENS]");
  const std::string store_path = argv[2], qvectors_path = argv[3];
  const uint64_t opens = argc > 4 ? bench::parse_count(argv[4], "OPENS", 1, 1000) : 10;
  const bench::NpyArray<float> qvectors = must(bench::read_npy<float>(qvectors_path), "query vectors");
  if (qvectors.rows == 0) fail("no query vectors");
  auto vector_request = [&](size_t i) {
    db::Search s;
    s.vector("emb", std::span<const float>(qvectors.row(i), qvectors.cols));
    s.top_k = 10;
    return s;
  };
  std::vector<double> open_us, first_us, both_us;
  std::optional<db::Store> kept;
  for (uint64_t round = 0; round < opens; ++round) {
    kept.reset();
    const Clock::time_point t0 = Clock::now();
    db::Store store = open_db(store_path);
    const double opened = micros_since(t0);
    const db::Reader reader = store.reader();
    const Clock::time_point t1 = Clock::now();
    must(reader.search("docs", vector_request(0)), "first search");
    first_us.push_back(micros_since(t1));
    open_us.push_back(opened);
    both_us.push_back(micros_since(t0));
    kept.emplace(std::move(store));
  }
  const db::Reader reader = kept->reader();
  uint64_t digest = 1469598103934665603ull;
  const Clock::time_point t2 = Clock::now();
  for (size_t i = 0; i < qvectors.rows; ++i) {
    const std::vector<db::SearchHit> hits = must(reader.search("docs", vector_request(i)), "warm search");
    for (const db::SearchHit& h : hits) {
      const Bytes key = h.key.encode();
      digest = fnv(digest, key.data(), key.size());
      digest = fnv(digest, &h.score, sizeof h.score);
    }
  }
  const double warm_us = micros_since(t2) / static_cast<double>(qvectors.rows);
  size_t found = 0;
  const Clock::time_point t3 = Clock::now();
  for (uint64_t k = 0; k < 2000; ++k) found += must(reader.get("docs", db::Key::u64(k)), "get").has_value();
  const double get_us = micros_since(t3) / 2000.0;
  std::printf("opens %llu\nopen_us %.1f\nfirst_search_us %.1f\nopen_and_first_search_us %.1f\n",
              static_cast<unsigned long long>(opens), median(open_us), median(first_us), median(both_us));
  std::printf("warm_search_us %.3f\nget_us %.3f\ngets_found %zu\nwarm_digest %016llx\n", warm_us, get_us, found,
              static_cast<unsigned long long>(digest));
  return bench::finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write") return write_mode(argc, argv);
  if (mode == "time") return time_mode(argc, argv);
  if (mode == "first") return first_mode(argc, argv);
  std::fprintf(stderr, "usage: %s write|time|first ...\n", argc > 0 ? argv[0] : "store_search_tool");
  return 2;
}
