// Text indexing and BM25 query speed on a corpus given on the command line:
//   text_query_tool <corpus.jsonl> <queries> <store path> [top10.jsonl [copies [tokens.jsonl]]]
// The corpus is JSON lines with "id" and "text"; queries are one a line
// (plain text, or JSON lines with a "text"). Builds a store (put, index, one
// commit), then runs every query once to warm up and once timed, exact
// (k1 1.2, b 0.75, top 10) and with a posting budget of 100, and prints docs/s,
// QPS and recall@10 of the budgeted run against the exact one; then the time
// of a rare-term query with one tombstone, and of the first query after a
// one-document commit, and the time of a reopen and its first query.
// `copies` puts the corpus that many times. `tokens.jsonl` receives the
// analyzer's tokens of every document ({"frame": id, "tokens": [...]}) and
// of every query ({"query": i, "tokens": [...]}), for a reference scorer
// outside the engine. One thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/engine/text_staging.h"
#include "file/text/text_indexer.h"
#include "retrieval/text/text_query.h"
#include "text/analyzer.h"
#include "tool_io.h"

using namespace zorbet;
using bench::fail;
using bench::must;

namespace {

// The most copies of the corpus put: beyond it the copies would fill memory
// before the store did.
constexpr uint64_t kMaxCopies = 1000;

// `s` as a JSON string.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<uint8_t>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + '"';
}

void write_tokens(std::ofstream& out, const char* key, uint64_t id, const std::vector<std::string>& tokens) {
  out << "{\"" << key << "\": " << id << ", \"tokens\": [";
  for (size_t i = 0; i < tokens.size(); ++i) out << (i ? ", " : "") << json_string(tokens[i]);
  out << "]}\n";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s corpus.jsonl queries store [top10.jsonl [copies [tokens.jsonl]]]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1], queries_path = argv[2], store_path = argv[3];
  const std::string top10_path = argc > 4 ? argv[4] : "", tokens_path = argc > 6 ? argv[6] : "";
  const std::vector<std::string> inputs = {corpus_path, queries_path};
  std::vector<std::string> docs = must(bench::read_texts(corpus_path), "corpus");
  const std::vector<std::string> queries = must(bench::read_texts(queries_path), "queries");
  if (docs.empty()) fail("corpus: " + corpus_path + ": holds no documents");
  if (queries.empty()) fail("queries: " + queries_path + ": holds no queries");
  const uint64_t copies = argc > 5 ? bench::parse_count(argv[5], "copies", 1, kMaxCopies) : 1;
  // Every output is checked before any work, so that a bad path costs no
  // indexing run.
  std::ofstream top10, tokens;
  if (!top10_path.empty()) top10 = must(bench::open_output(top10_path, inputs), "top10");
  if (!tokens_path.empty()) tokens = must(bench::open_output(tokens_path, inputs), "tokens");
  must(bench::check_not_an_input(store_path, inputs), "store");
  docs.reserve(docs.size() * copies);
  for (size_t c = 1, n = docs.size(); c < copies; ++c) {
    for (size_t i = 0; i < n; ++i) docs.push_back(docs[i]);
  }
  std::error_code removed;
  std::filesystem::remove(store_path, removed);
  if (removed) fail("store: remove " + store_path + ": " + removed.message());
  auto made = must(create_store_file(store_path, CreateOptions{}), "create store " + store_path);
  FileEngine& e = *made;
  must(register_analyzer(e, AnalyzerDesc::english(0)), "register analyzer");
  must(register_field_schema(e, FieldSchemaDesc::single_body(0)), "register field schema");
  must(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)), "register profile");
  TextSpaceDesc t;
  t.name = "body";
  t.analyzer_id = t.field_schema_id = t.default_profile_id = 1;
  const uint32_t space = must(register_text_space(e, t), "register text space");
  const uint32_t collection = must(create_collection(e, "c"), "create collection");

  std::vector<uint64_t> frame_ids;
  frame_ids.reserve(docs.size());
  auto start = std::chrono::steady_clock::now();
  double put_s = 0;
  for (const std::string& d : docs) {
    const auto put_start = std::chrono::steady_clock::now();
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    const uint64_t id = must(put_frame(e, spec), "put_frame");
    put_s += seconds_since(put_start);
    frame_ids.push_back(id);
    must(index_frame_text(e, id, space), "index_frame_text");
  }
  const double staged_s = seconds_since(start);
  const CommitResult committed = must(commit_and_refresh(e), "commit");
  const double index_s = seconds_since(start);
  std::printf("indexing: %zu docs in %.3f s, %.0f docs/s\n", docs.size(), index_s, docs.size() / index_s);
  {
    const CommitReport& r = committed.report;
    auto s = [](CommitReport::Duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf(
        "indexing phases: put %.3f s, index_frame_text %.3f s, commit %.3f s (text build %.3f s: union %.3f, ids "
        "%.3f, rows %.3f, postings %.3f, encode %.3f; text writes %.3f s; catalog tables %.3f s; remap %.3f s)\n",
        put_s, staged_s - put_s, index_s - staged_s, s(r.text_build), s(r.text_phases[kTextTermUnion]),
        s(r.text_phases[kTextTermIds]), s(r.text_phases[kTextRows]), s(r.text_phases[kTextPostings]),
        s(r.text_phases[kTextEncode]), s(r.text_writes), s(r.catalog_tables), s(r.remap));
    // The commit's other phases; "rest" is what no phase covers (the sync
    // among it).
    const CommitReport::Duration covered = r.payload_flush + r.vector_batches + r.text_total + r.catalog_tables +
                                           r.collection_filters + r.time_index + r.segment_registry + r.footer_append +
                                           r.header_publish + r.text_install + r.index_install + r.remap +
                                           r.vector_state;
    std::printf(
        "commit phases: payload flush %.3f s, collection filters %.3f s, time index %.3f s, registry %.3f s, footer "
        "%.3f s, header %.3f s, text install %.3f s, index install %.3f s, rest %.3f s\n",
        s(r.payload_flush), s(r.collection_filters), s(r.time_index), s(r.segment_registry), s(r.footer_append),
        s(r.header_publish), s(r.text_install), s(r.index_install), s(r.total - covered));
  }
  if (e.io.profiling) {
    // With ZORBET_INGEST_PROFILE set: index_frame_text's own phases (the
    // clock reads add to the total).
    const IngestTextCounters& c = e.ingest_profile.index_text;
    auto s = [](const std::atomic<uint64_t>& ns) { return static_cast<double>(ns.load()) / 1e9; };
    std::printf(
        "index_frame_text profile: total %.3f s: payload read %.3f s, analyze %.3f s (normalize %.3f, tokenize %.3f, "
        "filter %.3f), count terms %.3f s, stage %.3f s\n",
        s(c.total_ns), s(c.payload_read_ns), s(c.analyze_ns), s(c.normalize_ns), s(c.tokenize_ns), s(c.filter_ns),
        s(c.count_terms_ns), s(c.stage_ns));
  }

  auto run = [&](std::optional<uint64_t> budget, std::vector<std::vector<TextHit>>& out) {
    out.clear();
    for (const std::string& q : queries) {
      TextQuery tq;
      tq.query = q;
      tq.top_k = 10;
      tq.posting_budget = budget;
      tq.text_space_id = space;
      out.push_back(must(query_text(e, tq), "query_text"));
    }
  };
  std::vector<std::vector<TextHit>> exact, approx;
  run(std::nullopt, exact);
  start = std::chrono::steady_clock::now();
  run(std::nullopt, exact);
  const double exact_s = seconds_since(start);
  run(100, approx);
  start = std::chrono::steady_clock::now();
  run(100, approx);
  const double approx_s = seconds_since(start);
  size_t found = 0, wanted = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    std::set<uint64_t> truth;
    for (const TextHit& h : exact[i]) truth.insert(h.ordinal);
    wanted += truth.size();
    for (const TextHit& h : approx[i]) found += truth.count(h.ordinal);
  }
  std::printf("exact top-10: %zu queries, %.0f QPS\n", queries.size(), queries.size() / exact_s);
  std::printf("budget 100 top-10: %.0f QPS, recall@10 %.4f\n", queries.size() / approx_s,
              wanted ? static_cast<double>(found) / wanted : 1.0);
  auto one_query = [&](const std::string& q) {
    TextQuery tq;
    tq.query = q;
    tq.top_k = 10;
    tq.text_space_id = space;
    const auto t0 = std::chrono::steady_clock::now();
    auto hits = query_text(e, tq);
    const double us = seconds_since(t0) * 1e6;
    must(std::move(hits), "query_text");
    return us;
  };
  must(delete_frame(e, frame_ids[0]), "delete_frame");
  std::printf("rare-term query, one tombstone, first: %.1f us\n", one_query("marlowe"));
  double rare = 0;
  for (int i = 0; i < 1000; ++i) rare += one_query("marlowe");
  std::printf("rare-term query, one tombstone, warm: %.2f us\n", rare / 1000);
  {
    const std::string d = "a newly committed document about marlowe";
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    const uint64_t id = must(put_frame(e, spec), "put_frame");
    must(index_frame_text(e, id, space), "index_frame_text");
    must(commit_and_refresh(e), "commit");
    std::printf("first query after a one-document commit: %.1f us\n", one_query(queries[0]));
  }
  if (tokens.is_open()) {
    const Analyzer analyzer = must(Analyzer::from_desc(AnalyzerDesc::english(0)), "analyzer");
    AnalyzeStats stats;
    for (size_t i = 0; i < docs.size(); ++i) {
      write_tokens(tokens, "frame", frame_ids[i], analyzer.analyze(docs[i], stats));
    }
    for (size_t i = 0; i < queries.size(); ++i) write_tokens(tokens, "query", i, analyzer.analyze(queries[i], stats));
    must(bench::close_output(tokens, tokens_path), "tokens");
  }
  made.reset();
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto reopened = must(open_store_file(store_path), "reopen");
    const double open_ms = seconds_since(t0) * 1e3;
    TextQuery tq;
    tq.query = queries[0];
    tq.top_k = 10;
    tq.text_space_id = space;
    const auto t1 = std::chrono::steady_clock::now();
    auto hits = query_text(reopened->engine(), tq);
    const double first_us = seconds_since(t1) * 1e6;
    must(std::move(hits), "query_text after the reopen");
    std::printf("reopen: %.1f ms, first query after it: %.1f us\n", open_ms, first_us);
  }
  if (top10.is_open()) {
    for (size_t i = 0; i < exact.size(); ++i) {
      top10 << "{\"query\": " << i << ", \"hits\": [";
      for (size_t j = 0; j < exact[i].size(); ++j) {
        top10 << (j ? ", " : "") << "[" << exact[i][j].ordinal << ", " << exact[i][j].score << "]";
      }
      top10 << "]}\n";
    }
    must(bench::close_output(top10, top10_path), "top10");
  }
  return bench::finish_stdout();
}
