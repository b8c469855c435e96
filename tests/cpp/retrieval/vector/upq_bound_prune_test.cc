// The bounds that let a UPQ brute force rule records out: for every row of a
// store, queries laid along the row's own int8 error (the sign of each
// value's error, which the query's int8 form holds exactly) push the exact
// distance to within a few tenths of the margin from the bound on one side
// or the other; it must still lie inside, at every kernel level of the
// exact distance.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "codec/kernel_choice.h"
#include "codec/upq/upq_batch_distance.h"
#include "codec/upq/upq_geometry.h"
#include "codec/upq/upq_int8.h"
#include "file/engine/vector_search_slot.h"
#include "retrieval/vector/upq_bound_prune.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::SearchStore;
using test::spread_length_vectors;

const SpaceVectors& space_state(SearchStore& s, uint32_t space) NO_THREAD_SAFETY_ANALYSIS {
  return *s.engine().vector_search.state().space(space);
}

TEST(UpqDistanceBounds, HoldTheExactDistanceOfQueriesAlongARowsError) {
  constexpr uint32_t kDim = 96;
  std::vector<std::vector<float>> rows = spread_length_vectors(31, 40, kDim);
  for (float& v : rows[1]) v *= 1e-30f;
  for (float& v : rows[2]) v *= 1e12f;
  SearchStore s(kDim);
  const uint32_t collection = s.collection("a");
  const uint32_t codec_id = s.upq_codec(spread_length_vectors(32, 256, kDim), false);
  const UpqCodec& codec = *codec_as<UpqCodec>(*s.engine().caches.codec_cache.at(codec_id));
  const uint32_t space = s.space("dot", codec_id, Metric::Dot);
  for (const auto& row : rows) s.put(space, collection, row);
  s.commit();
  ASSERT_TRUE(ensure_vector_index_loaded(s.engine()).ok());
  const SpaceVectors& v = space_state(s, space);
  ASSERT_EQ(v.size(), rows.size());
  const UpqRowTables t = codec.row_tables();

  for (uint32_t p = 0; p < v.size(); ++p) {
    // The row's error x - c r, value by value, in the rotated basis.
    const double c = static_cast<double>(v.upq_norms[p]) * v.upq_scales[p];
    std::vector<float> along(kDim);
    for (size_t i = 0; i < t.num_pairs; ++i) {
      const uint32_t code = upq_load_code(v.records[p], i);
      for (size_t h = 0; h < 2; ++h) {
        const float x = t.sigma[i] * t.points[2 * size_t{code} + h];
        along[2 * i + h] = x - c * v.upq_row(p)[2 * i + h] >= 0 ? 1.0f : -1.0f;
      }
    }
    for (const float sign : {1.0f, -1.0f}) {
      std::vector<float> q = along;
      for (float& value : q) value *= sign;
      const UpqPreparedQuery query(q, std::sqrt(static_cast<float>(kDim)));
      for (const Metric metric : {Metric::Dot, Metric::L2}) {
        UpqDistanceBounds bounds;
        ASSERT_TRUE(bounds.prepare(query, metric, kDim));
        const int32_t dot8 = upq_int8_dot(bounds.query_row().data(), v.upq_row(p).data(), kDim);
        double lo = 0, hi = 0;
        bounds.bounds(dot8, v.upq_norms[p], v.upq_row_errors[p], v.upq_scales[p], lo, hi);
        ASSERT_TRUE(std::isfinite(lo) && std::isfinite(hi)) << p;
        for (const SimdKernel level : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
          ScopedKernelForce force(upq_batch_distance_kernel_switch(), level);
          if (!force.ok()) continue;
          const ByteSpan record = v.record(p);
          float exact = 0;
          upq_prepared_distances(codec, query, metric, std::span<const ByteSpan>(&record, 1), &exact);
          const std::string where = "row " + std::to_string(p) + (sign > 0 ? " +" : " -") +
                                    (metric == Metric::Dot ? " dot " : " l2 ") + simd_kernel_name(level);
          EXPECT_LE(lo, exact) << where;
          EXPECT_GE(hi, exact) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorbet
