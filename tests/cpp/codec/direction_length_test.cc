// Codecs of directions code a vector at the length they were fitted for, and
// are fitted to their sample's directions: a vector of any length encodes to
// the record of its direction, a sample of mixed lengths fits the codec a
// unit one fits. Codecs that keep lengths are left as they were. Lengths
// here are powers of two, which scale a vector exactly.
#include "codec/direction_length.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

using Rows = std::vector<std::vector<float>>;

constexpr uint32_t kDim = 96;

Rows unit_rows(uint64_t seed, size_t n) {
  Rows rows = test::seeded_vectors(seed, n, kDim);
  for (std::vector<float>& r : rows) EXPECT_TRUE(scale_to_length(r, 1.0));
  return rows;
}

// Row i of `rows` times 2^exponents[i % size].
Rows scaled(Rows rows, const std::vector<int>& exponents) {
  for (size_t i = 0; i < rows.size(); ++i) {
    for (float& v : rows[i]) v = std::ldexp(v, exponents[i % exponents.size()]);
  }
  return rows;
}

struct Fitted {
  std::string name;
  std::shared_ptr<const VectorCodec> codec;
  std::vector<float> sigma;
};

// Both families fitted to `rows`, keeping lengths or not. The UPQ design is
// fitted to the sample's own radii, so the design depends on the fit too.
std::vector<Fitted> fit(const Rows& rows, bool renormalize) {
  const QamLloydMaxParams q = calibrate_qam_params(kDim, 5, 6, rows, renormalize).value();
  const UpqParams u = calibrate_upq_params(kDim, 512, 0, rows, renormalize).value();
  std::vector<Fitted> out;
  out.push_back({"qam", QamLloydMaxCodec::from_params(q).value(), q.sigma_per_pair});
  out.push_back({"upq", UpqCodec::from_params(u).value(), u.sigma_per_pair});
  return out;
}

TEST(DirectionLength, AVectorOfAnyLengthEncodesAsItsDirection) {
  const Rows sample = unit_rows(1, 300);
  for (const Fitted& f : fit(sample, true)) {
    SCOPED_TRACE(f.name);
    const std::optional<double> length = direction_length(*f.codec);
    ASSERT_TRUE(length.has_value());
    // Fitted to unit vectors: the mean squared length the scales describe.
    EXPECT_NEAR(*length, 1.0, 0.05);
    for (const std::vector<float>& v : unit_rows(2, 20)) {
      const Bytes unit = encode_direction(*f.codec, length, v).value();
      // 2^-70 and 2^70: squared lengths that vanish or overflow in single
      // precision.
      for (int e : {-70, -4, 3, 70}) {
        const std::vector<float> w = scaled({v}, {e})[0];
        EXPECT_EQ(encode_direction(*f.codec, length, w).value(), unit) << "2^" << e;
      }
    }
    // No length: the codec's own encoding of the zero vector.
    const std::vector<float> zero(kDim, 0.0f);
    EXPECT_EQ(encode_direction(*f.codec, length, zero).value(), f.codec->encode(zero).value());
  }
}

TEST(DirectionLength, CodecsThatKeepLengthsEncodeVectorsAsGiven) {
  for (const Fitted& f : fit(unit_rows(3, 300), false)) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(direction_length(*f.codec).has_value());
    const std::vector<float> v = scaled(unit_rows(4, 1), {3})[0];
    EXPECT_EQ(encode_direction(*f.codec, std::nullopt, v).value(), f.codec->encode(v).value());
    EXPECT_NE(f.codec->encode(v).value(), f.codec->encode(unit_rows(4, 1)[0]).value());
  }
}

TEST(DirectionLength, ASampleOfMixedLengthsFitsAsAUnitOne) {
  // Both above and below kPooledScaleRows rows.
  for (size_t n : {40u, 300u}) {
    SCOPED_TRACE(n);
    const Rows unit = unit_rows(5, n);
    const Rows mixed = scaled(unit, {-5, 0, 3, 6});
    const std::vector<Fitted> by_unit = fit(unit, true), by_mixed = fit(mixed, true);
    const std::vector<Fitted> kept_unit = fit(unit, false), kept_mixed = fit(mixed, false);
    for (size_t c = 0; c < by_unit.size(); ++c) {
      SCOPED_TRACE(by_unit[c].name);
      EXPECT_EQ(by_mixed[c].sigma, by_unit[c].sigma);
      EXPECT_EQ(*direction_length(*by_mixed[c].codec), *direction_length(*by_unit[c].codec));
      // A codec that keeps lengths is fitted to them.
      EXPECT_NE(kept_mixed[c].sigma, kept_unit[c].sigma);
    }
  }
}

}  // namespace
}  // namespace zorbet
