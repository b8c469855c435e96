// "ZBQL" parameters: every read failure in reading order, validation rule by
// rule, and the encode/decode round trip.
#include "format/qam_lloyd_max_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "format/codec_params.h"
#include "support/truncation_sweep.h"

namespace zorbet {
namespace {

QamLloydMaxParams valid_params(uint32_t pairs) {
  QamLloydMaxParams p;
  p.dimension = 2 * pairs;
  p.num_pairs = pairs;
  p.block_size = 2;
  p.seed = 0x0123456789ABCDEFull;
  p.amp_bits = 5;
  p.phase_bits = 6;
  p.renormalize_at_decode = true;
  for (uint32_t i = 0; i < pairs; ++i) p.sigma_per_pair.push_back(0.25f + 0.5f * static_cast<float>(i));
  // The calibration bytes 1, 8, 15 and so on all differ, so a shifted or swapped byte shows up
  // after a round trip.
  for (size_t i = 0; i < 32; ++i) p.calibration_id[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

// An encoded body is 66 fixed bytes plus 4 per sigma: 82 bytes for 4 pairs and 1602 for 384.
Bytes valid_body(uint32_t pairs) { return valid_params(pairs).encode().value(); }

// Checks both the Format kind and the exact message, so a refusal raised by a different check
// fails the test.
void expect_format(const Result<QamLloydMaxParams>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), message);
}

TEST(QamLloydMaxParamsDecode, EveryTruncationNamesTheReadThatFailed) {
  // (offset, size) of each read in order, for 4 pairs.
  std::vector<test::BodyRead> reads = {{0, 4},  {4, 2},  {6, 4},  {10, 4}, {14, 4}, {18, 8},
                                       {26, 1}, {27, 1}, {28, 1}, {29, 1}, {30, 4}};
  // Read offsets for 4 pairs: magic at 0, version at 4, three u32 fields from 6 to 17 with
  // block_size at 14, seed at 18, four single bytes from 26 to 29, sigma_count at 30, one 4-byte
  // sigma each from 34, then the 32-byte calibration id at 34 + 16 = 50.
  for (size_t i = 0; i < 4; ++i) reads.push_back({34 + 4 * i, 4});
  reads.push_back({50, 32});
  const Bytes body = valid_body(4);
  ASSERT_EQ(body.size(), 82u);
  // Each expected truncation message carries the size and the starting offset of the read that
  // failed.
  test::expect_every_truncation_names_its_read(body, 0, reads, &QamLloydMaxParams::decode,
                                               [](const test::BodyRead& r, size_t) {
                                                 return "QamLloydMaxParams: truncated, need " + std::to_string(r.size) +
                                                        " bytes at offset " + std::to_string(r.at);
                                               });
}

TEST(QamLloydMaxParamsDecode, RefusalsInReadingOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  // Byte 28 is renormalize_at_decode, 29 is the reserved byte, and 30 is the low byte of
  // sigma_count, so writing 3 there makes the count 3. Block size 3 is read as a plain u32 at
  // offset 14, so every read succeeds and only the validation that decode runs afterwards refuses
  // it.
  const Case cases[] = {
      {"fourth magic byte", [](Bytes& b) { b[3] = 'N'; },
       "QamLloydMaxParams magic mismatch: expected ZBQL, got [90, 66, 81, 78]"},
      {"version 2", [](Bytes& b) { b[4] = 2; }, "QamLloydMaxParams version mismatch: expected 1, got 2"},
      {"renormalize 2", [](Bytes& b) { b[28] = 2; }, "QamLloydMaxParams renormalize_at_decode must be 0 or 1, got 2"},
      {"reserved", [](Bytes& b) { b[29] = 9; }, "QamLloydMaxParams reserved byte must be 0, got 9"},
      // The body ends right after sigma_count: the count is refused before
      // any sigma is read.
      {"sigma_count 3",
       [](Bytes& b) {
         b[30] = 3;
         b.resize(34);
       },
       "QamLloydMaxParams sigma_count (3) must equal num_pairs (4)"},
      {"one trailing byte", [](Bytes& b) { b.push_back(0); }, "QamLloydMaxParams: 1 trailing bytes"},
      {"validated last", [](Bytes& b) { b[14] = 3; }, "QamLloydMaxParams block_size (3) must be a power of two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy of the valid body.
    Bytes body = valid_body(4);
    c.damage(body);
    expect_format(QamLloydMaxParams::decode(body), c.message);
  }
}

TEST(QamLloydMaxParamsDecode, BodyOf384Pairs) {
  const Bytes body = valid_body(384);
  ASSERT_EQ(body.size(), 1602u);
  ASSERT_TRUE(QamLloydMaxParams::decode(body).ok());
  Bytes longer = body;
  longer.push_back(7);
  expect_format(QamLloydMaxParams::decode(longer), "QamLloydMaxParams: 1 trailing bytes");
  // Dropping the last byte leaves only 31 of the 32 calibration bytes at 34 + 1536 = 1570, so that
  // read is the one named.
  expect_format(QamLloydMaxParams::decode(ByteSpan(body.data(), body.size() - 1)),
                "QamLloydMaxParams: truncated, need 32 bytes at offset 1570");
}

TEST(QamLloydMaxParamsValidate, RuleByRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(QamLloydMaxParams&)> change;
    std::string message;  // empty: valid
  };
  // When amp and phase are both 0 the error names amp, because amp is checked first. Sigmas are
  // checked index by index, and the first failing index is reported. NaN and infinity are reported
  // as not finite, zero and -0 (printed with its sign) as not positive, and a subnormal sigma
  // passes. The bit-width bounds 1 and 8 both pass.
  const Case cases[] = {
      {"dimension 0",
       [](QamLloydMaxParams& p) {
         p.dimension = 0;
         p.num_pairs = 0;
       },
       "QamLloydMaxParams dimension must be > 0"},
      {"odd dimension", [](QamLloydMaxParams& p) { p.dimension = 7; },
       "QamLloydMaxParams dimension (7) must be even (paired into complex)"},
      {"num_pairs", [](QamLloydMaxParams& p) { p.num_pairs = 5; },
       "QamLloydMaxParams num_pairs (5) must equal dimension/2 (4)"},
      {"block 0", [](QamLloydMaxParams& p) { p.block_size = 0; }, "QamLloydMaxParams block_size must be > 0"},
      {"block 3", [](QamLloydMaxParams& p) { p.block_size = 3; },
       "QamLloydMaxParams block_size (3) must be a power of two"},
      {"block 16", [](QamLloydMaxParams& p) { p.block_size = 16; },
       "QamLloydMaxParams block_size (16) must divide dimension (8)"},
      {"amp 0 before phase 0",
       [](QamLloydMaxParams& p) {
         p.amp_bits = 0;
         p.phase_bits = 0;
       },
       "QamLloydMaxParams amp_bits (0) must be in [1, 8]"},
      {"amp 9", [](QamLloydMaxParams& p) { p.amp_bits = 9; }, "QamLloydMaxParams amp_bits (9) must be in [1, 8]"},
      {"phase 0", [](QamLloydMaxParams& p) { p.phase_bits = 0; }, "QamLloydMaxParams phase_bits (0) must be in [1, 8]"},
      {"phase 9", [](QamLloydMaxParams& p) { p.phase_bits = 9; }, "QamLloydMaxParams phase_bits (9) must be in [1, 8]"},
      {"bits 1 and 8",
       [](QamLloydMaxParams& p) {
         p.amp_bits = 1;
         p.phase_bits = 8;
       },
       ""},
      {"sigma length", [](QamLloydMaxParams& p) { p.sigma_per_pair.pop_back(); },
       "QamLloydMaxParams sigma_per_pair length (3) must equal num_pairs (4)"},
      {"sigma NaN", [nan](QamLloydMaxParams& p) { p.sigma_per_pair[1] = nan; },
       "QamLloydMaxParams sigma_per_pair[1] is not finite"},
      {"sigma inf", [inf](QamLloydMaxParams& p) { p.sigma_per_pair[3] = inf; },
       "QamLloydMaxParams sigma_per_pair[3] is not finite"},
      {"sigma zero", [](QamLloydMaxParams& p) { p.sigma_per_pair[2] = 0.0f; },
       "QamLloydMaxParams sigma_per_pair[2] = 0 must be positive"},
      {"sigma -0", [](QamLloydMaxParams& p) { p.sigma_per_pair[2] = -0.0f; },
       "QamLloydMaxParams sigma_per_pair[2] = -0 must be positive"},
      {"first bad sigma wins",
       [nan](QamLloydMaxParams& p) {
         p.sigma_per_pair[0] = -0.1f;
         p.sigma_per_pair[1] = nan;
       },
       "QamLloydMaxParams sigma_per_pair[0] = -0.1 must be positive"},
      {"subnormal sigma", [](QamLloydMaxParams& p) { p.sigma_per_pair[0] = std::numeric_limits<float>::denorm_min(); },
       ""},
      {"zero calibration id", [](QamLloydMaxParams& p) { p.calibration_id = Digest32{}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QamLloydMaxParams p = valid_params(4);
    // Block size 4 still divides dimension 8, so the base stays valid while block 16 fails only on
    // divisibility.
    p.block_size = 4;
    c.change(p);
    const Status v = p.validate();
    const Result<Bytes> encoded = p.encode();
    if (c.message.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().to_string();
      ASSERT_TRUE(encoded.ok());
      // Valid cases must also come back unchanged through encode and decode.
      EXPECT_EQ(QamLloydMaxParams::decode(*encoded).value(), p);
      continue;
    }
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), ErrorKind::Format);
    EXPECT_EQ(v.error().message(), c.message);
    // Encoding refuses with the validation error unchanged.
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error(), v.error());
  }
}

TEST(QamLloydMaxParams, RoundTripKeepsEveryField) {
  QamLloydMaxParams p = valid_params(6);
  p.renormalize_at_decode = false;
  // A subnormal sigma and a false renormalize flag check that the exact float bits and the 0 flag
  // byte survive the round trip.
  p.sigma_per_pair[5] = std::numeric_limits<float>::denorm_min();
  const Bytes body = p.encode().value();
  // 6 pairs give 66 + 24 = 90 bytes, and byte 28 holds the renormalize flag.
  ASSERT_EQ(body.size(), 66u + 4 * 6);
  EXPECT_EQ(body[28], 0);
  const QamLloydMaxParams back = QamLloydMaxParams::decode(body).value();
  EXPECT_EQ(back, p);
  // Re-encoding the decoded value reproduces the same bytes.
  EXPECT_EQ(back.encode().value(), body);

  const CodecParams wrapped(p);
  EXPECT_EQ(wrapped.family(), CodecFamily::QamLloydMax);
  // The wrapper reports the wrapped dimension, 2 * 6 = 12.
  EXPECT_EQ(wrapped.dimension(), 12u);
  EXPECT_EQ(CodecParams::decode(CodecFamily::QamLloydMax, body).value(), wrapped);
}

TEST(CodecParamsDecode, RemovedFamilyRefusedBeforeTheBody) {
  // An empty body, a valid ZBQL body and a bare ZBUP magic all get the same Unsupported error, so
  // the family is refused before its body is read.
  for (const Bytes& body : {Bytes{}, valid_body(2), Bytes{'Z', 'B', 'U', 'P'}}) {
    const auto r = CodecParams::decode(CodecFamily::Int4PcaZero, body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(r.error().message(),
              "CodecParams::decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs with a current "
              "codec");
  }
  // Each family reads its own magic only.
  const auto wrong = CodecParams::decode(CodecFamily::Upq, valid_body(2));
  // A ZBQL body given to the Upq family fails that family's own magic check.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "UpqParams: bad magic (expected ZBUP)");
}

}  // namespace
}  // namespace zorbet
