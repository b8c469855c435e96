// Partitioned collections at a year's scale: 365 daily partitions of 1,000
// records each (WordNet glosses with their vectors, 384-d for minilm384, from
// bench/vector_corpus.py, cycled).
//
//   forget     forget_before of the oldest day, against a writer that
//              deletes the same 1,000 keys and commits, on a copy of the
//              same store (goal: at most 2x);
//   view       a hybrid search (BM25 + one vector channel, RRF, top 10)
//              over a view of the last 30 days, against the same search over
//              one collection holding exactly those days' records, in a
//              store whose other 335 days sit in a second collection sharing
//              the spaces (goal: at most 1.5x); both must return 10 hits.
//
//   partition_bench <vector set dir> <glosses.nul> <work dir> [queries]
//                   [days] [records per day]
// The vector set dir holds base.npy and base_ids.npy; the store files go to
// the work dir. Prints each figure and ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/partitioned.h"
#include "db/store.h"
#include "db/store_search.h"
#include "file/engine/api.h"
#include "npy_file.h"

namespace zorbet::db {
namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}
void must(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

// The scale; the optional arguments shrink it for a smoke run.
size_t days_total = 365;
size_t per_day = 1000;
constexpr size_t kViewDays = 30;
constexpr int64_t kDay = 86400;
constexpr int64_t kFirstDay = 1704067200;  // 2024-01-01
constexpr size_t kCommitEvery = 50;        // days; the first commit calibrates from 50,000 vectors

struct Corpus {
  bench::NpyArray<float> base;
  std::vector<std::string> texts;  // by base row

  size_t rows() const { return base.rows; }
  size_t row_of(size_t record) const { return record % base.rows; }
  std::span<const float> vector(size_t record) const {
    return std::span<const float>(base.row(row_of(record)), base.cols);
  }
  const std::string& text(size_t record) const { return texts[row_of(record)]; }
};

Corpus load(const std::string& dir, const std::string& glosses_path) {
  Corpus c;
  c.base = must(bench::read_npy<float>(dir + "/base.npy"), "base.npy");
  const bench::NpyArray<int32_t> ids = must(bench::read_npy<int32_t>(dir + "/base_ids.npy"), "base_ids.npy");
  std::ifstream in(glosses_path, std::ios::binary);
  std::vector<std::string> glosses;
  for (std::string g; std::getline(in, g, '\0');) glosses.push_back(std::move(g));
  for (size_t i = 0; i < ids.rows; ++i) c.texts.push_back(glosses.at(static_cast<size_t>(ids.values[i])));
  return c;
}

int64_t time_of(size_t record) {
  return kFirstDay + static_cast<int64_t>(record / per_day) * kDay + static_cast<int64_t>(record % per_day);
}

struct Opened {
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> engine;
  std::optional<Store> store;
};

std::unique_ptr<Opened> create(const std::string& path) {
  ::unlink(path.c_str());
  auto o = std::make_unique<Opened>();
  auto made = must(create_store_file(path, CreateOptions{}), "create");
  o->engine = must(o->registry.register_engine(must(file_identity(path), "identity"), std::move(made)), "register");
  o->store.emplace(must(Store::from_engine(o->engine, Durability::Buffered, false), "store"));
  return o;
}

std::unique_ptr<Opened> open(const std::string& path) {
  auto o = std::make_unique<Opened>();
  o->engine = must(open_store_file(path, o->registry), "open");
  o->store.emplace(must(Store::from_engine(o->engine, Durability::Buffered, true), "store"));
  return o;
}

// The vector set's dimension.
uint32_t dim = 384;

Schema record_schema() { return Schema().text("body", Text::english()).vector("emb", Vector::with_dim(dim)); }

Record record_of(const Corpus& c, size_t i) {
  Record r;
  r.created_at = time_of(i);
  r.text("body", c.text(i)).vector("emb", c.vector(i));
  return r;
}

void build_partitioned(const Corpus& c, const std::string& path) {
  auto o = create(path);
  Partitioned p = must(o->store->partitioned("log", record_schema(), PartitionPeriod::ByDay), "partitioned");
  OwnedWriter w = *o->store->try_writer();
  for (size_t day = 0; day < days_total; ++day) {
    for (size_t i = day * per_day; i < (day + 1) * per_day; ++i)
      must(w.put_into(p, Key::u64(i), record_of(c, i)), "put_into");
    if ((day + 1) % kCommitEvery == 0 || day + 1 == days_total) must(w.commit(), "commit");
  }
}

// The same records: the last 30 days in "recent", the rest in "old", both
// bound to one shared text space and one shared vector space.
void build_two_collections(const Corpus& c, const std::string& path) {
  auto o = create(path);
  Space words = must(o->store->define_space("words", Text::english()), "words");
  Space emb = must(o->store->define_space("emb", Vector::with_dim(dim)), "emb");
  const Schema schema = Schema().text("body", Text::bound(words)).vector("emb", Vector::bound(emb));
  must(o->store->collection("recent", schema), "recent");
  must(o->store->collection("old", schema), "old");
  OwnedWriter w = *o->store->try_writer();
  for (size_t day = 0; day < days_total; ++day) {
    const char* collection = day >= days_total - kViewDays ? "recent" : "old";
    for (size_t i = day * per_day; i < (day + 1) * per_day; ++i)
      must(w.put(collection, Key::u64(i), record_of(c, i)), "put");
    if ((day + 1) % kCommitEvery == 0 || day + 1 == days_total) must(w.commit(), "commit");
  }
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.flush();
  ::sync();
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: partition_bench <vector set dir> <glosses.nul> <work dir> [queries] [days] [per day]\n");
    return 2;
  }
  const std::string work = argv[3];
  const size_t queries = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 200;
  if (argc > 5) days_total = std::max<size_t>(kViewDays + 1, std::strtoul(argv[5], nullptr, 10));
  if (argc > 6) per_day = std::max<size_t>(10, std::strtoul(argv[6], nullptr, 10));
  const Corpus corpus = load(argv[1], argv[2]);
  dim = static_cast<uint32_t>(corpus.base.cols);
  std::printf("corpus: %zu rows of %zu dims, cycled into %zu days x %zu records\n", corpus.rows(), corpus.base.cols,
              days_total, per_day);
  const std::string part = work + "/partitioned.zbs";
  const std::string part_copy = work + "/partitioned_copy.zbs";
  const std::string two = work + "/two_collections.zbs";

  auto t = Clock::now();
  build_partitioned(corpus, part);
  std::printf("build partitioned: %.1f s\n", since(t));
  t = Clock::now();
  build_two_collections(corpus, two);
  std::printf("build two collections: %.1f s\n", since(t));
  copy_file(part, part_copy);

  // --- forget the oldest day, against deleting its keys and committing.
  double forget_s = 0, delete_s = 0;
  uint64_t forgotten = 0;
  {
    auto o = open(part);
    Partitioned p = must(o->store->partitioned("log", record_schema(), PartitionPeriod::ByDay), "partitioned");
    const double load = load_average();
    t = Clock::now();
    forgotten = must(p.forget_before(kFirstDay + kDay), "forget_before");
    forget_s = since(t);
    std::printf("load average before forgetting: %.2f on %ld cores\n", load, sysconf(_SC_NPROCESSORS_ONLN));
  }
  {
    auto o = open(part_copy);
    OwnedWriter w = *o->store->try_writer();
    const std::string day0 = "log:" + time_suffix(PartitionPeriod::ByDay, kFirstDay);
    t = Clock::now();
    size_t deleted = 0;
    for (size_t i = 0; i < per_day; ++i) deleted += must(w.delete_key(day0, Key::u64(i)), "delete") ? 1 : 0;
    must(w.commit(), "commit");
    delete_s = since(t);
    if (deleted != per_day) std::printf("WARNING: deleted %zu keys\n", deleted);
  }
  std::printf("forget_before oldest day: %.4f s (%llu frames)\n", forget_s, static_cast<unsigned long long>(forgotten));
  std::printf("delete %zu keys + commit: %.4f s\n", per_day, delete_s);
  std::printf("ratio forget/delete: %.2f (goal <= 2)\n", forget_s / delete_s);

  // --- a hybrid search over a 30-day view against one collection.
  auto po = open(part);
  auto to = open(two);
  Partitioned p = must(po->store->partitioned("log", record_schema(), PartitionPeriod::ByDay), "partitioned");
  const int64_t last = kFirstDay + static_cast<int64_t>(days_total - 1) * kDay;
  const View view = p.view_as_of({ViewSpec::LastDays{static_cast<uint32_t>(kViewDays - 1)}}, last + kDay / 2);
  std::printf("view: %zu partitions\n", view.collections.size());
  std::vector<Search> searches;
  for (size_t q = 0; q < queries; ++q) {
    // A record of the window: its gloss and vector are the query.
    const size_t i = (days_total - kViewDays) * per_day + (q * 7919) % (kViewDays * per_day);
    Search s = Search().text("body", corpus.text(i), {}).vector("emb", corpus.vector(i));
    s.top_k = 10;
    searches.push_back(std::move(s));
  }
  const std::shared_ptr<const StoreState> ps = po->store->state();
  const std::shared_ptr<const StoreState> ts = to->store->state();
  // Warm both (the vector search state is built at the first search).
  must(search_view(*ps, view, searches[0]), "warm view");
  must(search_collection(*ts, "recent", searches[0]), "warm collection");
  double view_s = 0, single_s = 0;
  size_t short_view = 0, short_single = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Search& s : searches) {
      t = Clock::now();
      const std::vector<SearchHit> a = must(search_view(*ps, view, s), "search_view");
      view_s += since(t);
      t = Clock::now();
      const std::vector<SearchHit> b = must(search_collection(*ts, "recent", s), "search_collection");
      single_s += since(t);
      short_view += a.size() < 10 ? 1 : 0;
      short_single += b.size() < 10 ? 1 : 0;
    }
  }
  const double n = 3.0 * static_cast<double>(queries);
  std::printf("hybrid top 10 over the 30-day view: %.3f ms per query (%zu short)\n", 1e3 * view_s / n, short_view);
  std::printf("hybrid top 10 over one collection: %.3f ms per query (%zu short)\n", 1e3 * single_s / n, short_single);
  std::printf("ratio view/collection: %.2f (goal <= 1.5)\n", view_s / single_s);
  std::printf("load average at the end: %.2f on %ld cores\n", load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}

}  // namespace
}  // namespace zorbet::db

int main(int argc, char** argv) { return zorbet::db::run(argc, argv); }
