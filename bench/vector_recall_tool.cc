// Recall and speed of the vector codecs and search stages on vectors given
// as float32 .npy files:
//   vector_recall_tool --base B.npy --queries Q.npy --calibration C.npy
//                      [--truth T.npy] [--metric cosine|dot|l2]
//                      [--codecs qam56,upq-sample,upq-rayleigh]
//                      [--budgets 512,1024,2048,4096,8192] [--k 50]
//                      [--query-limit N]
//                      [--threads N] [--search [--all-cores]
//                      [--pool-widths 2,4,6]] [--repeats N]
//                      [--no-sketch]
//                      [--no-ceiling] [--topk-out FILE] [--store-dir DIR]
// For each codec it builds a store in a scratch directory: the codec
// calibrated on the calibration sample (QAM 5+6 bits; UPQ 2048 cells with its
// ring design fitted to the sample's radii or to the Rayleigh law), one space
// of the given metric (codecs of Dot and L2 spaces keep lengths at decode),
// every base row put as a vector of one frame, one commit. It then prints one
// JSON object a line: per codec a "store" line (bytes per stored vector and
// per vector of the file, put rate, commit time), then per budget a "budget"
// line with recall@10 against the truth (row ids into the base, nearest
// first, as bench/vector_corpus.py writes them) of:
//   sketch    the sign-sketch candidates (the records' sketches against the
//             rotated query's, as the search state and the sketch paths build
//             them), with the scan's queries/s;
//   ceiling   the codec alone: exhaustive distances of the query to every
//             decoded record for the metric (the best any stage can do);
//   first_stage, fast, accurate (--search)
//             the engine's vector search with k hits and the budget given
//             explicitly: the first ranking's top ten, the Fast and the
//             Accurate hits (and accurate_pool: the true ten among the 3k
//             Accurate reranks), each mode's single-query QPS on --threads
//             worker threads and, with --all-cores, on every core; with
//             --repeats N each QPS is the best of N timed passes (a shared
//             machine slows some passes, never speeds one up). Beside each
//             single-query QPS, its rate per CPU second of the timing
//             thread (_qps_cpu), which time slicing leaves alone.
//             --pool-widths times each mode again with the pool held to
//             each width given (_qps_pool<W>): one query at a time, fanned
//             out over W threads. Cosine spaces add each mode's QPS at
//             each query's fastest time over the passes (_qps_fastest) and
//             memory_floor_qps: a plain read, on one thread, of the bytes a
//             query must bring in (every sketch word of the space, then every
//             line the first stage reads of its candidates: their records,
//             or a UPQ space's int8 rows), each query's fastest.
//             With --all-cores the fanout_goal lines add that read split
//             over every core (all_cores_memory_floor_qps) and its ratio to
//             the one-thread search at each query's fastest: the most the
//             fan-out could reach on this machine's memory.
//   fanout_goal (after each budget line, with --all-cores or --pool-widths)
//             per mode, the speed-up of one query over the pool against
//             one thread (--threads): each width's and every core's QPS
//             divided by the one-thread QPS, beside the goal of 4x for
//             every core; and the same at each query's fastest time over
//             the --repeats passes (_fastest), which a shared machine
//             disturbs less; and the median latency of one query
//             (_p50_us, the least of the passes'), one thread's against
//             each width's and every core's (_p50_ratio), which the few
//             queries a shared machine stalls leave alone.
// Dot and L2 spaces search by brute force, whatever the budget: for them a
// single "search" line follows the budget lines. --topk-out writes each
// query's hits (base row ids and distances) as JSON lines. The store build
// and the ceiling use every core. --query-limit keeps the first N queries.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "codec/qam_lloyd_max.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_codec.h"
#include "file/engine/codec_calibration.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "file/vector/vector_search_state.h"
#include "npy_file.h"
#include "retrieval/vector/vector_search.h"
#include "tool_io.h"

using namespace zorbet;
using bench::fail;
using bench::must;
using bench::NpyArray;
using bench::parse_count;

namespace {

constexpr size_t kRecallAt = 10;
// Bounds of the counts given on the command line, far above any real run.
constexpr uint64_t kMaxK = 1 << 20;
constexpr uint64_t kMaxThreads = 4096;

struct Args {
  std::string base, queries, calibration, truth, topk_out, store_dir;
  Metric metric = Metric::Cosine;
  std::vector<std::string> codecs = {"qam56", "upq-sample", "upq-rayleigh"};
  std::vector<uint64_t> budgets = {512, 1024, 2048, 4096, 8192};
  size_t k = 50;
  size_t query_limit = 0;
  int threads = 1;
  size_t repeats = 1;
  bool search = false;
  bool all_cores = false;
  std::vector<uint64_t> pool_widths;
  bool sketch = true;
  bool ceiling = true;

  // The files the tool reads, which it must never remove or replace.
  std::vector<std::string> inputs() const { return {base, queries, calibration, truth}; }
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = std::min(s.find(',', at), s.size());
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--base") {
      a.base = value();
    } else if (flag == "--queries") {
      a.queries = value();
    } else if (flag == "--calibration") {
      a.calibration = value();
    } else if (flag == "--truth") {
      a.truth = value();
    } else if (flag == "--metric") {
      const std::string m = value();
      if (m == "cosine") {
        a.metric = Metric::Cosine;
      } else if (m == "dot") {
        a.metric = Metric::Dot;
      } else if (m == "l2") {
        a.metric = Metric::L2;
      } else {
        fail("unknown metric " + m);
      }
    } else if (flag == "--codecs") {
      a.codecs = split_list(value());
    } else if (flag == "--budgets") {
      a.budgets.clear();
      for (const std::string& b : split_list(value())) a.budgets.push_back(parse_count(b, "budget"));
    } else if (flag == "--k") {
      a.k = parse_count(value(), "k", 1, kMaxK);
    } else if (flag == "--query-limit") {
      a.query_limit = parse_count(value(), "query limit");
    } else if (flag == "--threads") {
      a.threads = static_cast<int>(parse_count(value(), "thread count", 0, kMaxThreads));
    } else if (flag == "--repeats") {
      a.repeats = parse_count(value(), "repeats", 1, 1000);
    } else if (flag == "--search") {
      a.search = true;
    } else if (flag == "--all-cores") {
      a.all_cores = true;
    } else if (flag == "--pool-widths") {
      a.pool_widths.clear();
      for (const std::string& w : split_list(value()))
        a.pool_widths.push_back(parse_count(w, "pool width", 1, kMaxThreads));
    } else if (flag == "--no-sketch") {
      a.sketch = false;
    } else if (flag == "--no-ceiling") {
      a.ceiling = false;
    } else if (flag == "--topk-out") {
      a.topk_out = value();
    } else if (flag == "--store-dir") {
      a.store_dir = value();
    } else {
      fail("unknown argument " + flag);
    }
  }
  if (a.base.empty() || a.queries.empty() || a.calibration.empty()) {
    fail("--base, --queries and --calibration are required");
  }
  for (const std::string& c : a.codecs) {
    if (c != "qam56" && c != "upq-sample" && c != "upq-rayleigh") fail("unknown codec " + c);
  }
  if (a.all_cores && !a.search) fail("--all-cores measures the search: give --search too");
  if (!a.pool_widths.empty() && !a.search) fail("--pool-widths measures the search: give --search too");
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<std::vector<float>> rows_of(const NpyArray<float>& a) {
  std::vector<std::vector<float>> out(a.rows);
  for (size_t i = 0; i < a.rows; ++i) out[i].assign(a.row(i), a.row(i) + a.cols);
  return out;
}

// The fraction of the truth's first ten rows among `got`'s first `limit`.
double recall_at_10(const NpyArray<int32_t>& truth, size_t query, const std::vector<uint32_t>& got, size_t limit) {
  const size_t n = std::min(limit, got.size());
  size_t hits = 0;
  for (size_t t = 0; t < kRecallAt; ++t) {
    const uint32_t want = static_cast<uint32_t>(truth.row(query)[t]);
    hits += std::find(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want) != got.begin() + n;
  }
  return static_cast<double>(hits) / kRecallAt;
}

// One store with one space holding every base row.
struct Store {
  std::string name;
  std::string path;
  std::unique_ptr<FileEngine> engine;
  std::shared_ptr<const VectorCodec> codec;
  uint32_t space = 0;
  uint64_t frame = 0;
  std::unordered_map<uint64_t, uint32_t> row_of_id;
  std::vector<Bytes> records;  // per base row
  double put_s = 0, commit_s = 0;
  uint64_t file_bytes = 0;
};

// The codec registered for `name`, calibrated on `sample` by the engine.
uint32_t calibrate_codec(FileEngine& e, const std::string& name, uint32_t dim,
                         const std::vector<std::vector<float>>& sample, bool renormalize) {
  if (name == "qam56") return must(calibrate_qam_codec(e, dim, 5, 6, sample, renormalize), "QAM calibration");
  const uint8_t design = name == "upq-sample" ? 0 : 1;
  return must(calibrate_upq_codec(e, dim, 2048, design, sample, renormalize), "UPQ calibration");
}

Store build_store(const Args& a, const std::string& name, const NpyArray<float>& base,
                  const std::vector<std::vector<float>>& sample, const std::string& dir) {
  Store s;
  s.name = name;
  s.path = dir + "/" + name + ".zbs";
  must(bench::check_not_an_input(s.path, a.inputs()), "store");
  std::error_code ec;
  std::filesystem::remove(s.path, ec);
  if (ec) fail("remove " + s.path + ": " + ec.message());
  CreateOptions options;
  options.durability = Durability::Buffered;
  options.disable_text = true;
  s.engine = must(create_store_file(s.path, options), "create store " + s.path);
  FileEngine& e = *s.engine;
  const uint32_t dim = static_cast<uint32_t>(base.cols);
  const uint32_t collection = must(create_collection(e, "vectors"), "create collection");
  const uint32_t codec_id = calibrate_codec(e, name, dim, sample, a.metric == Metric::Cosine);
  s.codec = e.caches.codec_cache.at(codec_id);
  EmbeddingSpaceDesc desc;
  desc.name = "bench";
  desc.dim = dim;
  desc.metric = a.metric;
  desc.primary_codec_id = codec_id;
  s.space = must(register_embedding_space(e, desc), "register space");
  FrameSpec frame;
  frame.collection_id = collection;
  s.frame = must(put_frame(e, frame), "put frame");
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < base.rows; ++i) {
    const uint64_t id =
        must(put_vector(e, std::span<const float>(base.row(i), base.cols), s.frame, s.space), "put_vector");
    s.row_of_id.emplace(id, static_cast<uint32_t>(i));
  }
  s.put_s = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  must(commit_and_refresh(e), "commit");
  s.commit_s = seconds_since(t1);
  s.file_bytes = std::filesystem::file_size(s.path, ec);
  if (ec) fail("size of " + s.path + ": " + ec.message());
  s.records.resize(base.rows);
  for (const auto& [id, row] : s.row_of_id) {
    ReadVectorResult r = must(read_vector(e, id, false), "read_vector");
    if (r.bytes() == nullptr) fail("read_vector gave floats for a stored read");
    s.records[row] = *r.bytes();
  }
  return s;
}

// The query in the codec's rotated coordinates, which its records' sketches
// are taken in.
std::vector<float> rotated_query(const VectorCodec& codec, std::span<const float> q) {
  if (const auto* qam = codec_as<QamLloydMaxCodec>(codec)) return must(qam->prepare_query_rotated(q), "rotate").rotated;
  if (const auto* upq = codec_as<UpqCodec>(codec)) return must(upq->prepare_query_rotated(q), "rotate").rotated();
  fail("unknown codec family");
}

// The distance of the metric, as the search's exact rerank defines it, with
// the decoded row's squared norm precomputed.
float metric_distance(Metric m, const float* q, float q_sq, const float* x, float x_sq, size_t dim) {
  float acc[8] = {};
  size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    for (size_t u = 0; u < 8; ++u) acc[u] += q[j + u] * x[j + u];
  }
  float dot = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; j < dim; ++j) dot += q[j] * x[j];
  switch (m) {
    case Metric::Dot: return -dot;
    case Metric::Cosine: return 1.0f - dot / std::max(std::sqrt(q_sq) * std::sqrt(x_sq), 1.1920929e-7f);
    default: return q_sq + x_sq - 2.0f * dot;
  }
}

float sq_norm(const float* v, size_t n) {
  float s = 0;
  for (size_t j = 0; j < n; ++j) s += v[j] * v[j];
  return s;
}

// The first `n` (distance, row) pairs in order, ties by row.
std::vector<uint32_t> nearest_rows(std::vector<std::pair<float, uint32_t>>& scored, size_t n) {
  n = std::min(n, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end());
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = scored[i].second;
  return out;
}

// Recall@10 of exhaustive distances to every decoded record.
double ceiling_recall(const Store& s, Metric metric, const NpyArray<float>& queries, const NpyArray<int32_t>& truth) {
  const size_t dim = queries.cols, n = s.records.size();
  std::vector<float> decoded(n * dim);
  std::vector<float> norms(n);
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    const std::vector<float> v = must(s.codec->decode_lossy(s.records[i]), "decode_lossy");
    std::copy(v.begin(), v.end(), decoded.begin() + static_cast<std::ptrdiff_t>(i * dim));
    norms[i] = sq_norm(v.data(), dim);
  });
  std::vector<double> recall(queries.rows);
  tbb::parallel_for(size_t{0}, queries.rows, [&](size_t qi) {
    const float* q = queries.row(qi);
    const float q_sq = sq_norm(q, dim);
    std::vector<std::pair<float, uint32_t>> scored(n);
    for (size_t i = 0; i < n; ++i) {
      scored[i] = {metric_distance(metric, q, q_sq, decoded.data() + i * dim, norms[i], dim), static_cast<uint32_t>(i)};
    }
    recall[qi] = recall_at_10(truth, qi, nearest_rows(scored, kRecallAt), kRecallAt);
  });
  double sum = 0;
  for (double r : recall) sum += r;
  return sum / static_cast<double>(queries.rows);
}

// The sign-sketch matrix of the records, row i for base row i.
struct Sketches {
  std::vector<uint64_t> matrix;
  std::vector<uint64_t> row_ids;
  size_t stride = 0;
};

Sketches sketch_records(const Store& s) {
  Sketches k;
  k.stride = sketch_words(s.codec->dim());
  k.matrix.resize(s.records.size() * k.stride);
  k.row_ids.resize(s.records.size());
  for (size_t i = 0; i < s.records.size(); ++i) {
    const std::vector<uint64_t> words = must(s.codec->sign_sketch(s.records[i]), "sign_sketch");
    std::copy(words.begin(), words.end(), k.matrix.begin() + static_cast<std::ptrdiff_t>(i * k.stride));
    k.row_ids[i] = i;
  }
  return k;
}

struct SketchFigures {
  double recall = 0;
  double qps = 0;
};

// Recall@10 of the candidate sets, and the scan's queries/s on the calling
// thread.
SketchFigures sketch_figures(const Sketches& k, const std::vector<std::vector<uint64_t>>& query_sketches, uint32_t dim,
                             uint64_t budget, const NpyArray<int32_t>* truth) {
  SketchScan scan;
  scan.matrix = k.matrix;
  scan.stride = k.stride;
  scan.row_ids = k.row_ids;
  scan.budget = budget;
  scan.max_distance = dim;
  std::vector<uint16_t> distances;
  SketchFigures f;
  const auto t0 = std::chrono::steady_clock::now();
  double recall = 0;
  for (size_t qi = 0; qi < query_sketches.size(); ++qi) {
    scan.query = query_sketches[qi];
    const std::vector<SketchCandidate> got = must(sketch_candidates(scan, distances), "sketch_candidates");
    if (truth == nullptr) continue;
    std::vector<uint32_t> rows(got.size());
    for (size_t i = 0; i < got.size(); ++i) rows[i] = got[i].position;
    std::sort(rows.begin(), rows.end());
    size_t hits = 0;
    for (size_t t = 0; t < kRecallAt; ++t) {
      hits += std::binary_search(rows.begin(), rows.end(), static_cast<uint32_t>(truth->row(qi)[t]));
    }
    recall += static_cast<double>(hits) / kRecallAt;
  }
  const double s = seconds_since(t0);
  f.recall = recall / static_cast<double>(query_sketches.size());
  f.qps = static_cast<double>(query_sketches.size()) / s;
  return f;
}

const char* metric_text(Metric m) { return m == Metric::Cosine ? "cosine" : m == Metric::Dot ? "dot" : "l2"; }

std::string fixed(double v, int places = 4) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// One search's hits as base rows, nearest first, with their distances, and
// the rows its first ranking kept when the path reports them.
struct SearchRun {
  std::vector<uint32_t> rows;
  std::vector<float> distances;
  std::vector<uint32_t> first_stage;
};

// The engine's vector search of one query: k hits, Fast or Accurate, with an
// explicit sketch budget (absent: the default rule). `trace` asks for the
// first ranking's rows (timed passes leave it off).
Result<SearchRun> search_once(Store& s, std::span<const float> q, size_t k, std::optional<uint64_t> budget,
                              bool accurate, bool trace = false) {
  VectorQuery query;
  query.embedding_space_id = s.space;
  query.query.assign(q.begin(), q.end());
  query.k = k;
  query.candidate_budget = budget;
  query.rerank = accurate ? Rerank::Accurate : Rerank::Fast;
  VectorSearchTrace seen;
  VectorSearchOptions options;
  if (trace) options.trace = &seen;
  ZORBET_ASSIGN_OR_RETURN(std::vector<VectorHit> hits, vector_search(*s.engine, query, options));
  SearchRun run;
  for (const VectorHit& h : hits) {
    run.rows.push_back(s.row_of_id.at(h.vector_id));
    run.distances.push_back(h.distance);
  }
  for (uint64_t id : seen.first_stage) run.first_stage.push_back(s.row_of_id.at(id));
  return run;
}

struct ModeFigures {
  double recall = 0;
  double first_stage_recall = -1;
  double qps = 0;
  double qps_cpu = 0;
  double qps_all_cores = -1;
  std::vector<double> qps_pool;  // per --pool-widths entry
  // The same at each query's fastest time over the passes.
  double qps_fastest = 0;
  double qps_all_cores_fastest = -1;
  std::vector<double> qps_pool_fastest;
  // The median time of one query in a pass, in seconds: the least over
  // the passes.
  double p50 = -1;
  double p50_all_cores = -1;
  std::vector<double> p50_pool;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Rate {
  double wall = 0;  // queries per second
  double cpu = 0;   // queries per CPU second of the calling thread
};

// With `fastest`, each query's time lowers its entry (one a query) when
// faster; with `times`, each query's time is added to it.
Rate queries_per_s(Store& s, const NpyArray<float>& queries, size_t k, std::optional<uint64_t> budget, bool accurate,
                   std::vector<double>* fastest = nullptr, std::vector<double>* times = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  for (size_t qi = 0; qi < queries.rows; ++qi) {
    const auto q0 = std::chrono::steady_clock::now();
    must(search_once(s, std::span<const float>(queries.row(qi), queries.cols), k, budget, accurate), "vector_search");
    const double took = seconds_since(q0);
    if (fastest != nullptr) (*fastest)[qi] = std::min((*fastest)[qi], took);
    if (times != nullptr) times->push_back(took);
  }
  const double n = static_cast<double>(queries.rows);
  return {n / seconds_since(t0), n / (thread_cpu_seconds() - c0)};
}

// Queries a second at each query's fastest time over the passes: on a
// shared machine a pass whose threads were descheduled loses to one that
// ran alone, query by query.
double fastest_qps(const std::vector<double>& fastest) {
  double sum = 0;
  for (double t : fastest) sum += t;
  return sum > 0 ? static_cast<double>(fastest.size()) / sum : 0;
}

// The median of one pass's `times` (emptied), or `best` when that is less
// (best < 0: none yet).
double least_median(std::vector<double>& times, double best) {
  if (times.empty()) return best;
  const auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  const double m = *mid;
  times.clear();
  return best < 0 ? m : std::min(best, m);
}

// Recall@10 of every query's hits (and of its first stage), each query's
// hits written to `topk` when open; then one timed pass on `timed`, and one
// on every core when asked.
ModeFigures search_figures(const Args& a, Store& s, const NpyArray<float>& queries, const NpyArray<int32_t>* truth,
                           std::optional<uint64_t> budget, bool accurate, tbb::task_arena& timed, std::ofstream& topk) {
  ModeFigures f;
  double recall = 0, first = 0;
  bool has_first = false;
  for (size_t qi = 0; qi < queries.rows; ++qi) {
    const SearchRun run =
        must(search_once(s, std::span<const float>(queries.row(qi), queries.cols), a.k, budget, accurate, true),
             "vector_search");
    if (truth != nullptr) {
      recall += recall_at_10(*truth, qi, run.rows, kRecallAt);
      // Fast: the first ranking's top ten. Accurate: the share of the true
      // ten among the 3k it keeps, the most its rerank can find.
      if (!run.first_stage.empty()) {
        has_first = true;
        first += recall_at_10(*truth, qi, run.first_stage, accurate ? run.first_stage.size() : kRecallAt);
      }
    }
    if (topk.is_open()) {
      topk << "{\"codec\":\"" << s.name << "\",\"metric\":\"" << metric_text(a.metric)
           << "\",\"budget\":" << (budget ? std::to_string(*budget) : "null") << ",\"rerank\":\""
           << (accurate ? "accurate" : "fast") << "\",\"query\":" << qi << ",\"ids\":[";
      for (size_t i = 0; i < run.rows.size(); ++i) topk << (i ? "," : "") << run.rows[i];
      topk << "],\"distances\":[";
      for (size_t i = 0; i < run.distances.size(); ++i) topk << (i ? "," : "") << fixed(run.distances[i], 7);
      topk << "]}\n";
    }
  }
  const double n = static_cast<double>(queries.rows);
  f.recall = recall / n;
  if (has_first) f.first_stage_recall = first / n;
  const std::vector<double> unseen(queries.rows, std::numeric_limits<double>::infinity());
  std::vector<double> fastest = unseen;
  std::vector<double> times;
  for (size_t r = 0; r < a.repeats; ++r) {
    timed.execute([&] {
      const Rate rate = queries_per_s(s, queries, a.k, budget, accurate, &fastest, &times);
      f.qps = std::max(f.qps, rate.wall);
      f.qps_cpu = std::max(f.qps_cpu, rate.cpu);
    });
    f.p50 = least_median(times, f.p50);
  }
  f.qps_fastest = fastest_qps(fastest);
  fastest = unseen;
  for (size_t r = 0; a.all_cores && r < a.repeats; ++r) {
    f.qps_all_cores =
        std::max(f.qps_all_cores, queries_per_s(s, queries, a.k, budget, accurate, &fastest, &times).wall);
    f.qps_all_cores_fastest = fastest_qps(fastest);
    f.p50_all_cores = least_median(times, f.p50_all_cores);
  }
  for (uint64_t width : a.pool_widths) {
    tbb::task_arena pool(static_cast<int>(width));
    double best = 0, p50 = -1;
    fastest = unseen;
    for (size_t r = 0; r < a.repeats; ++r) {
      pool.execute(
          [&] { best = std::max(best, queries_per_s(s, queries, a.k, budget, accurate, &fastest, &times).wall); });
      p50 = least_median(times, p50);
    }
    f.qps_pool.push_back(best);
    f.qps_pool_fastest.push_back(fastest_qps(fastest));
    f.p50_pool.push_back(p50);
  }
  return f;
}

volatile uint64_t g_floor_sink = 0;

// The memory floor of one query's sketch search, in queries per second: a
// plain read of every sketch word of the space, then of every cache line its
// first stage reads (the candidates' records, or in a UPQ space their int8
// rows), each candidate asked for 16 ahead as the search asks. On one thread
// and, with --all-cores, split over every core as the pool splits a query.
// Each query's fastest over the passes, as for the search.
struct MemoryFloor {
  double one_thread_qps = 0;
  double all_cores_qps = -1;
};

MemoryFloor memory_floor(const Args& a, Store& s, const NpyArray<float>& queries, uint64_t budget,
                         tbb::task_arena& timed) {
  std::vector<std::vector<uint64_t>> candidate_ids(queries.rows);
  for (size_t qi = 0; qi < queries.rows; ++qi) {
    VectorQuery query;
    query.embedding_space_id = s.space;
    query.query.assign(queries.row(qi), queries.row(qi) + queries.cols);
    query.k = a.k;
    query.candidate_budget = budget;
    VectorSearchTrace seen;
    VectorSearchOptions options;
    options.trace = &seen;
    must(vector_search(*s.engine, query, options), "vector_search");
    candidate_ids[qi] = std::move(seen.sketch_candidates);
  }
  const FileEngine& e = *s.engine;
  std::shared_lock<SharedMutex> slot(e.vector_search.mutex());
  const VectorSearchState& state = e.vector_search.state();
  const SpaceVectors* space = state.space(s.space);
  if (space == nullptr) fail("memory floor: the space has no search state");
  // Each candidate's bytes: where they start and how many.
  const bool rows = space->has_upq_rows();
  const size_t len = rows ? space->upq_row_width : space->record_len;
  std::vector<std::vector<const uint8_t*>> lines(queries.rows);
  for (size_t qi = 0; qi < queries.rows; ++qi) {
    for (uint64_t id : candidate_ids[qi]) {
      const std::optional<VectorLocation> at = state.locate(id);
      if (!at) fail("memory floor: a candidate is not in the search state");
      lines[qi].push_back(rows ? reinterpret_cast<const uint8_t*>(space->upq_row(at->position).data())
                               : space->records[at->position]);
    }
  }
  const std::vector<uint64_t>& sketches = space->sketches;
  auto read_sketches = [&](size_t begin, size_t end) {
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += sketches[i];
    return sum;
  };
  auto read_candidates = [&](const std::vector<const uint8_t*>& c, size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) prefetch_bytes(c[i + kAhead], len);
      uint64_t w = 0;
      for (size_t at = 0; at < len; at += 64) {
        std::memcpy(&w, c[i] + at, sizeof(w));
        sum += w;
      }
    }
    return sum;
  };
  // Split as the pool's scan splits a query: about two pieces a thread.
  auto parallel_sum = [](size_t n, const auto& piece) {
    const size_t pieces = 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    std::atomic<uint64_t> total{0};
    tbb::parallel_for(size_t{0}, pieces, [&](size_t p) {
      total.fetch_add(piece(n * p / pieces, n * (p + 1) / pieces), std::memory_order_relaxed);
    });
    return total.load();
  };
  auto passes = [&](bool parallel) {
    std::vector<double> fastest(queries.rows, std::numeric_limits<double>::infinity());
    uint64_t sum = 0;
    for (size_t r = 0; r < a.repeats; ++r) {
      for (size_t qi = 0; qi < queries.rows; ++qi) {
        const std::vector<const uint8_t*>& c = lines[qi];
        const auto t0 = std::chrono::steady_clock::now();
        if (parallel) {
          sum += parallel_sum(sketches.size(), read_sketches);
          sum += parallel_sum(c.size(), [&](size_t from, size_t to) { return read_candidates(c, from, to); });
        } else {
          sum += read_sketches(0, sketches.size()) + read_candidates(c, 0, c.size());
        }
        fastest[qi] = std::min(fastest[qi], seconds_since(t0));
      }
    }
    g_floor_sink = sum;  // keeps the reads
    return fastest_qps(fastest);
  };
  MemoryFloor floor;
  timed.execute([&] { floor.one_thread_qps = passes(false); });
  if (a.all_cores) floor.all_cores_qps = passes(true);
  return floor;
}

// One query over the pool against one thread, per mode: each width's and
// every core's QPS over the one-thread QPS, and the goal for every core.
void print_fanout_goal(const Args& a, const std::string& codec, uint64_t budget, const char* mode, const ModeFigures& f,
                       double all_cores_floor_qps) {
  if (f.qps_all_cores < 0 && f.qps_pool.empty()) return;
  constexpr double kGoal = 4.0;
  const double one = std::max(f.qps, 1e-9);
  const double one_fastest = std::max(f.qps_fastest, 1e-9);
  // A median latency's speed-up: one thread's over the pool's.
  auto p50_ratio = [&](double pooled) { return fixed(f.p50 / std::max(pooled, 1e-12), 2); };
  std::printf(
      "{\"kind\":\"fanout_goal\",\"codec\":\"%s\",\"budget\":%llu,\"k\":%zu,\"mode\":\"%s\",\"threads\":%d,"
      "\"one_thread_qps\":%s,\"one_thread_qps_fastest\":%s,\"one_thread_p50_us\":%s",
      codec.c_str(), static_cast<unsigned long long>(budget), a.k, mode, a.threads, fixed(f.qps, 0).c_str(),
      fixed(f.qps_fastest, 0).c_str(), fixed(f.p50 * 1e6, 1).c_str());
  for (size_t i = 0; i < f.qps_pool.size(); ++i) {
    const auto w = static_cast<unsigned long long>(a.pool_widths[i]);
    std::printf(",\"pool%llu_qps\":%s,\"pool%llu_ratio\":%s,\"pool%llu_qps_fastest\":%s,\"pool%llu_ratio_fastest\":%s",
                w, fixed(f.qps_pool[i], 0).c_str(), w, fixed(f.qps_pool[i] / one, 2).c_str(), w,
                fixed(f.qps_pool_fastest[i], 0).c_str(), w, fixed(f.qps_pool_fastest[i] / one_fastest, 2).c_str());
    std::printf(",\"pool%llu_p50_us\":%s,\"pool%llu_p50_ratio\":%s", w, fixed(f.p50_pool[i] * 1e6, 1).c_str(), w,
                p50_ratio(f.p50_pool[i]).c_str());
  }
  if (f.qps_all_cores >= 0) {
    const double ratio = f.qps_all_cores / one;
    std::printf(",\"all_cores\":%d,\"all_cores_qps_fastest\":%s,\"all_cores_ratio_fastest\":%s",
                tbb::this_task_arena::max_concurrency(), fixed(f.qps_all_cores_fastest, 0).c_str(),
                fixed(f.qps_all_cores_fastest / one_fastest, 2).c_str());
    std::printf(",\"all_cores_p50_us\":%s,\"all_cores_p50_ratio\":%s", fixed(f.p50_all_cores * 1e6, 1).c_str(),
                p50_ratio(f.p50_all_cores).c_str());
    if (all_cores_floor_qps > 0) {
      std::printf(",\"all_cores_memory_floor_qps\":%s,\"memory_floor_ratio\":%s", fixed(all_cores_floor_qps, 0).c_str(),
                  fixed(all_cores_floor_qps / one_fastest, 2).c_str());
    }
    std::printf(",\"all_cores_qps\":%s,\"all_cores_ratio\":%s,\"goal\":%s,\"met\":%s",
                fixed(f.qps_all_cores, 0).c_str(), fixed(ratio, 2).c_str(), fixed(kGoal, 1).c_str(),
                ratio >= kGoal ? "true" : "false");
  }
  std::printf("}\n");
}

void print_mode(const char* mode, const ModeFigures& f) {
  std::printf(",\"%s_recall10\":%s,\"%s_qps\":%s,\"%s_qps_cpu\":%s", mode, fixed(f.recall).c_str(), mode,
              fixed(f.qps, 0).c_str(), mode, fixed(f.qps_cpu, 0).c_str());
  if (f.first_stage_recall >= 0) {
    std::printf(",\"%s\":%s", std::string_view(mode) == "fast" ? "first_stage_recall10" : "accurate_pool_recall10",
                fixed(f.first_stage_recall).c_str());
  }
  if (f.qps_all_cores >= 0) std::printf(",\"%s_qps_all_cores\":%s", mode, fixed(f.qps_all_cores, 0).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse_args(argc, argv);
  const NpyArray<float> base = must(bench::read_npy<float>(a.base), "base");
  NpyArray<float> queries = must(bench::read_npy<float>(a.queries), "queries");
  const size_t query_rows = queries.rows;
  if (a.query_limit > 0 && a.query_limit < queries.rows) {
    queries.rows = a.query_limit;
    queries.values.resize(queries.rows * queries.cols);
  }
  const NpyArray<float> calibration = must(bench::read_npy<float>(a.calibration), "calibration");
  if (base.rows == 0 || queries.rows == 0 || calibration.rows == 0 || queries.cols != base.cols ||
      calibration.cols != base.cols) {
    fail("base, queries and calibration must be non-empty and of one dimension");
  }
  std::optional<NpyArray<int32_t>> truth;
  if (!a.truth.empty()) {
    truth = must(bench::read_npy<int32_t>(a.truth), "truth");
    if (truth->rows != query_rows || truth->cols < kRecallAt) fail("truth must hold 10 or more ids per query");
    for (int32_t id : truth->values) {
      if (id < 0 || static_cast<size_t>(id) >= base.rows) fail("truth names a row outside the base");
    }
  }
  std::ofstream topk;
  if (!a.topk_out.empty()) topk = must(bench::open_output(a.topk_out, a.inputs()), "--topk-out");
  // A directory of its own unless one is given (removed at exit), so that
  // removing it can take nothing else with it.
  std::string dir = a.store_dir;
  if (dir.empty()) {
    dir = must(bench::make_scratch_directory("vector_recall"), "scratch directory");
  } else {
    must(bench::make_directory(dir), "--store-dir");
  }
  const std::vector<std::vector<float>> sample = rows_of(calibration);
  tbb::task_arena timed(a.threads > 0 ? a.threads : tbb::task_arena::automatic);

  for (const std::string& name : a.codecs) {
    Store s = build_store(a, name, base, sample, dir);
    const size_t dim = base.cols;
    std::printf(
        "{\"kind\":\"store\",\"codec\":\"%s\",\"metric\":\"%s\",\"dim\":%zu,\"vectors\":%zu,\"record_bytes\":%zu,"
        "\"float32_ratio\":%s,\"file_bytes_per_vector\":%s,\"put_per_s\":%s,\"commit_s\":%s}\n",
        name.c_str(), metric_text(a.metric), dim, base.rows, s.codec->record_len(),
        fixed(4.0 * static_cast<double>(dim) / static_cast<double>(s.codec->record_len()), 3).c_str(),
        fixed(static_cast<double>(s.file_bytes) / static_cast<double>(base.rows), 1).c_str(),
        fixed(static_cast<double>(base.rows) / s.put_s, 0).c_str(), fixed(s.commit_s, 3).c_str());
    std::fflush(stdout);

    double ceiling = -1;
    if (a.ceiling && truth) ceiling = ceiling_recall(s, a.metric, queries, *truth);
    const Sketches sketches = a.sketch ? sketch_records(s) : Sketches{};
    std::vector<std::vector<uint64_t>> query_sketches(a.sketch ? queries.rows : 0);
    for (size_t qi = 0; qi < query_sketches.size(); ++qi) {
      query_sketches[qi] = sign_sketch(rotated_query(*s.codec, std::span<const float>(queries.row(qi), dim)));
    }
    const NpyArray<int32_t>* want = truth ? &*truth : nullptr;
    for (uint64_t budget : a.budgets) {
      std::printf("{\"kind\":\"budget\",\"codec\":\"%s\",\"metric\":\"%s\",\"budget\":%llu,\"k\":%zu,\"queries\":%zu",
                  name.c_str(), metric_text(a.metric), static_cast<unsigned long long>(budget), a.k, queries.rows);
      if (ceiling >= 0) std::printf(",\"ceiling_recall10\":%s", fixed(ceiling).c_str());
      if (a.sketch) {
        SketchFigures sk;
        timed.execute([&] { sk = sketch_figures(sketches, query_sketches, static_cast<uint32_t>(dim), budget, want); });
        if (truth) std::printf(",\"sketch_recall10\":%s", fixed(sk.recall).c_str());
        std::printf(",\"sketch_qps\":%s", fixed(sk.qps, 0).c_str());
      }
      // Only cosine spaces take the sketch paths; the others search once below.
      ModeFigures fast, accurate;
      MemoryFloor floor;
      if (a.search && a.metric == Metric::Cosine) {
        fast = search_figures(a, s, queries, want, budget, false, timed, topk);
        accurate = search_figures(a, s, queries, want, budget, true, timed, topk);
        print_mode("fast", fast);
        print_mode("accurate", accurate);
        std::printf(",\"fast_qps_fastest\":%s,\"accurate_qps_fastest\":%s,\"memory_floor_qps\":%s",
                    fixed(fast.qps_fastest, 0).c_str(), fixed(accurate.qps_fastest, 0).c_str(),
                    fixed((floor = memory_floor(a, s, queries, budget, timed)).one_thread_qps, 0).c_str());
      }
      std::printf("}\n");
      print_fanout_goal(a, name, budget, "fast", fast, floor.all_cores_qps);
      print_fanout_goal(a, name, budget, "accurate", accurate, floor.all_cores_qps);
      std::fflush(stdout);
    }
    if (a.search && a.metric != Metric::Cosine) {
      std::printf("{\"kind\":\"search\",\"codec\":\"%s\",\"metric\":\"%s\",\"k\":%zu,\"queries\":%zu", name.c_str(),
                  metric_text(a.metric), a.k, queries.rows);
      if (ceiling >= 0) std::printf(",\"ceiling_recall10\":%s", fixed(ceiling).c_str());
      print_mode("fast", search_figures(a, s, queries, want, std::nullopt, false, timed, topk));
      print_mode("accurate", search_figures(a, s, queries, want, std::nullopt, true, timed, topk));
      std::printf("}\n");
      std::fflush(stdout);
    }
    s.engine.reset();
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    if (ec) fail("remove " + s.path + ": " + ec.message());
  }
  if (topk.is_open()) must(bench::close_output(topk, a.topk_out), "--topk-out");
  return bench::finish_stdout();
}
