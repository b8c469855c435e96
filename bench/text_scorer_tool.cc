// Query speed of every text scorer beside BM25, one thread, warm:
//   text_scorer_tool <corpus.jsonl> <queries> <store path>
//   text_scorer_tool --rare <corpus.jsonl> <store path> <frames>
// The corpus is JSON lines with "text"; queries are JSON lines with "text"
// or plain lines. The first form builds a store (put, index, one commit)
// and prints, for top 10, each scorer's QPS and its ratio to BM25's exact
// QPS (each query run once to warm up, once timed); then the time of the
// exact cosine scorers and the normalised Tfidf profile with 1% of the
// frames tombstoned against none, and the first exact cosine queries after
// a one-document commit (the norm rebuild). The second form builds a store
// of <frames> frames (the corpus repeated) plus one document with a term
// found nowhere else, and prints the mean time of a Dice query for that
// term (the best of five rounds of 20,000), without and with a tombstone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/engine/text_staging.h"
#include "retrieval/text/text_query.h"
#include "tool_io.h"

using namespace zorbet;
using bench::fail;
using bench::must;

namespace {

// The texts of a corpus or query file; one at least.
std::vector<std::string> read_texts(const std::string& path, const char* what) {
  std::vector<std::string> texts = must(bench::read_texts(path), what);
  if (texts.empty()) fail(std::string(what) + ": " + path + ": holds no lines");
  return texts;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The most frames --rare builds: a store far larger than the benchmark
// needs, still within memory.
constexpr uint64_t kMaxFrames = uint64_t{1} << 32;

// A store with one English text space (id `space`) and profiles:
// 1 BM25, 2 Tfidf Raw normalised, 3 Tfidf Raw plain, 4 JaccardExact.
struct Bench {
  std::unique_ptr<FileEngine> engine;
  uint32_t space = 0;
  uint32_t collection = 0;

  // A new store at `path`, which may name none of `inputs`.
  Bench(const std::string& path, std::span<const std::string> inputs) {
    must(bench::check_not_an_input(path, inputs), "store");
    std::error_code removed;
    std::filesystem::remove(path, removed);
    if (removed) fail("store: remove " + path + ": " + removed.message());
    engine = must(create_store_file(path, CreateOptions{}), "create store " + path);
    FileEngine& e = *engine;
    must(register_analyzer(e, AnalyzerDesc::english(0)), "register analyzer");
    must(register_field_schema(e, FieldSchemaDesc::single_body(0)), "register field schema");
    must(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)), "register profile");
    RetrievalProfileDesc p;
    p.profile_type = ProfileType::Tfidf;
    p.params = TfidfParams{TfMode::Raw, {}, CosineNorm::On};
    must(register_retrieval_profile(e, p), "register profile");
    p.params = TfidfParams{TfMode::Raw, {}, CosineNorm::Off};
    must(register_retrieval_profile(e, p), "register profile");
    p.profile_type = ProfileType::JaccardExact;
    p.params = JaccardExactParams{TokenSource::Tokens};
    must(register_retrieval_profile(e, p), "register profile");
    TextSpaceDesc t;
    t.name = "body";
    t.analyzer_id = t.field_schema_id = t.default_profile_id = 1;
    space = must(register_text_space(e, t), "register text space");
    collection = must(create_collection(e, "c"), "create collection");
  }

  uint64_t put(const std::string& d) {
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    const uint64_t id = must(put_frame(*engine, spec), "put_frame");
    must(index_frame_text(*engine, id, space), "index_frame_text");
    return id;
  }

  void commit() { must(commit_and_refresh(*engine), "commit"); }

  std::vector<TextHit> query(const std::string& text, const QueryScorer& scorer) {
    TextQuery tq;
    tq.query = text;
    tq.top_k = 10;
    tq.scorer = scorer;
    tq.text_space_id = space;
    return must(query_text(*engine, tq), "query_text");
  }

  // Seconds for one timed pass over the queries after one warm pass.
  double pass(const std::vector<std::string>& queries, const QueryScorer& scorer) {
    for (const std::string& q : queries) query(q, scorer);
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& q : queries) query(q, scorer);
    return seconds_since(t0);
  }

  double once_us(const std::string& text, const QueryScorer& scorer) {
    const auto t0 = std::chrono::steady_clock::now();
    query(text, scorer);
    return seconds_since(t0) * 1e6;
  }
};

struct Named {
  const char* name;
  QueryScorer scorer;
};

int scorers_run(const std::string& corpus, const std::string& queries_path, const std::string& store) {
  const std::vector<std::string> docs = read_texts(corpus, "corpus");
  const std::vector<std::string> queries = read_texts(queries_path, "queries");
  const std::string inputs[] = {corpus, queries_path};
  Bench b(store, inputs);
  for (const std::string& d : docs) b.put(d);
  b.commit();
  const std::vector<Named> all = {
      {"bm25", Bm25Scorer{}},
      {"count cosine", CountCosineScorer{}},
      {"count cosine approx", CountCosineApproxScorer{}},
      {"tfidf cosine raw", TfidfCosineScorer{TfMode::Raw}},
      {"tfidf cosine log", TfidfCosineScorer{TfMode::Log}},
      {"tfidf cosine approx raw", TfidfCosineApproxScorer{TfMode::Raw}},
      {"tfidf cosine approx log", TfidfCosineApproxScorer{TfMode::Log}},
      {"tfidf profile normalised", ProfileScorer{2}},
      {"tfidf profile plain", ProfileScorer{3}},
      {"dice", DiceScorer{}},
      {"overlap", OverlapScorer{}},
      {"containment", ContainmentScorer{}},
      {"jaccard exact profile", ProfileScorer{4}},
  };
  const double n = static_cast<double>(queries.size());
  double bm25_qps = 0;
  std::printf("top-10 over %zu docs, %zu queries, one thread, warm:\n", docs.size(), queries.size());
  for (const Named& s : all) {
    const double qps = n / b.pass(queries, s.scorer);
    if (bm25_qps == 0) bm25_qps = qps;
    std::printf("  %-26s %8.0f QPS  %.2fx bm25\n", s.name, qps, qps / bm25_qps);
  }

  const std::vector<Named> normed = {{"count cosine", CountCosineScorer{}},
                                     {"tfidf cosine raw", TfidfCosineScorer{TfMode::Raw}},
                                     {"tfidf cosine log", TfidfCosineScorer{TfMode::Log}},
                                     {"tfidf profile normalised", ProfileScorer{2}}};
  std::vector<double> clean;
  for (const Named& s : normed) clean.push_back(b.pass(queries, s.scorer));
  size_t dead = 0;
  for (uint64_t id = 1; id <= docs.size(); id += 100, ++dead) must(delete_frame(*b.engine, id), "delete_frame");
  std::printf("1%% tombstoned (%zu frames) against none:\n", dead);
  for (size_t i = 0; i < normed.size(); ++i) {
    const double t = b.pass(queries, normed[i].scorer);
    std::printf("  %-26s %8.0f QPS  %.3fx the time\n", normed[i].name, n / t, t / clean[i]);
  }

  b.put("a newly committed document about marlowe");
  b.commit();
  std::printf("after a one-document commit (1%% tombstoned), query '%s':\n", queries[0].c_str());
  for (const Named& s : normed) {
    const double first = b.once_us(queries[0], s.scorer);
    const double second = b.once_us(queries[0], s.scorer);
    std::printf("  %-26s first %10.1f us, next %8.1f us\n", s.name, first, second);
  }
  return bench::finish_stdout();
}

int rare_run(const std::string& corpus, const std::string& store, uint64_t frames) {
  const std::vector<std::string> docs = read_texts(corpus, "corpus");
  const std::string inputs[] = {corpus};
  Bench b(store, inputs);
  for (uint64_t i = 0; i < frames; ++i) b.put(docs[i % docs.size()]);
  b.put("a gloss with the word xylofrobnicate in it");
  b.commit();
  // The best of five rounds' means: the least disturbed by other load.
  auto mean_us = [&](int reps) {
    b.query("xylofrobnicate", DiceScorer{});
    double best = 0;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < reps; ++i) b.query("xylofrobnicate", DiceScorer{});
      const double us = seconds_since(t0) * 1e6 / reps;
      best = round == 0 ? us : std::min(best, us);
    }
    return best;
  };
  const double clean = mean_us(20000);
  must(delete_frame(*b.engine, 1), "delete_frame");
  const double tomb = mean_us(20000);
  std::printf("rare-term dice at %llu frames: %.2f us, with one tombstone %.2f us\n",
              static_cast<unsigned long long>(frames + 1), clean, tomb);
  return bench::finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--rare") == 0) {
    return rare_run(argv[2], argv[3], bench::parse_count(argv[4], "frames", 1, kMaxFrames));
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s corpus.jsonl queries store\n       %s --rare corpus.jsonl store frames\n", argv[0],
                 argv[0]);
    return 2;
  }
  return scorers_run(argv[1], argv[2], argv[3]);
}
