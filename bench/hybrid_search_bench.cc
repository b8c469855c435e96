// Hybrid search through the database layer on the WordNet glosses with their
// MiniLM vectors (the minilm384 set of bench/vector_corpus.py: 114,427 base
// rows, 1,000 held-out queries with exact truth). One thread, everything
// warm; each query is a held-out gloss: its text for BM25, its vector for
// the vector channel.
//
//   hybrid     Reader::search (BM25 + one vector channel, Accurate, RRF,
//              top 10) against the same query_text and vector_search calls
//              made directly under one read lock, at the depths the search
//              asks for (goal: at least 0.9x the pair's QPS); and the recall
//              @10 of the vector channel alone against the exact truth (goal:
//              at least 0.95).
//   budget     the text channel exact (as the search runs it) beside a
//              posting budget equal to its depth: the pair's QPS and the
//              channel's top-10 overlap with budget-free BM25 for each.
//   get_many   of the 10 keys each search returned (payload cache warm)
//              against that search (goal: at most 0.5x its time).
//
//   hybrid_search_bench <vector set dir> <glosses.nul> [store file] [rounds]
// The vector set dir holds base.npy, base_ids.npy, queries.npy,
// query_ids.npy (bench/vector_corpus.py --query-ids) and truth.npy. The
// store (key = base row) is written through the database layer once, to
// <cache>/stores/hybrid-<set>.zbs by default, and reused while it exists.
// Prints each figure, the ratio and the goal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "db/search_exec.h"
#include "db/search_plan.h"
#include "db/store.h"
#include "db/store_reads.h"
#include "db/store_search.h"
#include "file/engine/api.h"
#include "npy_file.h"
#include "retrieval/text/text_query.h"
#include "retrieval/vector/vector_search.h"
#include "tool_io.h"

namespace zorbet::db {
namespace {

using bench::must;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr const char* kCollection = "docs";
constexpr uint64_t kTopK = 10;
constexpr size_t kCommitEvery = 50000;  // the first commit calibrates from this many vectors

struct Corpus {
  bench::NpyArray<float> base;
  bench::NpyArray<float> queries;
  bench::NpyArray<int32_t> truth;
  std::vector<std::string> base_texts;   // by base row
  std::vector<std::string> query_texts;  // by query row
};

std::vector<std::string> read_glosses(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<std::string> glosses;
  for (std::string g; std::getline(in, g, '\0');) glosses.push_back(std::move(g));
  return glosses;
}

std::vector<std::string> texts_of(const std::vector<std::string>& glosses, const bench::NpyArray<int32_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.rows);
  for (size_t i = 0; i < ids.rows; ++i) out.push_back(glosses.at(static_cast<size_t>(ids.values[i])));
  return out;
}

Corpus load(const std::string& dir, const std::string& glosses_path) {
  Corpus c;
  c.base = must(bench::read_npy<float>(dir + "/base.npy"), "base.npy");
  c.queries = must(bench::read_npy<float>(dir + "/queries.npy"), "queries.npy");
  c.truth = must(bench::read_npy<int32_t>(dir + "/truth.npy"), "truth.npy");
  const std::vector<std::string> glosses = read_glosses(glosses_path);
  c.base_texts = texts_of(glosses, must(bench::read_npy<int32_t>(dir + "/base_ids.npy"), "base_ids.npy"));
  c.query_texts = texts_of(glosses, must(bench::read_npy<int32_t>(dir + "/query_ids.npy"), "query_ids.npy"));
  if (c.base_texts.size() != c.base.rows || c.query_texts.size() != c.queries.rows || c.truth.rows != c.queries.rows ||
      c.truth.cols < kTopK) {
    std::fprintf(stderr, "%s: the set's files disagree in their row counts\n", dir.c_str());
    std::exit(1);
  }
  return c;
}

struct Opened {
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> engine;
  std::optional<Store> store;
};

Schema record_schema(uint32_t dim) {
  return Schema().text("body", Text::english()).vector("emb", Vector::with_dim(dim));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes the store to a side file and renames it into place when complete,
// so an interrupted build is never reused.
void build(const Corpus& c, const std::string& path) {
  const std::string side = path + ".building";
  ::unlink(side.c_str());
  {
    Opened o;
    auto made = must(create_store_file(side, CreateOptions{}), "create");
    o.engine = must(o.registry.register_engine(must(file_identity(side), "identity"), std::move(made)), "register");
    o.store.emplace(must(Store::from_engine(o.engine, Durability::Buffered, false), "store"));
    must(o.store->collection(kCollection, record_schema(static_cast<uint32_t>(c.base.cols))), "collection");
    OwnedWriter w = *o.store->try_writer();
    for (size_t i = 0; i < c.base.rows; ++i) {
      Record r;
      r.text("body", c.base_texts[i]).vector("emb", std::span<const float>(c.base.row(i), c.base.cols));
      must(w.put(kCollection, Key::u64(i), r), "put");
      if ((i + 1) % kCommitEvery == 0 || i + 1 == c.base.rows) must(w.commit(), "commit");
    }
  }
  if (::rename(side.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "rename %s: failed\n", side.c_str());
    std::exit(1);
  }
}

std::unique_ptr<Opened> open(const std::string& path, uint32_t dim) {
  auto o = std::make_unique<Opened>();
  o->engine = must(open_store_file(path, o->registry), "open");
  o->store.emplace(must(Store::from_engine(o->engine, Durability::Buffered, true), "store"));
  must(o->store->collection(kCollection, record_schema(dim)), "collection");
  return o;
}

double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : 0.0;
}

// One query's requests and the plan the database layer makes of the hybrid.
struct Query {
  Search hybrid;
  Search vector_only;
  SearchPlan plan;
};

// The two engine calls of a hybrid search, under one read lock, at the
// search's depths; `budget` is the text channel's posting budget.
struct Pair {
  std::vector<TextHit> text;
  std::vector<VectorHit> vector;
};

Pair run_pair(const SharedEngine& shared, const SearchPlan& plan, uint32_t collection, SearchDepths depths,
              std::optional<uint64_t> budget) {
  EngineReadGuard guard = must(shared.read(), "read lock");
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  Pair out;
  TextQuery text;
  text.top_k = depths.text;
  text.posting_budget = budget;
  text.query = plan.text->query;
  text.scorer = plan.text->scorer;
  text.text_space_id = plan.text->text_space_id;
  out.text = must(query_text(engine, text), "query_text");
  const VectorPlan& v = plan.vectors.front();
  VectorQuery vector;
  vector.embedding_space_id = v.embedding_space_id;
  vector.query = v.query;
  vector.k = static_cast<size_t>(depths.vector);
  vector.collections = std::set<uint32_t>{collection};
  vector.rerank = v.rerank;
  out.vector = must(vector_search(engine, vector), "vector_search");
  return out;
}

// Budget-free BM25's top 10 frames.
std::vector<uint64_t> exact_top(const SharedEngine& shared, const TextPlan& plan) {
  EngineReadGuard guard = must(shared.read(), "read lock");
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  TextQuery text;
  text.top_k = kTopK;
  text.query = plan.query;
  text.scorer = plan.scorer;
  text.text_space_id = plan.text_space_id;
  std::vector<uint64_t> out;
  for (const TextHit& h : must(query_text(engine, text), "query_text")) out.push_back(h.ordinal);
  return out;
}

// The share of `exact` found in the first 10 of `channel` (1 when exact is
// empty).
double overlap(const std::vector<TextHit>& channel, const std::vector<uint64_t>& exact) {
  if (exact.empty()) return 1.0;
  std::unordered_set<uint64_t> top;
  for (size_t i = 0; i < channel.size() && i < kTopK; ++i) top.insert(channel[i].ordinal);
  size_t kept = 0;
  for (uint64_t f : exact) kept += top.contains(f) ? 1 : 0;
  return static_cast<double>(kept) / static_cast<double>(exact.size());
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hybrid_search_bench <vector set dir> <glosses.nul> [store file] [rounds]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string store_path;
  if (argc > 3 && argv[3][0] != '\0') {
    store_path = argv[3];
  } else {
    const char* root = std::getenv("ZORBET_BENCH_CACHE");
    const char* home = std::getenv("HOME");
    const std::string cache = root ? root : std::string(home ? home : ".") + "/.cache/zorbet-bench";
    std::string set = dir;
    while (!set.empty() && set.back() == '/') set.pop_back();
    set = set.substr(set.find_last_of('/') + 1);
    ::mkdir(cache.c_str(), 0755);
    ::mkdir((cache + "/stores").c_str(), 0755);
    store_path = cache + "/stores/hybrid-" + set + ".zbs";
  }
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  const Corpus corpus = load(dir, argv[2]);
  const auto dim = static_cast<uint32_t>(corpus.base.cols);
  const size_t nq = corpus.queries.rows;
  std::printf("corpus: %zu base rows of %u dims, %zu queries\n", corpus.base.rows, dim, nq);
  std::printf("load average at the start: %.2f on %ld cores\n", load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  if (!exists(store_path)) {
    const auto t = Clock::now();
    build(corpus, store_path);
    std::printf("store written through the database layer: %.1f s\n", since(t));
  }
  std::printf("store: %s\n", store_path.c_str());

  auto o = open(store_path, dim);
  const std::shared_ptr<const StoreState> state = o->store->state();
  const SharedEngine& shared = *o->engine;
  const Reader reader = o->store->reader();

  // The requests, and what planning makes of each (outside every timing).
  std::vector<Query> queries(nq);
  uint32_t collection = 0;
  for (size_t i = 0; i < nq; ++i) {
    const std::span<const float> q(corpus.queries.row(i), corpus.queries.cols);
    Query& query = queries[i];
    query.hybrid = Search().text("body", corpus.query_texts[i], {}).vector("emb", q);
    query.hybrid.fusion = Fusion{Fusion::Rrf{}};
    query.hybrid.top_k = kTopK;
    query.vector_only = Search().vector("emb", q);
    query.vector_only.top_k = kTopK;
    MutexLock lock(state->catalog->mutex);
    const auto found = state->catalog->catalog.collections.find(kCollection);
    collection = found->second.id;
    query.plan = must(
        resolve_search_channels(state->catalog->catalog, *found->second.fields, kCollection, query.hybrid), "plan");
  }
  SearchDepths depths;
  {
    EngineReadGuard guard = must(shared.read(), "read lock");
    const FileEngine& engine = *guard;
    engine.engine_lock.assert_held_shared();
    depths = search_depths(kTopK, 1, count_user_collections(engine), false);
  }
  std::printf("depths: text %llu, vector %llu\n", static_cast<unsigned long long>(depths.text),
              static_cast<unsigned long long>(depths.vector));

  // Warm pass: every call once, and the figures that are not times.
  std::vector<std::vector<Key>> result_keys(nq);
  double recall = 0, overlap_exact = 0, overlap_budget = 0;
  size_t same_exact = 0, same_budget = 0, short_hybrid = 0;
  for (size_t i = 0; i < nq; ++i) {
    const Query& q = queries[i];
    for (const SearchHit& h : must(reader.search(kCollection, q.hybrid), "search")) result_keys[i].push_back(h.key);
    short_hybrid += result_keys[i].size() < kTopK ? 1 : 0;
    must(reader.get_many(kCollection, result_keys[i]), "get_many");
    const std::vector<SearchHit> v = must(reader.search(kCollection, q.vector_only), "vector search");
    std::unordered_set<uint64_t> truth(corpus.truth.row(i), corpus.truth.row(i) + kTopK);
    size_t found = 0;
    for (const SearchHit& h : v) found += truth.contains(h.key.u64_value()) ? 1 : 0;
    recall += static_cast<double>(found) / static_cast<double>(kTopK);
    const std::vector<uint64_t> exact = exact_top(shared, *q.plan.text);
    const double a = overlap(run_pair(shared, q.plan, collection, depths, std::nullopt).text, exact);
    const double b = overlap(run_pair(shared, q.plan, collection, depths, depths.text).text, exact);
    overlap_exact += a;
    overlap_budget += b;
    same_exact += a == 1.0 ? 1 : 0;
    same_budget += b == 1.0 ? 1 : 0;
  }

  // Timed rounds. The kinds take turns query by query, first one kind, then
  // the next, so that a neighbour's load on the core falls on all alike.
  constexpr int kKinds = 4;
  double seconds[kKinds] = {};
  size_t sink = 0;
  auto time_kind = [&](int kind, size_t i) {
    const Query& q = queries[i];
    const auto t = Clock::now();
    switch (kind) {
      case 0: sink += must(reader.search(kCollection, q.hybrid), "search").size(); break;
      case 1: sink += run_pair(shared, q.plan, collection, depths, std::nullopt).text.size(); break;
      case 2: sink += run_pair(shared, q.plan, collection, depths, depths.text).text.size(); break;
      default: sink += must(reader.get_many(kCollection, result_keys[i]), "get_many").size(); break;
    }
    seconds[kind] += since(t);
  };
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < nq; ++i) {
      const int first = static_cast<int>((i + static_cast<size_t>(round)) % kKinds);
      for (int k = 0; k < kKinds; ++k) time_kind((first + k) % kKinds, i);
    }
  }
  const double hybrid_s = seconds[0], pair_s = seconds[1], budget_s = seconds[2], get_many_s = seconds[3];
  const double n = static_cast<double>(rounds) * static_cast<double>(nq);
  const double hybrid_qps = n / hybrid_s, pair_qps = n / pair_s, budget_qps = n / budget_s;
  const double nqd = static_cast<double>(nq);

  std::printf(
      "\n%d timed rounds of %zu queries, one thread, the kinds in turn (%zu results held fewer than %llu hits; sink "
      "%zu)\n",
      rounds, nq, short_hybrid, static_cast<unsigned long long>(kTopK), sink);
  std::printf("hybrid search (Reader::search):           %8.1f QPS  %7.1f us\n", hybrid_qps, 1e6 / hybrid_qps);
  std::printf("query_text + vector_search, direct:       %8.1f QPS  %7.1f us\n", pair_qps, 1e6 / pair_qps);
  std::printf("ratio search/pair QPS: %.3f (goal >= 0.9)\n", hybrid_qps / pair_qps);
  std::printf("vector recall@10 (vector channel alone, Accurate): %.4f (goal >= 0.95)\n", recall / nqd);
  std::printf("\ntext channel            pair QPS   top-10 overlap with exact BM25   queries with all 10\n");
  std::printf("exact (no budget)       %8.1f   %.4f                           %.1f %%\n", pair_qps, overlap_exact / nqd,
              100.0 * static_cast<double>(same_exact) / nqd);
  std::printf("posting budget %-4llu     %8.1f   %.4f                           %.1f %%\n",
              static_cast<unsigned long long>(depths.text), budget_qps, overlap_budget / nqd,
              100.0 * static_cast<double>(same_budget) / nqd);
  std::printf("hybrid search QPS: exact text channel (as the search runs it) %.1f\n", hybrid_qps);
  std::printf("ratio budget/exact pair QPS: %.3f\n", budget_qps / pair_qps);
  const double get_us = 1e6 * get_many_s / n;
  std::printf("\nget_many of the 10 keys a search returned: %.1f us\n", get_us);
  std::printf("ratio get_many/search: %.3f (goal <= 0.5)\n", get_us / (1e6 / hybrid_qps));
  std::printf("load average at the end: %.2f on %ld cores\n", load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}

}  // namespace
}  // namespace zorbet::db

int main(int argc, char** argv) { return zorbet::db::run(argc, argv); }
