#include "codec/sketch/sketch.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/sketch/hamming_kernels.h"

namespace zorbet {
namespace {

const HammingKernel kKernels[] = {HammingKernel::kScalar, HammingKernel::kAvx2, HammingKernel::kAvx512};

struct ForceKernel {
  explicit ForceKernel(HammingKernel k) : ok(hamming_force_kernel_for_testing(k)) {}
  ~ForceKernel() { hamming_unforce_kernel_for_testing(); }
  bool ok;
};

// A matrix of random rows with `stride` words each, and ids 1000 + row.
struct Matrix {
  size_t stride = 0;
  std::vector<uint64_t> words;
  std::vector<uint64_t> ids;

  Matrix(size_t rows, size_t stride_words, uint32_t seed) : stride(stride_words) {
    std::mt19937_64 rng(seed);
    words.resize(rows * stride);
    // Rows share most bits with the zero query so that distances cluster
    // and ties at the threshold are common.
    for (uint64_t& w : words) w = rng() & rng() & rng();
    for (size_t j = 0; j < rows; ++j) ids.push_back(1000 + j);
  }
  // One word per row, with `d` low bits set: row j is at distance d from a
  // zero query.
  explicit Matrix(const std::vector<uint32_t>& distances) : stride(1) {
    for (size_t j = 0; j < distances.size(); ++j) {
      words.push_back(distances[j] >= 64 ? ~uint64_t{0} : (uint64_t{1} << distances[j]) - 1);
      ids.push_back(1000 + j);
    }
  }
};

SketchScan scan_of(const Matrix& m, const std::vector<uint64_t>& query, uint64_t budget, bool parallel) {
  SketchScan s;
  s.matrix = m.words;
  s.stride = m.stride;
  s.row_ids = m.ids;
  s.query = query;
  s.budget = budget;
  s.max_distance = static_cast<uint32_t>(64 * m.stride);
  s.parallel = parallel;
  return s;
}

// The definition: the min(budget, rows) allowed rows of least (distance,
// row), given back in row order.
std::vector<SketchCandidate> reference(const Matrix& m, const std::vector<uint64_t>& query, uint64_t budget,
                                       const std::vector<bool>& allowed = {}) {
  std::vector<SketchCandidate> all;
  for (size_t j = 0; j < m.ids.size(); ++j) {
    if (!allowed.empty() && !allowed[j]) continue;
    uint32_t d = 0;
    for (size_t w = 0; w < query.size(); ++w) d += std::popcount(m.words[j * m.stride + w] ^ query[w]);
    all.push_back({static_cast<uint32_t>(j), m.ids[j], d});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  all.resize(std::min<uint64_t>(budget, all.size()));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  return all;
}

std::vector<SketchCandidate> run(const SketchScan& s, std::vector<uint16_t>& dist) {
  auto r = sketch_candidates(s, dist);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::vector<SketchCandidate>{};
}

TEST(SignSketch, BitsFollowTheSignIncludingZerosAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    SignSketch expected;
  };
  std::vector<float> d64(64, -1.0f), d65(65, -1.0f);
  d64[63] = 0.0f;
  d65[64] = 2.5f;
  std::vector<float> d65_neg_last(65, 1.0f);
  d65_neg_last[64] = -0.5f;
  const Case cases[] = {
      {"empty", {}, {}},
      {"signs", {1.0f, -1.0f, 0.0f, -0.0f, nan, -nan, inf, -inf, 1e-45f, -1e-45f}, {0b0101001101}},
      {"dim 64: one word", d64, {uint64_t{1} << 63}},
      {"dim 65: the second word's lowest bit", d65, {0, 1}},
      {"dim 65: bits past the dimension stay 0", d65_neg_last, {~uint64_t{0}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_sketch(c.values), c.expected);
    EXPECT_EQ(sketch_words(c.values.size()), c.expected.size());
  }
}

TEST(SketchCandidates, ThresholdBudgetAndTies) {
  const std::vector<uint64_t> zero = {0};
  const std::vector<uint32_t> dist = {3, 1, 1, 2, 1, 1, 0, 64, 1};
  const Matrix m(dist);
  struct Case {
    uint64_t budget;
    std::vector<uint32_t> rows;  // expected, in row order
  };
  const Case cases[] = {
      {0, {}},
      {1, {6}},
      // Four rows tie at 1: the earliest ones fill the budget.
      {3, {1, 2, 6}},
      {4, {1, 2, 4, 6}},
      {6, {1, 2, 4, 5, 6, 8}},
      {7, {1, 2, 3, 4, 5, 6, 8}},
      {9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {1000, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  std::vector<uint16_t> buf;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    for (bool parallel : {false, true}) {
      auto got = run(scan_of(m, zero, c.budget, parallel), buf);
      std::vector<uint32_t> rows;
      for (const SketchCandidate& cand : got) {
        rows.push_back(cand.position);
        EXPECT_EQ(cand.vector_id, 1000 + cand.position);
        EXPECT_EQ(cand.distance, dist[cand.position]);
      }
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(got, reference(m, zero, c.budget));
    }
    EXPECT_EQ(buf, std::vector<uint16_t>(dist.begin(), dist.end()));
  }
}

TEST(SketchCandidates, NoRowsLeavesTheBufferAlone) {
  std::vector<uint16_t> buf = {7, 8};
  const Matrix empty(0, 2, 1);
  const std::vector<uint64_t> query = {0, 0};
  auto got = sketch_candidates(scan_of(empty, query, 10, true), buf);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(buf, (std::vector<uint16_t>{7, 8}));
}

TEST(SketchCandidates, SerialEqualsParallelAcrossChunkEdges) {
  const std::vector<uint64_t> query = [] {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> q(12);
    for (uint64_t& w : q) w = rng() & rng() & rng();
    return q;
  }();
  for (size_t rows : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{12289}}) {
    SCOPED_TRACE(rows);
    const Matrix m(rows, 12, static_cast<uint32_t>(rows));
    for (uint64_t budget : {uint64_t{1}, uint64_t{100}, uint64_t{rows / 2}, uint64_t{rows}}) {
      std::vector<uint16_t> serial_buf, parallel_buf;
      const auto serial = run(scan_of(m, query, budget, false), serial_buf);
      const auto parallel = run(scan_of(m, query, budget, true), parallel_buf);
      EXPECT_EQ(serial.size(), std::min<uint64_t>(budget, rows));
      EXPECT_EQ(serial, parallel);
      EXPECT_EQ(serial_buf, parallel_buf);
      EXPECT_EQ(serial, reference(m, query, budget));
    }
  }
}

TEST(SketchCandidates, EveryKernelAndRunningThresholdEqualTheDefinition) {
  // The scan keeps rows under a running threshold that only falls; orders
  // that make it fall slowly, fall at every row, or never leave its start,
  // and budgets that need the rows it trims away.
  const size_t n = 20000;
  std::vector<uint32_t> falling(n), rising(n), flat(n, 9), saw(n);
  for (size_t j = 0; j < n; ++j) {
    falling[j] = static_cast<uint32_t>(64 - j * 65 / n);
    rising[j] = static_cast<uint32_t>(j * 65 / n);
    saw[j] = static_cast<uint32_t>((n - j) % 61);
  }
  const std::vector<uint64_t> zero = {0};
  for (const auto* dist : {&falling, &rising, &flat, &saw}) {
    const Matrix m(*dist);
    for (HammingKernel k : kKernels) {
      ForceKernel f(k);
      if (!f.ok) continue;
      for (uint64_t budget : {uint64_t{1}, uint64_t{7}, uint64_t{1000}, uint64_t{3000}, uint64_t{n - 1}}) {
        SCOPED_TRACE(std::string(hamming_kernel_name(k)) + " budget " + std::to_string(budget));
        const auto want = reference(m, zero, budget);
        for (bool parallel : {false, true}) {
          std::vector<uint16_t> buf;
          EXPECT_EQ(run(scan_of(m, zero, budget, parallel), buf), want);
        }
      }
    }
  }
  // The sketch widths of real spaces, packed, under every kernel.
  for (size_t words : {size_t{6}, size_t{12}}) {
    const Matrix m(9001, words, static_cast<uint32_t>(words));
    const std::vector<uint64_t> query(words, 0);
    for (HammingKernel k : kKernels) {
      ForceKernel f(k);
      if (!f.ok) continue;
      SCOPED_TRACE(std::string(hamming_kernel_name(k)) + " words " + std::to_string(words));
      for (bool parallel : {false, true}) {
        std::vector<uint16_t> buf;
        EXPECT_EQ(run(scan_of(m, query, 2048, parallel), buf), reference(m, query, 2048));
      }
    }
  }
}

// The pool's scan at every pool width: stretches that each write their
// picks where the summed counts place them, ties at the threshold across
// stretch borders (flat), stretches with no candidate (rising, falling),
// budgets past the rows.
TEST(SketchCandidates, PoolStretchesAtEveryWidthEqualTheDefinition) {
  const size_t n = 70000;  // 34 stretches' worth of rows: every width up to 8 gets four a thread
  std::vector<uint32_t> flat(n, 9), rising(n), falling(n), saw(n);
  for (size_t j = 0; j < n; ++j) {
    rising[j] = static_cast<uint32_t>(j * 65 / n);
    falling[j] = static_cast<uint32_t>(64 - j * 65 / n);
    saw[j] = static_cast<uint32_t>((n - j) % 61);
  }
  const std::vector<uint64_t> zero = {0};
  for (const auto* dist : {&flat, &rising, &falling, &saw}) {
    const Matrix m(*dist);
    for (uint64_t budget : {uint64_t{1}, uint64_t{7}, uint64_t{2048}, uint64_t{30001}, uint64_t{n}, uint64_t{n + 5}}) {
      const auto want = reference(m, zero, budget);
      for (int width = 1; width <= 8; ++width) {
        SCOPED_TRACE("budget " + std::to_string(budget) + " width " + std::to_string(width));
        std::vector<uint16_t> buf;
        std::vector<SketchCandidate> got;
        tbb::task_arena arena(width);
        arena.execute([&] { got = run(scan_of(m, zero, budget, true), buf); });
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Distances of `n` rows for the pool's scan: spread alike over every
// stretch, and the same with a block of 1,800 near rows (fewer than a
// budget of 2048, so that its threshold lies past them) in one place.
struct PoolLayouts {
  std::vector<uint32_t> alike, near_block;
};
PoolLayouts pool_layouts(size_t n) {
  PoolLayouts l{std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
  for (size_t j = 0; j < n; ++j) {
    l.alike[j] = static_cast<uint32_t>((n - j) * 7 % 61);
    l.near_block[j] = static_cast<uint32_t>(j >= 30000 && j < 31800 ? j % 5 : 20 + j % 41);
  }
  return l;
}

// With a budget that is a small share of the rows, each stretch of the
// pool's scan lists only the rows at or below a cut from a sample of its
// own. Layouts that take each route: stretches alike (the listed rows fix
// the threshold), and a block of near rows in one place, whose stretch's cut
// falls under the threshold so that it counts every distance after all;
// budgets past an eighth of the rows count every distance from the start.
TEST(SketchCandidates, PoolListingEveryRouteEqualsTheDefinition) {
  using namespace hamming_internal;
  const size_t n = 70000;
  const auto [alike, near_block] = pool_layouts(n);
  struct Layout {
    const char* name;
    const std::vector<uint32_t>* dist;
    bool recounts_at_2048;
  };
  const Layout layouts[] = {{"stretches alike", &alike, false}, {"a block of near rows", &near_block, true}};
  const std::vector<uint64_t> zero = {0};
  for (const Layout& layout : layouts) {
    const Matrix m(*layout.dist);
    const std::vector<uint16_t> distances(layout.dist->begin(), layout.dist->end());
    for (HammingKernel k : kKernels) {
      ForceKernel f(k);
      if (!f.ok) continue;
      for (int width : {2, 5, 8}) {
        for (uint64_t budget : {uint64_t{1}, uint64_t{100}, uint64_t{2048}, uint64_t{n / 8}, uint64_t{n / 8 + 1}}) {
          SCOPED_TRACE(std::string(layout.name) + " " + hamming_kernel_name(k) + " width " + std::to_string(width) +
                       " budget " + std::to_string(budget));
          const PoolScanRoutes before = pool_scan_routes();
          std::vector<uint16_t> buf;
          std::vector<SketchCandidate> got;
          tbb::task_arena arena(width);
          arena.execute([&] { got = run(scan_of(m, zero, budget, true), buf); });
          EXPECT_EQ(got, reference(m, zero, budget));
          EXPECT_EQ(buf, distances);
          const PoolScanRoutes& after = pool_scan_routes();
          EXPECT_EQ(after.listed - before.listed, budget <= n / 8 ? 1u : 0u);
          // At width 8 the block fills much of a stretch whatever the
          // borders (fewer threads, longer stretches: the block is too
          // small a share of any to move its cut).
          if (budget == 2048 && width == 8) {
            EXPECT_EQ(after.recounted > before.recounted, layout.recounts_at_2048);
          }
        }
      }
    }
  }
}

// On the pool the scan hands each run of candidate rows to a step as soon
// as they are listed, on the thread that listed them: the runs tile the
// candidates once, each finds its rows already in place, and the rows are
// those of the definition. A block of near rows puts many picks in one
// stretch, whose picks go out in several runs. On the calling thread the
// step never runs.
TEST(SketchCandidates, PoolStepRunsTileTheCandidates) {
  const size_t n = 70000;
  const auto [alike, near_block] = pool_layouts(n);
  struct Seen {
    std::mutex mu;
    const std::vector<uint32_t>* rows = nullptr;
    std::vector<std::pair<size_t, size_t>> runs;  // (first, count)
    std::vector<uint32_t> copied;                 // each run's rows as its step saw them
  };
  const SketchRowsStep step{[](const void* context, size_t first, size_t count) {
                              auto* seen = static_cast<Seen*>(const_cast<void*>(context));
                              std::lock_guard<std::mutex> lock(seen->mu);
                              seen->runs.emplace_back(first, count);
                              if (seen->copied.size() < first + count) seen->copied.resize(first + count);
                              std::copy_n(seen->rows->begin() + static_cast<std::ptrdiff_t>(first), count,
                                          seen->copied.begin() + static_cast<std::ptrdiff_t>(first));
                            },
                            nullptr};
  const std::vector<uint64_t> zero = {0};
  for (const auto* dist : {&alike, &near_block}) {
    const Matrix m(*dist);
    for (uint64_t budget : {uint64_t{1}, uint64_t{100}, uint64_t{2048}, uint64_t{n / 8 + 1}, uint64_t{n + 5}}) {
      std::vector<uint32_t> want;
      for (const SketchCandidate& c : reference(m, zero, budget)) want.push_back(c.position);
      for (int width : {1, 3, 8}) {
        for (bool parallel : {false, true}) {
          SCOPED_TRACE((dist == &alike ? std::string("alike") : std::string("near block")) + " budget " +
                       std::to_string(budget) + " width " + std::to_string(width) + (parallel ? " pool" : ""));
          Seen seen;
          std::vector<uint32_t> rows;
          seen.rows = &rows;
          SketchRowsStep mine = step;
          mine.context = &seen;
          std::vector<uint16_t> buf;
          Result<bool> stepped = false;
          tbb::task_arena arena(width);
          arena.execute([&] { stepped = sketch_rows_into(scan_of(m, zero, budget, parallel), buf, rows, mine); });
          ASSERT_TRUE(stepped.ok()) << stepped.error().message();
          EXPECT_EQ(rows, want);
          EXPECT_EQ(*stepped, parallel && width > 1);
          if (!*stepped) {
            EXPECT_TRUE(seen.runs.empty());
            continue;
          }
          std::sort(seen.runs.begin(), seen.runs.end());
          size_t next = 0;
          for (const auto& [first, count] : seen.runs) {
            EXPECT_EQ(first, next);
            EXPECT_GT(count, 0u);
            next = first + count;
          }
          EXPECT_EQ(next, rows.size());
          EXPECT_EQ(seen.copied, rows);
        }
      }
    }
  }
}

// A distance past max_distance + 1 is a bug in the pool's scan too, whether
// the row is one a stretch samples or not, listing or counting.
TEST(SketchCandidates, PoolScanRefusesADistancePastTheMaximum) {
  const size_t n = 70000;
  const std::vector<uint64_t> zero = {0};
  for (size_t far_row : {size_t{0}, size_t{12345}, n - 1}) {
    std::vector<uint32_t> dist(n);
    for (size_t j = 0; j < n; ++j) dist[j] = static_cast<uint32_t>(j % 40);
    dist[far_row] = 50;
    const Matrix m(dist);
    for (uint64_t budget : {uint64_t{2048}, uint64_t{n / 8 + 1}}) {
      SCOPED_TRACE("row " + std::to_string(far_row) + " budget " + std::to_string(budget));
      SketchScan s = scan_of(m, zero, budget, true);
      s.max_distance = 40;
      std::vector<uint16_t> buf;
      Result<std::vector<SketchCandidate>> r = Error::bug("not run");
      tbb::task_arena arena(8);
      arena.execute([&] { r = sketch_candidates(s, buf); });
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is_bug());
    }
  }
}

// The serial scan of a large space picks a cut from a sample of windows
// spread over it, then lists the rows under the cut. Layouts that send it
// down each of its routes: a sample like the rest (listed), a sample nearer
// than the rest so the cut leaves too few rows (counted), a sample farther
// so the list outgrows its room and the cut falls (lowered), and one
// distance everywhere so falling frees nothing (lowered, then counted).
TEST(SketchCandidates, SampledScanEveryRouteEqualsTheDefinition) {
  using namespace hamming_internal;
  const size_t n = 60000;
  ASSERT_TRUE(sampled_scan_applies(n, 2048, false));
  std::vector<bool> in_window(n, false);
  for (size_t w = 0; w < kSampleWindows; ++w) {
    for (size_t j = 0; j < kSampleWindowRows; ++j) in_window[sample_window_first(w, n) + j] = true;
  }
  std::vector<uint32_t> like(n), nearer(n), farther(n), flat(n, 9);
  for (size_t j = 0; j < n; ++j) {
    like[j] = static_cast<uint32_t>((n - j) * 7 % 61);
    nearer[j] = static_cast<uint32_t>(in_window[j] ? j % 30 : 30 + j % 31);
    farther[j] = in_window[j] ? 64 : static_cast<uint32_t>(j % 61);
  }
  struct Layout {
    const char* name;
    const std::vector<uint32_t>* dist;
    SampledScanRoutes at_2048;  // the routes a scan of budget 2048 takes (lowered: whether)
  };
  const Layout layouts[] = {{"sample like the rest", &like, {1, 0, 0}},
                            {"sample nearer", &nearer, {0, 0, 1}},
                            {"sample farther", &farther, {1, 1, 0}},
                            {"one distance", &flat, {0, 1, 1}}};
  const std::vector<uint64_t> zero = {0};
  for (const Layout& layout : layouts) {
    const Matrix m(*layout.dist);
    for (HammingKernel k : kKernels) {
      ForceKernel f(k);
      if (!f.ok) continue;
      for (uint64_t budget : {uint64_t{1}, uint64_t{100}, uint64_t{2048}, uint64_t{n / 8}}) {
        SCOPED_TRACE(std::string(layout.name) + " " + hamming_kernel_name(k) + " budget " + std::to_string(budget));
        std::vector<uint16_t> buf;
        const SampledScanRoutes before = sampled_scan_routes();
        EXPECT_EQ(run(scan_of(m, zero, budget, false), buf), reference(m, zero, budget));
        EXPECT_EQ(buf, std::vector<uint16_t>(layout.dist->begin(), layout.dist->end()));
        const SampledScanRoutes& after = sampled_scan_routes();
        EXPECT_EQ(after.listed + after.counted, before.listed + before.counted + 1);
        if (budget == 2048) {
          EXPECT_EQ(after.listed - before.listed, layout.at_2048.listed);
          EXPECT_EQ(after.lowered > before.lowered, layout.at_2048.lowered > 0);  // once or more
          EXPECT_EQ(after.counted - before.counted, layout.at_2048.counted);
        }
      }
    }
  }
}

// A distance past max_distance + 1 is a bug on every route of the sampled
// scan: in a window, in the rows listed after it, and in rows only counted.
TEST(SketchCandidates, SampledScanRefusesADistancePastTheMaximum) {
  using namespace hamming_internal;
  const size_t n = 60000;
  const size_t in_window = sample_window_first(5, n) + 7;
  const size_t between = sample_window_first(5, n) + kSampleWindowRows + 100;
  struct Case {
    const char* name;
    uint32_t everywhere;
    size_t far_row;
  };
  const Case cases[] = {{"in a window", 0, in_window}, {"between windows", 0, between}, {"one distance", 9, between}};
  const std::vector<uint64_t> zero = {0};
  for (const Case& c : cases) {
    std::vector<uint32_t> dist(n);
    for (size_t j = 0; j < n; ++j) dist[j] = c.everywhere != 0 ? c.everywhere : static_cast<uint32_t>(j % 40);
    dist[c.far_row] = 50;
    const Matrix m(dist);
    for (HammingKernel k : kKernels) {
      ForceKernel f(k);
      if (!f.ok) continue;
      SCOPED_TRACE(std::string(c.name) + " " + hamming_kernel_name(k));
      SketchScan s = scan_of(m, zero, 2048, false);
      s.max_distance = 40;
      std::vector<uint16_t> buf;
      auto r = sketch_candidates(s, buf);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is_bug());
    }
  }
}

TEST(SketchCandidates, RowFilter) {
  const std::vector<uint64_t> query(12, 0);
  const Matrix m(9000, 12, 3);
  // Every third row is refused.
  std::vector<bool> allowed(m.ids.size());
  for (size_t j = 0; j < allowed.size(); ++j) allowed[j] = j % 3 != 0;
  const SketchRowFilter filter{
      [](const void* ctx, uint32_t row) { return (*static_cast<const std::vector<bool>*>(ctx))[row]; }, &allowed};
  for (bool parallel : {false, true}) {
    for (uint64_t budget : {uint64_t{0}, uint64_t{50}, uint64_t{5999}, uint64_t{6000}, uint64_t{9000}}) {
      SCOPED_TRACE(std::to_string(budget) + (parallel ? " parallel" : " serial"));
      SketchScan s = scan_of(m, query, budget, parallel);
      std::vector<uint16_t> plain_buf, filtered_buf;
      const auto plain = run(s, plain_buf);
      s.filter = filter;
      const auto filtered = run(s, filtered_buf);
      EXPECT_EQ(plain, reference(m, query, budget));
      EXPECT_EQ(filtered, reference(m, query, budget, allowed));
      for (const SketchCandidate& c : filtered) EXPECT_TRUE(allowed[c.position]);
      for (size_t j = 0; j < allowed.size(); ++j) {
        if (allowed[j]) {
          ASSERT_EQ(filtered_buf[j], plain_buf[j]);
        } else {
          ASSERT_EQ(filtered_buf[j], 0xFFFF);
        }
      }
    }
  }
}

TEST(SketchCandidates, Refusals) {
  const Matrix m(5, 2, 9);
  const std::vector<uint64_t> query = {0, 0};
  const std::vector<uint64_t> wide = {0, 0, 0};
  std::vector<uint16_t> buf;
  struct Case {
    const char* name;
    SketchScan scan;
    ErrorKind kind;
    bool bug;
  };
  SketchScan too_many = scan_of(m, query, 3, false);
  too_many.max_rows = 4;
  SketchScan far = scan_of(m, query, 3, false);
  far.max_distance = 0xFFFE;
  SketchScan wide_query = scan_of(m, wide, 3, false);
  SketchScan short_matrix = scan_of(m, query, 3, false);
  short_matrix.matrix = short_matrix.matrix.first(9);
  // Distances up to 128 with a claimed maximum of 3.
  SketchScan lying_max = scan_of(m, query, 3, true);
  lying_max.max_distance = 3;
  const Case cases[] = {{"2^32 rows or more", too_many, ErrorKind::Unsupported, false},
                        {"max_distance", far, ErrorKind::Format, false},
                        {"query wider than rows", wide_query, ErrorKind::Other, true},
                        {"matrix shorter than rows", short_matrix, ErrorKind::Other, true},
                        {"distance past max_distance + 1", lying_max, ErrorKind::Other, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sketch_candidates(c.scan, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().is_bug(), c.bug);
    if (!c.bug) {
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
  // At the row limit it still runs.
  too_many.max_rows = 5;
  EXPECT_EQ(run(too_many, buf).size(), 3u);
}

TEST(HammingKernels, EveryKernelEqualsScalar) {
  std::mt19937_64 rng(11);
  for (size_t words = 1; words <= 40; ++words) {
    for (size_t pad : {size_t{3}, size_t{0}}) {
      // Rows wider than the query: only the query's words count. Packed rows
      // too, as a space stores them.
      const size_t stride = words + pad;
      const size_t rows = pad == 0 ? 203 : 37;
      std::vector<uint64_t> matrix(rows * stride), query(words);
      for (uint64_t& w : matrix) w = rng();
      for (uint64_t& w : query) w = rng();
      matrix[0 * stride] = query[0];                                          // distance 0 in its first word
      for (size_t w = 0; w < words; ++w) matrix[1 * stride + w] = ~query[w];  // every bit differs

      std::vector<uint16_t> scalar(rows);
      {
        ForceKernel f(HammingKernel::kScalar);
        hamming_rows(matrix.data(), stride, query.data(), words, rows, scalar.data());
      }
      EXPECT_EQ(scalar[1], 64 * words);
      for (HammingKernel k : kKernels) {
        ForceKernel f(k);
        if (!f.ok) continue;
        SCOPED_TRACE(std::string(hamming_kernel_name(k)) + " words " + std::to_string(words));
        std::vector<uint16_t> got(rows);
        hamming_rows(matrix.data(), stride, query.data(), words, rows, got.data());
        EXPECT_EQ(got, scalar);
        for (size_t j = 0; j < rows; ++j) {
          ASSERT_EQ(hamming_distance(matrix.data() + j * stride, query.data(), words), scalar[j]);
        }
      }
    }
  }
}

// The masks the selection lists its rows by: the AVX2 side equals the
// scalar twin, and both the definition, at every run length, at the cut
// and the limit and at both ends of the 16-bit range (the compares are
// unsigned).
TEST(HammingKernels, RunMasksFollowTheCutAndTheLimit) {
  using namespace hamming_internal;
  std::mt19937 rng(11);
  const std::pair<uint16_t, uint16_t> cuts[] = {{0, 385}, {120, 385}, {385, 385}, {0x7FFF, 0x8000}, {0xFFFE, 0xFFFE}};
  for (auto [cut, limit] : cuts) {
    const uint16_t edges[] = {0,
                              1,
                              static_cast<uint16_t>(cut - 1),
                              cut,
                              static_cast<uint16_t>(cut + 1),
                              limit,
                              static_cast<uint16_t>(limit + 1),
                              0x7FFF,
                              0x8000,
                              0xFFFE,
                              0xFFFF};
    for (size_t n : {0, 1, 31, 32, 33, 63, 64}) {
      std::vector<uint16_t> d(64);
      for (uint16_t& v : d) v = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : edges[rng() % std::size(edges)];
      RunMasks want;
      for (size_t i = 0; i < n; ++i) {
        if (d[i] <= cut) want.at_or_below |= uint64_t{1} << i;
        if (d[i] > limit) want.past |= uint64_t{1} << i;
      }
      const RunMasks scalar = run_masks_scalar(d.data(), n, cut, limit);
      EXPECT_EQ(scalar.at_or_below, want.at_or_below) << cut << " " << n;
      EXPECT_EQ(scalar.past, want.past) << cut << " " << n;
      if (!hamming_kernel_available(HammingKernel::kAvx2)) continue;
      const RunMasks avx2 = run_masks_avx2(d.data(), n, cut, limit);
      EXPECT_EQ(avx2.at_or_below, want.at_or_below) << cut << " " << n;
      EXPECT_EQ(avx2.past, want.past) << cut << " " << n;
    }
  }
}

// The listing of rows at or below a cut, every kernel against the
// definition: lengths around the vector kernels' 16-row steps, cuts and
// limits at both ends of the 16-bit range, row numbers offset by `first`,
// and a `past` already set left set.
TEST(HammingKernels, ListingFollowsTheCutAndTheLimit) {
  using namespace hamming_internal;
  using ListFn = size_t (*)(const uint16_t*, size_t, uint32_t, uint16_t, uint16_t, uint32_t*, bool*);
  const std::pair<HammingKernel, ListFn> kernels[] = {{HammingKernel::kScalar, list_at_or_below_scalar},
                                                      {HammingKernel::kAvx2, list_at_or_below_avx2},
                                                      {HammingKernel::kAvx512, list_at_or_below_avx512}};
  std::mt19937 rng(17);
  const std::pair<uint16_t, uint16_t> cuts[] = {{0, 385}, {120, 385}, {385, 385}, {0x7FFF, 0x8000}, {0xFFFE, 0xFFFE}};
  for (auto [cut, limit] : cuts) {
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 200, 4096}) {
      std::vector<uint16_t> d(n);
      for (uint16_t& v : d) {
        const uint16_t near[] = {0,      cut,   static_cast<uint16_t>(cut + 1), limit, static_cast<uint16_t>(limit + 1),
                                 0x8000, 0xFFFF};
        v = rng() % 2 == 0 ? static_cast<uint16_t>(rng() % 400) : near[rng() % std::size(near)];
      }
      for (uint32_t first : {0u, 123457u}) {
        std::vector<uint32_t> want;
        bool want_past = false;
        for (size_t i = 0; i < n; ++i) {
          if (d[i] <= cut) want.push_back(first + static_cast<uint32_t>(i));
          want_past = want_past || d[i] > limit;
        }
        for (auto [kernel, list] : kernels) {
          if (!hamming_kernel_available(kernel)) continue;
          SCOPED_TRACE(std::string(hamming_kernel_name(kernel)) + " cut " + std::to_string(cut) + " n " +
                       std::to_string(n));
          std::vector<uint32_t> out(n + kListSlack);
          bool past = false;
          out.resize(list(d.data(), n, first, cut, limit, out.data(), &past));
          EXPECT_EQ(out, want);
          EXPECT_EQ(past, want_past);
          bool already = true;
          list(d.data(), n, first, cut, limit, std::vector<uint32_t>(n + kListSlack).data(), &already);
          EXPECT_TRUE(already);
        }
      }
    }
  }
}

TEST(HammingKernels, DistanceOfWideSketchesIsNotClamped) {
  // 2048 words of differing bits: 131072, past what a row distance stores.
  const std::vector<uint64_t> a(2048, 0), b(2048, ~uint64_t{0});
  for (HammingKernel k : kKernels) {
    ForceKernel f(k);
    if (!f.ok) continue;
    EXPECT_EQ(hamming_distance(a.data(), b.data(), a.size()), 131072u) << hamming_kernel_name(k);
  }
}

}  // namespace
}  // namespace zorbet
