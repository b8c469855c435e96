// The calibration id: BLAKE3 over the dimension, the sample count and every
// value's bits, in sample order.
#include "codec/calibration_id.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.h"

namespace zorbet {
namespace {

TEST(CalibrationId, HashesDimensionCountAndValueBits) {
  const std::vector<std::vector<float>> samples = {{1.0f, -2.0f}, {0.5f, 0.0f}};
  Bytes expected;
  put_le64(expected, 2);
  put_le64(expected, 2);
  for (const uint32_t bits : {0x3F800000u, 0xC0000000u, 0x3F000000u, 0x00000000u}) put_le32(expected, bits);
  EXPECT_EQ(calibration_id_digest(2, samples), blake3(expected));

  // The empty sample still names its dimension.
  Bytes empty;
  put_le64(empty, 768);
  put_le64(empty, 0);
  EXPECT_EQ(calibration_id_digest(768, {}), blake3(empty));
}

TEST(CalibrationId, OrderSignAndDimensionCount) {
  const std::vector<std::vector<float>> base = {{1.0f, 0.0f}, {3.0f, 4.0f}};
  const Digest32 id = calibration_id_digest(2, base);
  const std::vector<std::vector<float>> swapped = {{3.0f, 4.0f}, {1.0f, 0.0f}};
  const std::vector<std::vector<float>> negative_zero = {{1.0f, -0.0f}, {3.0f, 4.0f}};
  EXPECT_NE(calibration_id_digest(2, swapped), id);
  EXPECT_NE(calibration_id_digest(2, negative_zero), id);
  EXPECT_NE(calibration_id_digest(4, base), id);
  EXPECT_EQ(calibration_id_digest(2, base), id);

  // Longer than the internal buffer: the same as hashing the bytes at once.
  std::vector<std::vector<float>> many(40, std::vector<float>(100));
  Bytes all;
  put_le64(all, 100);
  put_le64(all, 40);
  for (size_t r = 0; r < many.size(); ++r) {
    for (size_t c = 0; c < 100; ++c) {
      many[r][c] = static_cast<float>(r * 100 + c) * 0.25f;
      uint32_t bits;
      std::memcpy(&bits, &many[r][c], 4);
      put_le32(all, bits);
    }
  }
  EXPECT_EQ(calibration_id_digest(100, many), blake3(all));
}

}  // namespace
}  // namespace zorbet
