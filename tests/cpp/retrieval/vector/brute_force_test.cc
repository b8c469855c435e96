// Brute force over Dot and L2 spaces (QAM 5 + 6 and UPQ records that keep
// their lengths) under every kernel level of the UPQ batch distance and the
// QAM sliding dot, the scalar twins among them: the hits must be those of a
// reference that scores each record on its own (FirstStageScorer::distance)
// and, under Accurate, re-scores the 3k nearest with f32_distance of the
// query and the decoded record, bit for bit. Stores of 1 to 47 rows (runs
// shorter than the kernels' sixteen and eight lanes), dimensions whose
// pairs do not fill the kernels' groups of eight, zero vectors of both
// signs and rows and queries of huge and tiny norms. Then UPQ stores large
// enough for the int8 rows to rule records out before the exact scoring.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/kernel_choice.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/upq/upq_batch_distance.h"
#include "codec/upq/upq_int8.h"
#include "retrieval/vector/vector_distance.h"
#include "retrieval/vector/vector_ranking.h"
#include "retrieval/vector/vector_scoring.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::SearchStore;
using test::spread_length_vectors;

// The rows of one store: spread lengths, then +0 and -0 vectors and rows
// scaled far up and far down.
std::vector<std::vector<float>> rows_of(uint32_t dim, size_t count) {
  std::vector<std::vector<float>> rows = spread_length_vectors(dim * 7 + count, count, dim);
  const std::vector<float> extra_scales = {0.0f, -0.0f, 1e15f, 1e-15f};
  for (size_t i = 0; i < extra_scales.size() && i + 1 < rows.size(); ++i) {
    for (float& v : rows[i + 1]) v *= extra_scales[i];
  }
  return rows;
}

// The hits the search must give, from each record scored alone.
std::vector<VectorHit> reference_hits(const VectorCodec& codec, Metric metric, const std::vector<float>& query,
                                      const std::vector<Bytes>& records, const std::vector<uint64_t>& ids, size_t k,
                                      Rerank rerank) {
  const FirstStageScorer scorer = FirstStageScorer::prepare(codec, query, metric).value();
  std::vector<ScoredCandidate> scored(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    scored[i].vector_id = ids[i];
    scored[i].distance = scorer.distance(records[i], 0.0f);
    scored[i].position = static_cast<uint32_t>(i);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return nearer(a, b); });
  const size_t wanted = std::max<size_t>(k, 1);
  scored.resize(std::min(scored.size(), first_stage_keep(wanted, rerank)));
  std::vector<VectorHit> hits;
  for (const ScoredCandidate& c : scored) {
    float d = c.distance;
    if (rerank == Rerank::Accurate) d = f32_distance(query, codec.decode_lossy(records[c.position]).value(), metric);
    hits.push_back(VectorHit{c.vector_id, 0, 0, d});
  }
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) { return nearer(a, b); });
  if (hits.size() > wanted) hits.resize(wanted);
  return hits;
}

std::string describe(const std::vector<VectorHit>& hits) {
  std::string s;
  for (const VectorHit& h : hits) {
    s += " " + std::to_string(h.vector_id) + ":" + std::to_string(std::bit_cast<uint32_t>(h.distance));
  }
  return s;
}

TEST(BruteForce, EveryKernelLevelGivesTheHitsOfRecordsScoredAlone) {
  struct Case {
    uint32_t dim;
    size_t rows;
  };
  // dim 6: three pairs, no whole group of eight; 100: two pairs past the
  // last group; 64: the last group ends short of the record's end.
  for (const Case& c : {Case{6, 17}, Case{100, 47}, Case{64, 1}, Case{64, 16}, Case{100, 33}}) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " rows " + std::to_string(c.rows));
    const std::vector<std::vector<float>> rows = rows_of(c.dim, c.rows);
    const std::vector<std::vector<float>> sample = spread_length_vectors(c.dim + 1, 64, c.dim);
    SearchStore s(c.dim);
    const uint32_t collection = s.collection("a");
    const uint32_t qam = s.qam_codec(sample, false), upq = s.upq_codec(sample, false);
    struct Space {
      uint32_t id;
      uint32_t codec;
      Metric metric;
    };
    const std::vector<Space> spaces = {{s.space("qam_dot", qam, Metric::Dot), qam, Metric::Dot},
                                       {s.space("qam_l2", qam, Metric::L2), qam, Metric::L2},
                                       {s.space("upq_dot", upq, Metric::Dot), upq, Metric::Dot},
                                       {s.space("upq_l2", upq, Metric::L2), upq, Metric::L2}};
    std::map<uint32_t, std::vector<uint64_t>> ids;
    for (const Space& space : spaces) {
      for (const auto& row : rows) ids[space.id].push_back(s.put(space.id, collection, row));
    }
    s.commit();

    std::vector<std::vector<float>> queries = spread_length_vectors(c.dim + 2, 3, c.dim);
    for (float& v : queries[1]) v *= 1e-20f;
    for (float& v : queries[2]) v *= 1e15f;
    queries.push_back(std::vector<float>(c.dim, -0.0f));
    for (const Space& space : spaces) {
      const VectorCodec& codec = *s.engine().caches.codec_cache.at(space.codec);
      std::vector<Bytes> records;
      for (const auto& row : rows) records.push_back(codec.encode(row).value());
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        for (Rerank rerank : {Rerank::Fast, Rerank::Accurate}) {
          for (size_t k : {size_t{1}, size_t{5}, size_t{100}}) {
            const std::vector<VectorHit> want =
                reference_hits(codec, space.metric, queries[qi], records, ids[space.id], k, rerank);
            for (SimdKernel level : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
              ScopedKernelForce upq_level(upq_batch_distance_kernel_switch(), level);
              ScopedKernelForce qam_level(qam::sliding_dot_kernel_switch(), level);
              if (!upq_level.ok() || !qam_level.ok()) continue;
              const std::vector<VectorHit> got = s.search(space.id, queries[qi], k, rerank).value();
              EXPECT_EQ(describe(got), describe(want))
                  << simd_kernel_name(level) << " space " << space.id << " query " << qi << " k " << k
                  << (rerank == Rerank::Accurate ? " accurate" : " fast");
            }
          }
        }
      }
    }
  }
}

UpqInt8Kernel int8_kernel_of(SimdKernel level) {
  switch (level) {
    case SimdKernel::kAvx512: return UpqInt8Kernel::kAvx512;
    case SimdKernel::kAvx2: return UpqInt8Kernel::kAvx2;
    case SimdKernel::kScalar: break;
  }
  return UpqInt8Kernel::kScalar;
}

// Forces one level of the int8 dot for the scope; ok() is false when the
// CPU lacks it.
class ScopedInt8Force {
 public:
  explicit ScopedInt8Force(UpqInt8Kernel k) : ok_(upq_int8_force_kernel_for_testing(k)) {}
  ~ScopedInt8Force() { upq_int8_unforce_kernel_for_testing(); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The int8 rows rule records out before the exact scoring: whatever they
// drop, the hits must be those of every record scored, bit for bit. Rows
// that tie (copies, and the query's own row), zero rows of both signs, rows
// of huge and tiny lengths (some whose exact L2 sums near the float range),
// a collection filter and k up to past the row count; the near queries
// must have most rows ruled out, else the bounds test nothing.
TEST(BruteForce, RowsRuledOutByTheirBoundsLeaveTheHitsOfEveryRecordScored) {
  constexpr uint32_t kDim = 96;
  constexpr size_t kRows = 600;
  std::vector<std::vector<float>> rows = spread_length_vectors(91, kRows, kDim);
  for (size_t i = 0; i < 10; ++i) rows[20 + i] = rows[i];
  const std::vector<float> extra_scales = {0.0f, -0.0f, 1e15f, 1e-15f, 1e-30f, 1.5e18f, 3e19f};
  for (size_t i = 0; i < extra_scales.size(); ++i) {
    for (float& v : rows[40 + i]) v *= extra_scales[i];
  }
  const std::vector<std::vector<float>> sample = spread_length_vectors(92, 256, kDim);
  SearchStore s(kDim);
  const uint32_t a = s.collection("a"), b = s.collection("b");
  const uint32_t codec_id = s.upq_codec(sample, false);
  const VectorCodec& codec = *s.engine().caches.codec_cache.at(codec_id);
  struct Space {
    uint32_t id;
    Metric metric;
  };
  const std::vector<Space> spaces = {{s.space("dot", codec_id, Metric::Dot), Metric::Dot},
                                     {s.space("l2", codec_id, Metric::L2), Metric::L2}};
  std::map<uint32_t, std::vector<uint64_t>> ids;
  for (const Space& space : spaces) {
    for (size_t i = 0; i < rows.size(); ++i) ids[space.id].push_back(s.put(space.id, i % 3 == 0 ? b : a, rows[i]));
  }
  s.commit();
  std::vector<Bytes> records;
  for (const auto& row : rows) records.push_back(codec.encode(row).value());

  struct Query {
    const char* name;
    std::vector<float> values;
    bool near;  // most rows must be ruled out for it
  };
  std::vector<Query> queries;
  {
    std::vector<float> near = rows[3];
    const std::vector<float> noise = spread_length_vectors(93, 1, kDim)[0];
    for (size_t j = 0; j < kDim; ++j) near[j] = 2.0f * near[j] + 0.2f * noise[j];
    queries.push_back({"near row 3", near, true});
    queries.push_back({"row 5, tied with its copy", rows[5], true});
    std::vector<float> far = spread_length_vectors(94, 1, kDim)[0];
    queries.push_back({"unrelated", far, false});
    for (float& v : far) v *= 1e-20f;
    queries.push_back({"tiny", far, false});
    for (float& v : far) v *= 1e35f;
    queries.push_back({"huge", far, false});
    queries.push_back({"-0", std::vector<float>(kDim, -0.0f), false});
  }

  for (const Space& space : spaces) {
    for (const Query& q : queries) {
      for (const bool filtered : {false, true}) {
        std::vector<Bytes> allowed_records;
        std::vector<uint64_t> allowed_ids;
        for (size_t i = 0; i < rows.size(); ++i) {
          if (filtered && i % 3 == 0) continue;
          allowed_records.push_back(records[i]);
          allowed_ids.push_back(ids[space.id][i]);
        }
        for (const Rerank rerank : {Rerank::Fast, Rerank::Accurate}) {
          for (const size_t k : {size_t{1}, size_t{5}, size_t{50}, kRows + 10}) {
            const std::string where = std::string(space.metric == Metric::Dot ? "dot" : "l2") + ", " + q.name +
                                      (filtered ? ", filtered" : "") +
                                      (rerank == Rerank::Accurate ? ", accurate" : ", fast") + ", k " +
                                      std::to_string(k);
            const std::vector<VectorHit> want =
                reference_hits(codec, space.metric, q.values, allowed_records, allowed_ids, k, rerank);
            for (const SimdKernel level : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
              ScopedKernelForce exact_level(upq_batch_distance_kernel_switch(), level);
              ScopedInt8Force int8_level(int8_kernel_of(level));
              if (!exact_level.ok() || !int8_level.ok()) continue;
              VectorQuery query;
              query.embedding_space_id = space.id;
              query.query = q.values;
              query.k = k;
              query.rerank = rerank;
              if (filtered) query.collections = std::set<uint32_t>{a};
              VectorSearchTrace trace;
              VectorSearchOptions options;
              options.trace = &trace;
              const std::vector<VectorHit> got = s.search(query, options).value();
              EXPECT_EQ(describe(got), describe(want)) << where << ", " << simd_kernel_name(level);
              if (q.near && k <= 5) {
                EXPECT_GT(trace.ruled_out, allowed_ids.size() / 2) << where;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorbet
