// "ZBUP" parameters: every read failure in reading order, validation rule by
// rule, and the encode/decode round trip.
#include "format/upq_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "format/codec_params.h"
#include "support/truncation_sweep.h"

namespace zorbet {
namespace {

// Passes every rule the validation test checks: num_pairs is dimension/2, block_size 4 is a power
// of two dividing 4, and cells 16 is a power of two in [8, 65536]. The two radii rise strictly,
// phases 4 and 8 are powers of two in [4, 16] summing to 12 ≤ 16, there is one sigma per pair, and
// the calibration id is non-zero.
UpqParams valid_params() {
  UpqParams p;
  p.dimension = 4;
  p.num_pairs = 2;
  p.block_size = 4;
  p.seed = 77;
  p.cells = 16;
  p.design_source = 1;
  p.renormalize_at_decode = true;
  p.ring_radii = {0.5f, 1.5f};
  p.ring_phases = {4, 8};
  p.sigma_per_pair = {1.0f, 2.0f};
  // One non-zero byte is enough to pass the non-zero calibration_id rule.
  p.calibration_id[31] = 1;
  return p;
}

// Fails the test unless s is a Format error carrying exactly this message. ASSERT_FALSE returns
// only from this helper, so the caller's loop carries on with the next case.
void expect_format(const Status& s, const std::string& message) {
  ASSERT_FALSE(s.ok()) << message;
  EXPECT_EQ(s.error().kind(), ErrorKind::Format);
  EXPECT_EQ(s.error().message(), message);
}

// Same checks for a decode result, which carries UpqParams instead of a bare status.
void expect_format(const Result<UpqParams>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), message);
}

TEST(UpqParamsDecode, EveryTruncationNamesTheReadThatFailed) {
  const Bytes body = valid_params().encode().value();
  // 90 bytes: 70 fixed (the 34-byte header, a 4-byte sigma_count and the 32-byte calibration id),
  // 6 per ring (a 4-byte radius and a 2-byte phase) and 4 per sigma. This matches the read table
  // below.
  ASSERT_EQ(body.size(), 70u + 6 * 2 + 4 * 2);
  // Any length under 34 is refused by its length as one header read, and an empty body gets the
  // same form of message.
  expect_format(UpqParams::decode(ByteSpan(body.data(), 33)), "UpqParams: truncated header (33 < 34 bytes)");
  expect_format(UpqParams::decode(ByteSpan(body.data(), 0)), "UpqParams: truncated header (0 < 34 bytes)");
  // Radii, phases, sigma_count, sigmas, calibration id.
  test::expect_every_truncation_names_its_read(body, 34, {{34, 8}, {42, 4}, {46, 4}, {50, 8}, {58, 32}},
                                               &UpqParams::decode, [](const test::BodyRead& r, size_t len) {
                                                 // have is the byte count present from the failing
                                                 // read's offset on, and the ternary stops the
                                                 // unsigned subtraction from wrapping. For example, a
                                                 // 45-byte body fails the 4-byte phases read at 42
                                                 // with have 3.
                                                 const size_t have = len > r.at ? len - r.at : 0;
                                                 return "UpqParams: truncated body (need " + std::to_string(r.size) +
                                                        " bytes at offset " + std::to_string(r.at) + ", have " +
                                                        std::to_string(have) + ")";
                                               });
}

// Each case damages a fresh valid body. Where two fields are damaged, the message shows which one
// decode checks first.
TEST(UpqParamsDecode, RefusalsInReadingOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "UpqParams: bad magic (expected ZBUP)"},
      {"version", [](Bytes& b) { b[4] = 2; }, "UpqParams: unsupported version 2 (expected 1)"},
      {"design source", [](Bytes& b) { b[32] = 2; }, "UpqParams: invalid design_source byte 2 (expected 0 or 1)"},
      {"design before renormalize",
       [](Bytes& b) {
         // Both flag bytes are invalid, and design_source at 32 is the one reported, so it is read
         // before renormalize_at_decode at 33.
         b[32] = 5;
         b[33] = 5;
       },
       "UpqParams: invalid design_source byte 5 (expected 0 or 1)"},
      {"renormalize", [](Bytes& b) { b[33] = 3; }, "UpqParams: invalid renormalize_at_decode byte 3"},
      // 65535 rings in a header-only body: refused by length, nothing
      // reserved for them.
      {"rings beyond the body",
       [](Bytes& b) {
         // Bytes 30–31 hold num_rings (body[30] is 2 for two rings). 65535 rings need 65535 × 4 =
         // 262140 radius bytes, and after cutting the body to the 34-byte header none are present.
         b[30] = 0xFF;
         b[31] = 0xFF;
         b.resize(34);
       },
       "UpqParams: truncated body (need 262140 bytes at offset 34, have 0)"},
      {"sigma_count", [](Bytes& b) { b[46] = 3; }, "UpqParams: sigma_count 3 != num_pairs 2"},
      // A count that would wrap 32-bit arithmetic is still a plain
      // truncation.
      {"huge sigma count",
       [](Bytes& b) {
         // sigma_count at 46 becomes 0xFFFFFFFF and bytes 10–13 get the same fill, which keeps the
         // sigma_count check from refusing first. The sigma read then needs 4294967295 × 4 =
         // 17179869180 bytes at offset 50, with 90 − 50 = 40 present.
         for (size_t i = 0; i < 4; ++i) b[10 + i] = b[46 + i] = 0xFF;
       },
       "UpqParams: truncated body (need 17179869180 bytes at offset 50, have 40)"},
      {"trailing", [](Bytes& b) { b.push_back(1); }, "UpqParams: 1 trailing bytes after params"},
      {"validated last", [](Bytes& b) { b[26] = 9; }, "UpqParams: cells 9 must be a power of two in [8, 65536]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoded anew for each case so no damage carries over to the next.
    Bytes body = valid_params().encode().value();
    c.damage(body);
    expect_format(UpqParams::decode(body), c.message);
  }
}

// An empty message marks a change that stays valid and must round-trip. Any other message must be
// what validate reports, and encode must fail with that same error.
TEST(UpqParamsValidate, RuleByRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(UpqParams&)> change;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"dimension 0", [](UpqParams& p) { p.dimension = 0; }, "UpqParams: dimension 0 must be positive and even"},
      {"odd dimension", [](UpqParams& p) { p.dimension = 5; }, "UpqParams: dimension 5 must be positive and even"},
      {"num_pairs", [](UpqParams& p) { p.num_pairs = 3; }, "UpqParams: num_pairs 3 != dimension/2 (2)"},
      {"block 0", [](UpqParams& p) { p.block_size = 0; },
       "UpqParams: block_size 0 must be a power of two dividing dimension 4"},
      {"block 3", [](UpqParams& p) { p.block_size = 3; },
       "UpqParams: block_size 3 must be a power of two dividing dimension 4"},
      {"block 8", [](UpqParams& p) { p.block_size = 8; },
       "UpqParams: block_size 8 must be a power of two dividing dimension 4"},
      {"cells 4", [](UpqParams& p) { p.cells = 4; }, "UpqParams: cells 4 must be a power of two in [8, 65536]"},
      {"cells 24", [](UpqParams& p) { p.cells = 24; }, "UpqParams: cells 24 must be a power of two in [8, 65536]"},
      {"cells 131072", [](UpqParams& p) { p.cells = 131072; },
       "UpqParams: cells 131072 must be a power of two in [8, 65536]"},
      {"one ring",
       [](UpqParams& p) {
         // One ring is under the minimum of two. The phases stay as long as the radii so only the
         // count rule fires.
         p.ring_radii = {1.0f};
         p.ring_phases = {4};
       },
       "UpqParams: num_rings 1 out of range (2..=65535)"},
      {"65536 rings",
       [](UpqParams& p) {
         // 65536 is one past the 65535 the two num_rings bytes can hold. Both vectors grow
         // together so their lengths still agree.
         p.ring_radii.assign(65536, 1.0f);
         p.ring_phases.assign(65536, 4);
       },
       "UpqParams: num_rings 65536 out of range (2..=65535)"},
      {"phases len",
       [](UpqParams& p) {
         // The ring count comes from the radii, so the phases list is the one reported as
         // mismatched.
         p.ring_phases = {4, 4, 4};
       },
       "UpqParams: ring_phases len 3 != ring_radii len 2"},
      {"radius NaN", [nan](UpqParams& p) { p.ring_radii[0] = nan; },
       "UpqParams: ring_radii[0] = NaN must be finite and positive"},
      {"radius inf", [](UpqParams& p) { p.ring_radii[1] = std::numeric_limits<float>::infinity(); },
       "UpqParams: ring_radii[1] = inf must be finite and positive"},
      {"radius 0", [](UpqParams& p) { p.ring_radii[0] = 0.0f; },
       "UpqParams: ring_radii[0] = 0 must be finite and positive"},
      {"radii equal",
       [](UpqParams& p) {
         p.ring_radii = {1.0f, 1.0f};
       },
       "UpqParams: ring_radii must be strictly ascending (radii[1] = 1 <= 1)"},
      {"radii descending",
       [](UpqParams& p) {
         p.ring_radii = {2.5f, 0.5f};
       },
       "UpqParams: ring_radii must be strictly ascending (radii[1] = 0.5 <= 2.5)"},
      {"phase 3", [](UpqParams& p) { p.ring_phases[0] = 3; },
       "UpqParams: ring_phases[0] = 3 must be a power of two in [4, cells]"},
      {"phase 2", [](UpqParams& p) { p.ring_phases[1] = 2; },
       "UpqParams: ring_phases[1] = 2 must be a power of two in [4, cells]"},
      {"phase above cells", [](UpqParams& p) { p.ring_phases[1] = 32; },
       "UpqParams: ring_phases[1] = 32 must be a power of two in [4, cells]"},
      {"phase sum",
       [](UpqParams& p) {
         // 8 and 16 each pass the per-phase rule for cells 16, but their sum of 24 does not.
         p.ring_phases = {8, 16};
       },
       "UpqParams: sum of ring_phases 24 exceeds cells 16"},
      {"phase sum equal to cells",
       [](UpqParams& p) {
         // 8 + 8 = 16 equals cells, which the sum rule still accepts.
         p.ring_phases = {8, 8};
       },
       ""},
      {"sigma len", [](UpqParams& p) { p.sigma_per_pair = {1.0f}; }, "UpqParams: sigma_per_pair len 1 != num_pairs 2"},
      {"sigma negative", [](UpqParams& p) { p.sigma_per_pair[1] = -2.0f; },
       "UpqParams: sigma_per_pair[1] = -2 must be finite and positive"},
      {"sigma NaN", [nan](UpqParams& p) { p.sigma_per_pair[0] = nan; },
       "UpqParams: sigma_per_pair[0] = NaN must be finite and positive"},
      {"zero calibration id", [](UpqParams& p) { p.calibration_id = Digest32{}; },
       "UpqParams: calibration_id must be non-zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpqParams p = valid_params();
    c.change(p);
    const Result<Bytes> encoded = p.encode();
    if (c.message.empty()) {
      ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
      EXPECT_EQ(UpqParams::decode(*encoded).value(), p);
      continue;
    }
    expect_format(p.validate(), c.message);
    // encode refuses with the very error validate returns.
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error(), p.validate().error());
  }
}

// design_source 0 and renormalize_at_decode false are the flag values valid_params does not use.
// Re-encoding the decoded value must reproduce the bytes exactly, and the CodecParams wrapper must
// decode from and encode to the same bytes as the bare params.
TEST(UpqParams, RoundTripKeepsEveryField) {
  UpqParams p = valid_params();
  p.design_source = 0;
  p.renormalize_at_decode = false;
  const Bytes body = p.encode().value();
  EXPECT_EQ(body[30], 2);  // num_rings from the radii
  EXPECT_EQ(body[32], 0);
  EXPECT_EQ(body[33], 0);
  const UpqParams back = UpqParams::decode(body).value();
  EXPECT_EQ(back, p);
  EXPECT_EQ(back.encode().value(), body);
  const CodecParams wrapped(p);
  EXPECT_EQ(wrapped.family(), CodecFamily::Upq);
  EXPECT_EQ(wrapped.dimension(), 4u);
  EXPECT_EQ(CodecParams::decode(CodecFamily::Upq, body).value(), wrapped);
  EXPECT_EQ(wrapped.encode().value(), body);
}

}  // namespace
}  // namespace zorbet
