// Brute force over Dot and L2 spaces (QAM 5 + 6 and UPQ records that keep
// their lengths) under every kernel level of the UPQ batch distance and the
// QAM sliding dot, the scalar twins among them: the hits must be those of a
// reference that scores each record on its own (FirstStageScorer::distance)
// and, under Accurate, re-scores the 3k nearest with f32_distance of the
// query and the decoded record, bit for bit. Stores of 1 to 47 rows (runs
// shorter than the kernels' sixteen and eight lanes), dimensions whose
// pairs do not fill the kernels' groups of eight, zero vectors of both
// signs and rows and queries of huge and tiny norms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "codec/kernel_choice.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"
#include "codec/upq/upq_batch_distance.h"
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

}  // namespace
}  // namespace zorbet
