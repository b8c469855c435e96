// A codec that keeps lengths measures, while it encodes, the length its
// record reads back at: the same record as encode, and the length
// decode_lossy gives. Within the lengths it was fitted to that is about the
// length put; far past them, much less. Codecs of directions have no such
// encoder.
#include "codec/kept_length.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "codec/direction_length.h"
#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

using Rows = std::vector<std::vector<float>>;

constexpr uint32_t kDim = 96;

Rows rows_of_length(uint64_t seed, size_t n, double length) {
  Rows rows = test::seeded_vectors(seed, n, kDim);
  for (std::vector<float>& r : rows) EXPECT_TRUE(scale_to_length(r, length));
  return rows;
}

double length_of(const std::vector<float>& v) { return std::sqrt(static_cast<double>(squared_length_f32(v))); }

struct Fitted {
  std::string name;
  std::shared_ptr<const VectorCodec> codec;
};

// Both families fitted to unit vectors.
std::vector<Fitted> fit(bool renormalize) {
  const Rows sample = rows_of_length(1, 300, 1.0);
  const QamLloydMaxParams q = calibrate_qam_params(kDim, 5, 6, sample, renormalize).value();
  const UpqParams u = calibrate_upq_params(kDim, 2048, 0, sample, renormalize).value();
  return {{"qam", QamLloydMaxCodec::from_params(q).value()}, {"upq", UpqCodec::from_params(u).value()}};
}

struct LengthCase {
  double length;
  // Bounds on the mean read-back ratio of unit directions put at `length`.
  double least_mean, most_mean;
};

class KeptLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(KeptLength, TheRatioIsTheDecodedLengthOverTheLengthPut) {
  const LengthCase c = GetParam();
  for (const Fitted& f : fit(false)) {
    SCOPED_TRACE(f.name);
    const std::optional<LengthKeepingEncoder> encoder = LengthKeepingEncoder::of(*f.codec);
    ASSERT_TRUE(encoder.has_value());
    double sum = 0.0;
    const Rows rows = rows_of_length(2, 50, c.length);
    for (const std::vector<float>& v : rows) {
      float ratio = 0.0f;
      const Bytes record = encoder->encode(v, ratio).value();
      EXPECT_EQ(record, f.codec->encode(v).value());
      const double decoded = length_of(f.codec->decode_lossy(record).value());
      EXPECT_NEAR(ratio, decoded / length_of(v), 1e-4);
      sum += ratio;
    }
    const double mean = sum / static_cast<double>(rows.size());
    EXPECT_GE(mean, c.least_mean);
    EXPECT_LE(mean, c.most_mean);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeptLength,
                         ::testing::Values(LengthCase{1.0, 0.97, 1.03}, LengthCase{1.5, 0.95, 1.03},
                                           LengthCase{8.0, 0.0, 0.6}));

TEST(KeptLengthEncoder, NoneForCodecsOfDirections) {
  for (const Fitted& f : fit(true)) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(LengthKeepingEncoder::of(*f.codec).has_value());
  }
}

TEST(KeptLengthEncoder, AVectorWithNoLengthKeepsRatioOne) {
  for (const Fitted& f : fit(false)) {
    SCOPED_TRACE(f.name);
    float ratio = 0.0f;
    const std::vector<float> zero(kDim, 0.0f);
    EXPECT_EQ(LengthKeepingEncoder::of(*f.codec)->encode(zero, ratio).value(), f.codec->encode(zero).value());
    EXPECT_EQ(ratio, 1.0f);
  }
}

}  // namespace
}  // namespace zorbet
