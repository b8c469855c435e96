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
//     and of open plus first search (these two also the quickest, "_min_us",
//     and the median processor time of all threads, "_cpu_us"), the mean of
//     a warm search and of a get, and a digest of every warm search's keys and score bits (equal
//     digests: bit-identical results).
//   store_search_tool reads STORE QUERIES QVECTORS RECORDS [GETS] [SEED]
//                           [PASSES]
//     Opens STORE and times warm reads of keys drawn at random (seeded by
//     SEED, default 1) from the u64 keys 0 to RECORDS-1: GETS (default
//     200000) gets, in runs of 100, and GETS / 100 get_many calls of 100
//     keys each; then, for each query i, a BM25 search of text i on "body"
//     fused by RRF with row i of QVECTORS on "emb", top 10. Every call runs
//     once untimed, then PASSES (default 3) times. Prints the microseconds
//     of a get, a get_many call and a hybrid search: elapsed, each run or
//     call at its quickest pass (what the others on a shared machine took
//     least from), and the mean processor time ("_cpu_us"); and how many
//     records the gets found.
//
// One thread. Output lines are "name value", for the Python driver.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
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

// The processor time of every thread of the process so far: on a shared
// machine, what a step cost whatever else ran on its core.
double cpu_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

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
  std::vector<double> open_us, first_us, both_us, first_cpu_us, both_cpu_us;
  std::optional<db::Store> kept;
  for (uint64_t round = 0; round < opens; ++round) {
    kept.reset();
    const double c0 = cpu_micros();
    const Clock::time_point t0 = Clock::now();
    db::Store store = open_db(store_path);
    const double opened = micros_since(t0);
    const db::Reader reader = store.reader();
    const double c1 = cpu_micros();
    const Clock::time_point t1 = Clock::now();
    must(reader.search("docs", vector_request(0)), "first search");
    first_us.push_back(micros_since(t1));
    open_us.push_back(opened);
    both_us.push_back(micros_since(t0));
    first_cpu_us.push_back(cpu_micros() - c1);
    both_cpu_us.push_back(cpu_micros() - c0);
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
  std::printf("first_search_cpu_us %.1f\nopen_and_first_search_cpu_us %.1f\n", median(first_cpu_us),
              median(both_cpu_us));
  std::printf("first_search_min_us %.1f\nopen_and_first_search_min_us %.1f\n",
              *std::min_element(first_us.begin(), first_us.end()), *std::min_element(both_us.begin(), both_us.end()));
  std::printf("warm_search_us %.3f\nget_us %.3f\ngets_found %zu\nwarm_digest %016llx\n", warm_us, get_us, found,
              static_cast<unsigned long long>(digest));
  return bench::finish_stdout();
}

// The microseconds of one call of `run` over `items`: every item runs once
// untimed, then `passes` times; the elapsed time of each item is its
// quickest pass (on a shared machine the passes another process did not
// interrupt), and processor time is the mean over all passes. Items are
// timed one by one, so each should take a few microseconds at least.
struct PerCall {
  double us = 0;
  double cpu_us = 0;
};
template <typename T, typename Run>
PerCall time_each(const std::vector<T>& items, uint64_t passes, Run run) {
  for (const T& item : items) run(item);
  std::vector<double> quickest(items.size(), std::numeric_limits<double>::infinity());
  const double c = cpu_micros();
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (size_t i = 0; i < items.size(); ++i) {
      const Clock::time_point t = Clock::now();
      run(items[i]);
      quickest[i] = std::min(quickest[i], micros_since(t));
    }
  }
  double sum = 0;
  for (const double us : quickest) sum += us;
  const auto n = static_cast<double>(items.size());
  return PerCall{sum / n, (cpu_micros() - c) / (n * static_cast<double>(passes))};
}

int reads_mode(int argc, char** argv) {
  if (argc < 6) fail("usage: reads STORE QUERIES QVECTORS RECORDS [GETS] [SEED] [PASSES]");
  const std::string store_path = argv[2], queries_path = argv[3], qvectors_path = argv[4];
  const uint64_t records = bench::parse_count(argv[5], "RECORDS", 1, uint64_t{1} << 40);
  const uint64_t gets = argc > 6 ? bench::parse_count(argv[6], "GETS", 100, 100000000) : 200000;
  const uint64_t seed = argc > 7 ? bench::parse_count(argv[7], "SEED") : 1;
  const uint64_t passes = argc > 8 ? bench::parse_count(argv[8], "PASSES", 1, 1000) : 3;
  const std::vector<std::string> queries = must(bench::read_texts(queries_path), "queries");
  const bench::NpyArray<float> qvectors = must(bench::read_npy<float>(qvectors_path), "query vectors");
  const size_t n = std::min(queries.size(), qvectors.rows);
  if (n == 0) fail("no queries");

  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> pick(0, records - 1);
  // Gets timed by runs of 100.
  std::vector<std::vector<db::Key>> runs(gets / 100);
  for (std::vector<db::Key>& run : runs) {
    for (int i = 0; i < 100; ++i) run.push_back(db::Key::u64(pick(rng)));
  }
  std::vector<std::vector<db::Key>> batches(gets / 100);
  for (std::vector<db::Key>& batch : batches) {
    for (int i = 0; i < 100; ++i) batch.push_back(db::Key::u64(pick(rng)));
  }
  std::vector<db::Search> hybrid;
  for (size_t i = 0; i < n; ++i) {
    db::Search s;
    s.text("body", queries[i], db::TextScorer{});
    s.vector("emb", std::span<const float>(qvectors.row(i), qvectors.cols));
    s.fusion = db::Fusion{db::Fusion::Rrf{}};
    s.top_k = 10;
    hybrid.push_back(std::move(s));
  }

  const db::Store store = open_db(store_path);
  const db::Reader reader = store.reader();
  size_t found = 0;
  PerCall get = time_each(runs, passes, [&](const std::vector<db::Key>& run) {
    for (const db::Key& k : run) found += must(reader.get("docs", k), "get").has_value();
  });
  get.us /= 100;
  get.cpu_us /= 100;
  const PerCall get_many = time_each(batches, passes, [&](const std::vector<db::Key>& batch) {
    if (!reader.get_many("docs", batch).ok()) fail("get_many failed");
  });
  const PerCall hybrid_search = time_each(hybrid, passes, [&](const db::Search& s) {
    if (!reader.search("docs", s).ok()) fail("search failed");
  });
  std::printf("get_us %.3f\nget_cpu_us %.3f\nget_many_us %.3f\nget_many_cpu_us %.3f\n", get.us, get.cpu_us, get_many.us,
              get_many.cpu_us);
  std::printf("hybrid_us %.3f\nhybrid_cpu_us %.3f\ngets_found %zu\n", hybrid_search.us, hybrid_search.cpu_us,
              found / (passes + 1));
  return bench::finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write") return write_mode(argc, argv);
  if (mode == "time") return time_mode(argc, argv);
  if (mode == "first") return first_mode(argc, argv);
  if (mode == "reads") return reads_mode(argc, argv);
  std::fprintf(stderr, "usage: %s write|time|first|reads ...\n", argc > 0 ? argv[0] : "store_search_tool");
  return 2;
}
