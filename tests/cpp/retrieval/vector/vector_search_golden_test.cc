// Search results pinned hit by hit. Every codec (QAM 5 + 6, UPQ), metric,
// rerank mode, candidate budget (256 to 8192 and the default) and
// collection filter, over stores of seeded vectors at 64 and 384 dimensions:
// the hits of each search (vector ids, order, distance bits) must equal the
// table in tests/data/vector_search_golden.txt, which the search as first
// written produced. Any change to a kernel, a scan or a rerank that moves one
// bit of one distance shows here.
//
// The table holds a 64-bit digest per search and, for a sample of searches,
// the full rows, so that a failure names the hits that moved. Set
// ZORBET_WRITE_GOLDEN=<path> to write the table from the current code
// instead of checking it (only ever on purpose: the table is the reference).
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"
#include "support/sanitizer.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::SearchStore;
using test::SeededFloats;
using test::spread_length_vectors;

constexpr uint64_t kBudgets[] = {256, 512, 1024, 2048, 4096, 8192};
constexpr size_t kBudgetChoices = std::size(kBudgets) + 1;  // and the default
constexpr size_t kKs[] = {1, 10, 50};
constexpr size_t kSampleEvery = 997;

// One store at one dimension: the same vectors in three collections (by
// index mod 3) under six spaces, QAM and UPQ by Cosine, Dot and L2. The
// Dot and L2 spaces use codecs that keep record lengths.
struct GoldenStore {
  GoldenStore(uint32_t dim, size_t count, uint64_t seed) : s(dim) {
    rows = spread_length_vectors(seed, count, dim);
    for (const char* name : {"a", "b", "c"}) collections.push_back(s.collection(name));
    const std::vector<std::vector<float>> sample(rows.begin(), rows.begin() + std::min<size_t>(rows.size(), 4000));
    const uint32_t qam = s.qam_codec(sample, true), qam_raw = s.qam_codec(sample, false);
    const uint32_t upq = s.upq_codec(sample, true), upq_raw = s.upq_codec(sample, false);
    spaces = {s.space("qam_cos", qam, Metric::Cosine),  s.space("qam_dot", qam_raw, Metric::Dot),
              s.space("qam_l2", qam_raw, Metric::L2),   s.space("upq_cos", upq, Metric::Cosine),
              s.space("upq_dot", upq_raw, Metric::Dot), s.space("upq_l2", upq_raw, Metric::L2)};
    for (uint32_t space : spaces) {
      for (size_t i = 0; i < rows.size(); ++i) s.put(space, collections[i % 3], rows[i]);
    }
    s.commit();
  }

  SearchStore s;
  std::vector<std::vector<float>> rows;
  std::vector<uint32_t> collections;
  std::vector<uint32_t> spaces;
};

// One point of the grid.
struct Config {
  size_t space = 0;  // index into GoldenStore::spaces
  Rerank rerank = Rerank::Fast;
  size_t budget = 0;  // index into kBudgets, or kBudgets' size for none
  bool filtered = false;
  size_t k = 10;
};

// The grid point of a running number: every combination comes round in
// turn, with k changing slowest.
Config config_of(size_t n, size_t spaces) {
  Config c;
  c.space = n % spaces;
  n /= spaces;
  c.rerank = n % 2 ? Rerank::Accurate : Rerank::Fast;
  n /= 2;
  c.budget = n % kBudgetChoices;
  n /= kBudgetChoices;
  c.filtered = n % 2 != 0;
  n /= 2;
  c.k = kKs[n % std::size(kKs)];
  return c;
}

size_t grid_size(size_t spaces) { return spaces * 2 * kBudgetChoices * 2 * std::size(kKs); }

std::string describe(const Config& c) {
  std::ostringstream o;
  o << "space " << c.space << (c.rerank == Rerank::Accurate ? " accurate" : " fast") << " budget "
    << (c.budget < std::size(kBudgets) ? std::to_string(kBudgets[c.budget]) : "default")
    << (c.filtered ? " filtered" : "") << " k " << c.k;
  return o.str();
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The digest and, when asked, the full rows of one search's outcome.
std::string outcome_line(const Result<std::vector<VectorHit>>& r, bool full) {
  Blake3Hasher h;
  std::string rows;
  if (!r.ok()) {
    const std::string e = "error " + std::to_string(static_cast<int>(r.error().kind())) + " " + r.error().message();
    h.update(ByteSpan(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
    rows = " " + e;
  } else {
    for (const VectorHit& hit : *r) {
      uint32_t bits;
      std::memcpy(&bits, &hit.distance, 4);
      const uint64_t words[4] = {hit.vector_id, hit.frame_id, hit.collection_id, bits};
      h.update(ByteSpan(reinterpret_cast<const uint8_t*>(words), sizeof words));
      if (full) {
        rows += " " + std::to_string(hit.vector_id) + ":" + std::to_string(hit.frame_id) + ":" +
                std::to_string(hit.collection_id) + ":" + hex64(bits).substr(8);
      }
    }
    const uint64_t count = r->size();
    h.update(ByteSpan(reinterpret_cast<const uint8_t*>(&count), sizeof count));
  }
  const Digest32 d = h.finalize();
  uint64_t head;
  std::memcpy(&head, d.data(), 8);
  return full ? hex64(head) + rows : hex64(head);
}

// The queries of a store: `held_out` vectors like the store's own and a few
// of its own rows, each over the whole grid; then `random` queries drawn
// from a fixed seed, each at the next point of the grid.
struct QuerySet {
  std::vector<std::vector<float>> full_grid;
  std::vector<std::vector<float>> round_robin;
};

QuerySet make_queries(const GoldenStore& g, uint32_t dim, size_t held_out, size_t random, uint64_t seed) {
  QuerySet q;
  q.full_grid = spread_length_vectors(seed, held_out, dim);
  for (size_t i = 0; i < 4; ++i) q.full_grid.push_back(g.rows[i * 101]);
  SeededFloats rng(seed ^ 0xC0FFEE);
  q.round_robin.resize(random, std::vector<float>(dim));
  for (auto& v : q.round_robin) {
    const float scale = std::pow(10.0f, 2.0f * rng.uniform());
    for (float& x : v) x = rng.gaussish() * scale;
  }
  return q;
}

class GoldenRun {
 public:
  // With a stride above 1 only every stride-th search runs (and is checked
  // against its own row of the table).
  explicit GoldenRun(size_t stride = 1) : stride_(stride) {
    if (const char* out = std::getenv("ZORBET_WRITE_GOLDEN")) {
      write_path_ = out;
      return;
    }
    const char* root = std::getenv("ZORBET_SOURCE_DIR");
    EXPECT_NE(root, nullptr);
    if (root == nullptr) return;
    std::ifstream in(std::string(root) + "/tests/data/vector_search_golden.txt");
    EXPECT_TRUE(in.good()) << "missing tests/data/vector_search_golden.txt";
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') expected_.push_back(line);
    }
  }

  void search(GoldenStore& g, const std::vector<float>& query, const Config& c, const std::string& where) {
    VectorQuery q;
    q.embedding_space_id = g.spaces[c.space];
    q.query = query;
    q.k = c.k;
    q.rerank = c.rerank;
    if (c.budget < std::size(kBudgets)) q.candidate_budget = kBudgets[c.budget];
    if (c.filtered) q.collections = std::set<uint32_t>{g.collections[0], g.collections[2]};
    const size_t n = count_++;
    if (n % stride_ != 0) return;
    const std::string line = outcome_line(g.s.search(q), n % kSampleEvery == 0);
    lines_.push_back(line);
    if (!write_path_.empty() || mismatches_ >= 10) return;
    const std::string want = n < expected_.size() ? expected_[n] : std::string("(none)");
    if (want != line) {
      ++mismatches_;
      ADD_FAILURE() << "search " << n << " (" << where << ", " << describe(c) << ")\n  want " << want << "\n  got  "
                    << line;
    }
  }

  void run(GoldenStore& g, const QuerySet& queries, const std::string& name) {
    const size_t grid = grid_size(g.spaces.size());
    for (size_t i = 0; i < queries.full_grid.size(); ++i) {
      for (size_t n = 0; n < grid; ++n) {
        search(g, queries.full_grid[i], config_of(n, g.spaces.size()), name + " set query " + std::to_string(i));
      }
    }
    for (size_t i = 0; i < queries.round_robin.size(); ++i) {
      search(g, queries.round_robin[i], config_of(i, g.spaces.size()), name + " random query " + std::to_string(i));
    }
  }

  void finish() {
    if (!write_path_.empty()) {
      std::ofstream out(write_path_);
      out << "# Vector search outcomes: one line per search, a digest of its hits and, every " << kSampleEvery
          << "th search, the hits as id:frame:collection:distance bits. Written by vector_search_golden_test.\n";
      for (const std::string& l : lines_) out << l << "\n";
      return;
    }
    EXPECT_EQ(count_, expected_.size()) << "the table holds another number of searches";
  }

 private:
  std::string write_path_;
  std::vector<std::string> expected_;
  std::vector<std::string> lines_;
  size_t stride_ = 1;
  size_t count_ = 0;
  size_t mismatches_ = 0;
};

// A sanitizer build runs every eleventh search of the table: the whole table
// there costs minutes, and the paths it checks are the same ones.
constexpr size_t kGoldenStride = ZORBET_ADDRESS_SANITIZER ? 11 : 1;

TEST(VectorSearchGolden, EveryPathGivesThePinnedHits) {
  GoldenRun run(std::getenv("ZORBET_WRITE_GOLDEN") != nullptr ? 1 : kGoldenStride);
  {
    GoldenStore g(64, 10000, 71);
    run.run(g, make_queries(g, 64, 8, 20000, 72), "d64");
  }
  {
    GoldenStore g(384, 3000, 73);
    run.run(g, make_queries(g, 384, 2, 1500, 74), "d384");
  }
  run.finish();
}

// One query's scan and scoring split over any number of pool threads give
// the same hits: a sample of the table again under each thread limit.
TEST(VectorSearchGolden, AnyNumberOfPoolThreadsGivesThePinnedHits) {
  if (std::getenv("ZORBET_WRITE_GOLDEN") != nullptr) GTEST_SKIP() << "writing the table";
  GoldenStore g(64, 10000, 71);
  const QuerySet queries = make_queries(g, 64, 8, 20000, 72);
  for (size_t threads = 1; threads <= 8; ++threads) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    GoldenRun run(97);
    run.run(g, queries, "d64");
  }
}

}  // namespace
}  // namespace zorbet
