// The batched UPQ distance gives, record by record, the bits of the codec's
// own prepared distance, under each kernel level, for every metric; a short
// record or a code past the cells gives +inf in its place only.
#include "codec/upq/upq_batch_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_geometry.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

TEST(UpqBatchDistance, EachRecordGetsTheCodecsOwnDistance) {
  struct Case {
    uint32_t dim, cells;
  };
  // 64: the last group of eight codes ends 5 bytes short of the record's
  // end; 100: two pairs past the last group of eight.
  for (const Case& c : {Case{64, 512}, Case{96, 256}, Case{100, 1024}, Case{384, 2048}}) {
    SCOPED_TRACE(c.dim);
    const auto rows = test::seeded_vectors(c.dim, 300, c.dim);
    const auto codec = UpqCodec::from_params(calibrate_upq_params(c.dim, c.cells, 1, rows, false).value()).value();
    std::vector<Bytes> records;
    for (const auto& r : rows) records.push_back(codec->encode(r).value());
    // A code past the cells (only possible below 2048 cells), a short
    // record, and an empty one.
    if (c.cells < 2048) upq_store_code(records[9].data(), 3, 2047);
    records[20].pop_back();
    records[31].clear();
    records[40].push_back(0xFF);  // a longer record counts its first record_len bytes
    std::vector<ByteSpan> spans(records.begin(), records.end());
    const auto query = codec->prepare_query_rotated(test::seeded_vectors(c.dim + 1, 1, c.dim)[0]).value();
    for (Metric metric : {Metric::Cosine, Metric::Dot, Metric::L2}) {
      std::vector<float> want(spans.size());
      for (size_t j = 0; j < spans.size(); ++j) {
        const Result<float> d = codec->asymmetric_distance_prepared(query, spans[j], metric);
        want[j] = d.ok() ? *d : INFINITY;
      }
      EXPECT_TRUE(std::isinf(want[20]) && std::isinf(want[31]));
      for (SimdKernel kind : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
        ScopedKernelForce force(upq_batch_distance_kernel_switch(), kind);
        if (!force.ok()) continue;
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 300}) {
          std::vector<float> got(n, -1.0f);
          upq_prepared_distances(*codec, query, metric, std::span<const ByteSpan>(spans.data(), n), got.data());
          for (size_t j = 0; j < n; ++j) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[j]), std::bit_cast<uint32_t>(want[j]))
                << simd_kernel_name(kind) << " n " << n << " record " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorbet
