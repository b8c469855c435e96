#include "codec/upq/upq_geometry.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zorbet {
namespace {

TEST(UpqGeometry, RecordLength) {
  struct Case {
    size_t pairs;
    size_t len;
  };
  // t = ceil(11 pairs / 8) code bytes plus 4 spare, rounded up to 16.
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{8, 16}, Case{9, 32}, Case{384, 544}, Case{768, 1072}}) {
    EXPECT_EQ(upq_record_len(c.pairs), c.len) << c.pairs << " pairs";
  }
}

// Every code comes back, whatever its neighbours hold and wherever its field
// straddles a byte boundary; nothing is written past the codes.
TEST(UpqGeometry, PackingRoundTripsEveryCode) {
  std::mt19937_64 rng(5);
  for (const size_t pairs : {1u, 2u, 3u, 7u, 8u, 9u, 50u, 384u}) {
    SCOPED_TRACE(pairs);
    std::vector<uint32_t> codes(pairs);
    for (auto& c : codes) c = static_cast<uint32_t>(rng() % kUpqMaxCells);
    codes[0] = kUpqMaxCells - 1;  // all ones beside whatever follows
    std::vector<uint8_t> record(upq_record_len(pairs), 0);
    for (size_t i = 0; i < pairs; ++i) upq_store_code(record.data(), i, codes[i]);
    for (size_t i = 0; i < pairs; ++i) ASSERT_EQ(upq_load_code(record.data(), i), codes[i]) << "pair " << i;
    const size_t used = (kUpqCodeBits * pairs + 7) / 8;
    for (size_t b = used; b < record.size(); ++b) EXPECT_EQ(record[b], 0) << "byte " << b;
    // Rewriting one field leaves its neighbours as they were.
    if (pairs >= 3) {
      std::vector<uint8_t> other(record.size(), 0);
      for (size_t i = 0; i < pairs; ++i) upq_store_code(other.data(), i, i == 1 ? 0x555 : codes[i]);
      EXPECT_EQ(upq_load_code(other.data(), 0), codes[0]);
      EXPECT_EQ(upq_load_code(other.data(), 1), 0x555u);
      EXPECT_EQ(upq_load_code(other.data(), 2), codes[2]);
    }
  }
}

TEST(UpqGeometry, PhaseTables) {
  const std::vector<float> radii = {1.0f, 2.0f};
  const std::vector<uint32_t> phases = {4, 8};
  const std::vector<uint32_t> bases = {0, 4};
  const UpqCellTables t = upq_ring_phase_tables(radii, phases, bases, 16);
  ASSERT_EQ(t.points.size(), 32u);
  ASSERT_EQ(t.sign_bits.size(), 16u);
  // Ring 0: angles 0, pi/2, pi, 3pi/2 at radius 1.
  EXPECT_EQ(t.points[0], 1.0f);
  EXPECT_EQ(t.points[1], 0.0f);
  EXPECT_EQ(t.sign_bits[0], 3);
  EXPECT_NEAR(t.points[4], -1.0f, 1e-6f);
  EXPECT_NEAR(t.points[5], 0.0f, 1e-6f);
  // Ring 1, cell 1 of 8 (code 5): 45 degrees at radius 2.
  EXPECT_NEAR(t.points[10], 1.41421356f, 1e-6f);
  EXPECT_NEAR(t.points[11], 1.41421356f, 1e-6f);
  EXPECT_EQ(t.sign_bits[5], 3);
  // Code 7 (ring 1, cell 3, 135 degrees): x negative, y positive.
  EXPECT_EQ(t.sign_bits[7], 2);
  // Codes past the last ring stay (0, 0) with no sign bits.
  for (size_t code = 12; code < 16; ++code) {
    EXPECT_EQ(t.points[2 * code], 0.0f);
    EXPECT_EQ(t.points[2 * code + 1], 0.0f);
    EXPECT_EQ(t.sign_bits[code], 0);
  }
}

TEST(UpqGeometry, RingWeight) {
  EXPECT_DOUBLE_EQ(upq_ring_weight(4), (6.283185307179586 / 4) * (6.283185307179586 / 4) / 12);
  EXPECT_EQ(upq_ring_weight(0), INFINITY);
}

}  // namespace
}  // namespace zorbet
