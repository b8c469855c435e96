// The C++ side of bench/writer_reader_vs_python.py: the writer's puts and
// commit, and the reader's search and get_many, through the database layer.
//
//   writer_reader_tool write STORE TEXTS VECTORS [METRIC [FIRST]]
//     Creates STORE (which must not exist) with the collection "docs": the
//     English text field "body" and the vector field "emb" (METRIC: cosine,
//     the default, dot or l2; the QAM codec calibrated at the first commit),
//     puts row i of VECTORS (a float32 .npy of one row per text) with text i
//     of TEXTS (tool_io.h's read_texts) under the key i, one OwnedWriter::put
//     a row, then commits once. Prints the seconds of the puts and of the
//     commit apart. With FIRST, the first FIRST rows are put and committed
//     before, untimed: the timed puts and commit go into a calibrated space.
//   writer_reader_tool stores STORE TEXTS VECTORS STORES ROUNDS
//     Creates STORE as write does, with STORES Stores of the file (1 to 8),
//     each on a thread of its own: Store s puts the rows i with i % STORES
//     == s in ROUNDS rounds of equal share, committing after each round (its
//     first commits calibrate the space, the later ones put into a
//     calibrated one). Prints the seconds of the whole run, the records and
//     the commits: commits of one file through several Stores run one after
//     the other, which this shows beside one Store making as many commits.
//   writer_reader_tool read STORE QUERIES QVECTORS TOP_K GET_KEYS GET_STEP ROUNDS
//     Opens STORE and times Reader::search of "docs" at TOP_K, for each
//     query i BM25 on "body" alone and row i of QVECTORS alone on "emb";
//     then Reader::get_many of the GET_KEYS keys 0, GET_STEP, 2 * GET_STEP...
//     Every call runs once to warm up, then ROUNDS timed passes; prints the
//     mean microseconds of a call of each kind.
//
// One thread (stores: one a Store). Output lines are "name value", for the Python driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Metric metric_named(std::string_view name) {
  if (name == "cosine") return Metric::Cosine;
  if (name == "dot") return Metric::Dot;
  if (name == "l2") return Metric::L2;
  fail("METRIC: cosine, dot or l2");
}

int write_mode(int argc, char** argv) {
  if (argc < 5 || argc > 7) fail("usage: write STORE TEXTS VECTORS [METRIC [FIRST]]");
  const Metric metric = argc > 5 ? metric_named(argv[5]) : Metric::Cosine;
  const std::string store_path = argv[2], texts_path = argv[3], vectors_path = argv[4];
  const std::vector<std::string> texts = must(bench::read_texts(texts_path), "texts");
  const bench::NpyArray<float> vectors = must(bench::read_npy<float>(vectors_path), "vectors");
  if (vectors.rows != texts.size()) {
    fail("vectors: " + vectors_path + ": " + std::to_string(vectors.rows) + " rows for " +
         std::to_string(texts.size()) + " texts");
  }
  const std::vector<std::string> inputs = {texts_path, vectors_path};
  must(bench::check_not_an_input(store_path, inputs), "store");

  std::unique_ptr<FileEngine> made = must(create_store_file(store_path, CreateOptions{}), "create " + store_path);
  const FileIdentity id = must(file_identity_of_fd(made->fd), "identity");
  std::shared_ptr<SharedEngine> engine = must(OpenRegistry::global().register_engine(id, std::move(made)), "register");
  const db::Store store = must(db::Store::from_engine(engine, Durability::Buffered, false), "store");
  db::Schema schema;
  schema.text("body", db::Text::english());
  schema.vector("emb", db::Vector::with_dim(static_cast<uint32_t>(vectors.cols)).metric(metric));
  must(store.collection("docs", schema), "collection");
  const uint64_t first = argc > 6 ? bench::parse_count(argv[6], "FIRST", 1, texts.size()) : 0;

  db::OwnedWriter writer = *store.try_writer();
  for (size_t i = 0; i < first; ++i) {
    const std::span<const float> row(vectors.row(i), vectors.cols);
    must(writer.put("docs", db::Key::u64(i), db::Record().text("body", texts[i]).vector("emb", row)), "put");
  }
  if (first > 0) must(writer.commit(), "commit");
  Clock::time_point t = Clock::now();
  for (size_t i = first; i < texts.size(); ++i) {
    const std::span<const float> row(vectors.row(i), vectors.cols);
    must(writer.put("docs", db::Key::u64(i), db::Record().text("body", texts[i]).vector("emb", row)), "put");
  }
  const double puts_s = seconds_since(t);
  t = Clock::now();
  must(writer.commit(), "commit");
  const double commit_s = seconds_since(t);
  std::printf("records %zu\nputs_s %.6f\ncommit_s %.6f\n", texts.size() - first, puts_s, commit_s);
  return bench::finish_stdout();
}

int stores_mode(int argc, char** argv) {
  if (argc != 7) fail("usage: stores STORE TEXTS VECTORS STORES ROUNDS");
  const std::string store_path = argv[2], texts_path = argv[3], vectors_path = argv[4];
  const uint64_t store_count = bench::parse_count(argv[5], "STORES", 1, 8);
  const uint64_t rounds = bench::parse_count(argv[6], "ROUNDS", 1, 100000);
  const std::vector<std::string> texts = must(bench::read_texts(texts_path), "texts");
  const bench::NpyArray<float> vectors = must(bench::read_npy<float>(vectors_path), "vectors");
  if (vectors.rows != texts.size()) fail("vectors: " + vectors_path + ": rows and texts differ");
  const std::vector<std::string> inputs = {texts_path, vectors_path};
  must(bench::check_not_an_input(store_path, inputs), "store");

  std::unique_ptr<FileEngine> made = must(create_store_file(store_path, CreateOptions{}), "create " + store_path);
  const FileIdentity id = must(file_identity_of_fd(made->fd), "identity");
  std::shared_ptr<SharedEngine> engine = must(OpenRegistry::global().register_engine(id, std::move(made)), "register");
  db::Schema schema;
  schema.text("body", db::Text::english());
  schema.vector("emb", db::Vector::with_dim(static_cast<uint32_t>(vectors.cols)));
  std::vector<db::Store> stores;
  for (uint64_t s = 0; s < store_count; ++s) {
    stores.push_back(must(db::Store::from_engine(engine, Durability::Buffered, s > 0), "store"));
    must(stores.back().collection("docs", schema), "collection");
  }

  const Clock::time_point t = Clock::now();
  std::vector<std::thread> threads;
  for (uint64_t s = 0; s < store_count; ++s) {
    threads.emplace_back([&, s] {
      db::OwnedWriter writer = *stores[s].try_writer();
      std::vector<size_t> rows;
      for (size_t i = s; i < texts.size(); i += store_count) rows.push_back(i);
      for (uint64_t round = 0; round < rounds; ++round) {
        const size_t begin = rows.size() * round / rounds, end = rows.size() * (round + 1) / rounds;
        for (size_t k = begin; k < end; ++k) {
          const size_t i = rows[k];
          const std::span<const float> row(vectors.row(i), vectors.cols);
          must(writer.put("docs", db::Key::u64(i), db::Record().text("body", texts[i]).vector("emb", row)), "put");
        }
        must(writer.commit(), "commit");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double total_s = seconds_since(t);
  std::printf("records %zu\ncommits %llu\ntotal_s %.6f\n", texts.size(),
              static_cast<unsigned long long>(store_count * rounds), total_s);
  return bench::finish_stdout();
}

// The mean microseconds of one call of `call` over `count` items, after a
// pass to warm up.
template <typename Call>
double time_calls(size_t count, uint64_t rounds, const Call& call) {
  for (size_t i = 0; i < count; ++i) call(i);
  const Clock::time_point t = Clock::now();
  for (uint64_t round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < count; ++i) call(i);
  }
  return seconds_since(t) * 1e6 / static_cast<double>(rounds * count);
}

int read_mode(int argc, char** argv) {
  if (argc != 9) fail("usage: read STORE QUERIES QVECTORS TOP_K GET_KEYS GET_STEP ROUNDS");
  const std::string store_path = argv[2], queries_path = argv[3], qvectors_path = argv[4];
  const uint64_t top_k = bench::parse_count(argv[5], "TOP_K", 1, 1000000);
  const uint64_t get_keys = bench::parse_count(argv[6], "GET_KEYS", 1, 1000000);
  const uint64_t get_step = bench::parse_count(argv[7], "GET_STEP", 1, 1000000);
  const uint64_t rounds = bench::parse_count(argv[8], "ROUNDS", 1, 1000);
  const std::vector<std::string> queries = must(bench::read_texts(queries_path), "queries");
  const bench::NpyArray<float> qvectors = must(bench::read_npy<float>(qvectors_path), "query vectors");
  const size_t n = std::min(queries.size(), qvectors.rows);
  if (n == 0) fail("no queries");

  std::vector<db::Search> bm25, vector;
  for (size_t i = 0; i < n; ++i) {
    db::Search text;
    text.text("body", queries[i], db::TextScorer{});
    text.top_k = top_k;
    bm25.push_back(std::move(text));
    db::Search dense;
    dense.vector("emb", std::span<const float>(qvectors.row(i), qvectors.cols));
    dense.top_k = top_k;
    vector.push_back(std::move(dense));
  }
  std::vector<db::Key> keys;
  for (uint64_t i = 0; i < get_keys; ++i) keys.push_back(db::Key::u64(i * get_step));

  std::shared_ptr<SharedEngine> engine = must(open_store_file(store_path), "open " + store_path);
  const db::Store store = must(db::Store::from_engine(std::move(engine), Durability::Buffered, true), "store");
  const db::Reader reader = store.reader();
  size_t hits = 0, found = 0;
  for (const db::Search& r : bm25) hits += must(reader.search("docs", r), "search").size();
  for (const db::Search& r : vector) hits += must(reader.search("docs", r), "search").size();
  for (const auto& got : must(reader.get_many("docs", keys), "get_many")) found += got.has_value() ? 1 : 0;

  const auto search_of = [&](const std::vector<db::Search>& requests) {
    return [&](size_t i) {
      if (!reader.search("docs", requests[i]).ok()) fail("search failed");
    };
  };
  const double bm25_us = time_calls(n, rounds, search_of(bm25));
  const double vector_us = time_calls(n, rounds, search_of(vector));
  const double get_many_us = time_calls(1, rounds * n, [&](size_t) {
    if (!reader.get_many("docs", keys).ok()) fail("get_many failed");
  });
  std::printf("queries %zu\nhits %zu\nfound %zu\nbm25_us %.3f\nvector_us %.3f\nget_many_us %.3f\n", n, hits, found,
              bm25_us, vector_us, get_many_us);
  return bench::finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write") return write_mode(argc, argv);
  if (mode == "read") return read_mode(argc, argv);
  if (mode == "stores") return stores_mode(argc, argv);
  std::fprintf(stderr, "usage: %s write|stores|read ...\n", argc > 0 ? argv[0] : "writer_reader_tool");
  return 2;
}
