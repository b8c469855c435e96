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

using namespace zorbet;

namespace {

// The string value of "text" in a JSON line (escapes \" \\ \/ \n \t kept
// simple; \uXXXX becomes a space).
std::string json_text(const std::string& line) {
  size_t at = line.find("\"text\"");
  if (at == std::string::npos) return line;
  at = line.find('"', line.find(':', at) + 1) + 1;
  std::string out;
  for (size_t i = at; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    if (c == 'u') {
      out += ' ';
      i += 4;
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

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
  std::vector<std::string> docs, queries;
  for (std::ifstream in(argv[1]); in;) {
    std::string line;
    if (std::getline(in, line) && !line.empty()) docs.push_back(json_text(line));
  }
  for (std::ifstream in(argv[2]); in;) {
    std::string line;
    if (std::getline(in, line) && !line.empty()) queries.push_back(line[0] == '{' ? json_text(line) : line);
  }
  const int copies = argc > 5 ? std::atoi(argv[5]) : 1;
  for (int c = 1, n = static_cast<int>(docs.size()); c < copies; ++c)
    docs.insert(docs.end(), docs.begin(), docs.begin() + n);
  std::remove(argv[3]);
  auto made = create_store_file(argv[3], CreateOptions{});
  if (!made.ok()) return std::fprintf(stderr, "%s\n", made.error().to_string().c_str()), 1;
  FileEngine& e = **made;
  (void)register_analyzer(e, AnalyzerDesc::english(0)).value();
  (void)register_field_schema(e, FieldSchemaDesc::single_body(0)).value();
  (void)register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).value();
  TextSpaceDesc t;
  t.name = "body";
  t.analyzer_id = t.field_schema_id = t.default_profile_id = 1;
  const uint32_t space = register_text_space(e, t).value();
  const uint32_t collection = create_collection(e, "c").value();

  std::vector<uint64_t> frame_ids;
  frame_ids.reserve(docs.size());
  auto start = std::chrono::steady_clock::now();
  double put_s = 0;
  for (const std::string& d : docs) {
    const auto put_start = std::chrono::steady_clock::now();
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    const uint64_t id = put_frame(e, spec).value();
    put_s += seconds_since(put_start);
    frame_ids.push_back(id);
    Status s = index_frame_text(e, id, space);
    if (!s.ok()) return std::fprintf(stderr, "%s\n", s.error().to_string().c_str()), 1;
  }
  const double staged_s = seconds_since(start);
  auto committed = commit_and_refresh(e);
  if (!committed.ok()) return std::fprintf(stderr, "%s\n", committed.error().to_string().c_str()), 1;
  const double index_s = seconds_since(start);
  std::printf("indexing: %zu docs in %.3f s, %.0f docs/s\n", docs.size(), index_s, docs.size() / index_s);
  {
    const CommitReport& r = committed->report;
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
      out.push_back(query_text(e, tq).value());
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
    if (!hits.ok()) std::fprintf(stderr, "%s\n", hits.error().to_string().c_str());
    return us;
  };
  Status deleted = delete_frame(e, 1);
  if (!deleted.ok()) return std::fprintf(stderr, "%s\n", deleted.error().to_string().c_str()), 1;
  std::printf("rare-term query, one tombstone, first: %.1f us\n", one_query("marlowe"));
  double rare = 0;
  for (int i = 0; i < 1000; ++i) rare += one_query("marlowe");
  std::printf("rare-term query, one tombstone, warm: %.2f us\n", rare / 1000);
  {
    const std::string d = "a newly committed document about marlowe";
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    const uint64_t id = put_frame(e, spec).value();
    if (!index_frame_text(e, id, space).ok() || !commit_and_refresh(e).ok()) return 1;
    std::printf("first query after a one-document commit: %.1f us\n", one_query(queries[0]));
  }
  if (argc > 6) {
    std::ofstream out(argv[6]);
    const Analyzer analyzer = Analyzer::from_desc(AnalyzerDesc::english(0)).value();
    AnalyzeStats stats;
    for (size_t i = 0; i < docs.size(); ++i) write_tokens(out, "frame", frame_ids[i], analyzer.analyze(docs[i], stats));
    for (size_t i = 0; i < queries.size(); ++i) write_tokens(out, "query", i, analyzer.analyze(queries[i], stats));
  }
  made->reset();
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto reopened = open_store_file(argv[3]);
    if (!reopened.ok()) return std::fprintf(stderr, "%s\n", reopened.error().to_string().c_str()), 1;
    const double open_ms = seconds_since(t0) * 1e3;
    TextQuery tq;
    tq.query = queries[0];
    tq.top_k = 10;
    tq.text_space_id = space;
    const auto t1 = std::chrono::steady_clock::now();
    auto hits = query_text((*reopened)->engine(), tq);
    const double first_us = seconds_since(t1) * 1e6;
    if (!hits.ok()) return std::fprintf(stderr, "%s\n", hits.error().to_string().c_str()), 1;
    std::printf("reopen: %.1f ms, first query after it: %.1f us\n", open_ms, first_us);
  }
  if (argc > 4 && argv[4][0] != '\0') {
    std::ofstream out(argv[4]);
    for (size_t i = 0; i < exact.size(); ++i) {
      out << "{\"query\": " << i << ", \"hits\": [";
      for (size_t j = 0; j < exact[i].size(); ++j) {
        out << (j ? ", " : "") << "[" << exact[i][j].ordinal << ", " << exact[i][j].score << "]";
      }
      out << "]}\n";
    }
  }
  return 0;
}
