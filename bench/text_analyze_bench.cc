// The English analyzer over a corpus on one thread: bench/text_corpus.py
// writes the corpus (documents separated by NUL bytes), runs this program and
// sets its time beside SQLite FTS5 indexing the same documents.
//
//   text_analyze_bench FILE [PASSES]
//
// Prints one JSON object: documents, bytes, tokens kept per pass, the
// seconds of the first pass (every per-thread cache cold) and of the best
// pass, and the MB/s of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "text/analyzer.h"

namespace {

std::vector<std::string_view> split_at_nul(std::string_view all) {
  std::vector<std::string_view> docs;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start) docs.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return docs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string all = buf.str();
  const std::vector<std::string_view> docs = split_at_nul(all);
  size_t bytes = 0;
  for (std::string_view d : docs) bytes += d.size();

  auto analyzer = zorbet::Analyzer::from_desc(zorbet::AnalyzerDesc::english(1));
  if (!analyzer.ok()) {
    std::fprintf(stderr, "%s\n", analyzer.error().to_string().c_str());
    return 1;
  }
  double first = 0;
  double best = 0;
  size_t tokens = 0;
  for (int p = 0; p < passes; ++p) {
    zorbet::AnalyzeStats stats;
    size_t kept = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::string_view d : docs) kept += analyzer->analyze(d, stats).size();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (p == 0) first = s;
    if (p == 0 || s < best) best = s;
    tokens = kept;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "{\"docs\": %zu, \"bytes\": %zu, \"tokens\": %zu, \"passes\": %d, \"first_s\": %.6f, \"best_s\": %.6f, "
      "\"first_mb_per_s\": %.2f, \"best_mb_per_s\": %.2f}\n",
      docs.size(), bytes, tokens, passes, first, best, mb / first, mb / best);
  return 0;
}
