/*
 * Pins CreateContractV1's encoding and rules. The default contract encodes to a fixed 32-byte
 * image with a fixed digest, and encode_into appends the same bytes. validate reports the first
 * broken rule in a set order, and every field feeds the digest. Random contracts round-trip
 * through decode, which reads exactly their encoded length, and malformed or truncated input is
 * refused with Serde errors.
 */
#include "file/store/create_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace zorbet {
namespace {

using test::from_hex;

// The listed 16 bytes followed by zero padding to 32 bytes; the digest test pins the digest of
// exactly these 32 bytes.
Bytes default_contract_bytes() {
  Bytes b = from_hex("01 01 FB 00 10 1F FC 40 0D 03 00 FC 20 A1 07 00");
  b.resize(32, 0);
  return b;
}

// Reports the decoder's position even when decoding fails; the round-trip test uses it to show
// decode consumes the whole encoding and nothing more.
Result<CreateContractV1> decode_bytes(ByteSpan bytes, size_t* consumed = nullptr) {
  rc::Decoder d(bytes);
  auto r = CreateContractV1::decode(d);
  if (consumed) *consumed = d.pos();
  return r;
}

TEST(CreateContractTest, DefaultEncodesToGoldenBytesAndDigest) {
  const CreateContractV1 c;
  EXPECT_EQ(c.encode(), default_contract_bytes());
  // Digest computed independently with b3sum over the 32 golden bytes.
  const Bytes want = from_hex("55db7d0abb7ca66a6611a8848d8172d722de357bf3e9d1161dda78b824f556f4");
  const Digest32 d = c.digest();
  EXPECT_EQ(Bytes(d.begin(), d.end()), want);
}

TEST(CreateContractTest, EncodeIntoAppendsTheSameBytes) {
  // The two leading bytes must survive in front of the appended image, so encode_into appends and
  // never overwrites.
  Bytes out = {0xAA, 0xBB};
  CreateContractV1{}.encode_into(out);
  Bytes want = {0xAA, 0xBB};
  const Bytes golden = default_contract_bytes();
  want.insert(want.end(), golden.begin(), golden.end());
  EXPECT_EQ(out, want);
}

struct ContractCase {
  const char* name;
  std::function<void(CreateContractV1&)> mutate;
  const char* message;  // nullptr: must validate
};

TEST(CreateContractTest, ValidateRulesInOrder) {
  // Bounds are tested at both edges: max_dim 1 and 65535 pass while 0 and 65536 fail, and
  // auto_promote_non_f8 1024 passes while 1023 fails. auto_promote_f8 199999 fails against the
  // default non-f8 value of 200000, named in the message, and an equal value passes. The 0xAB
  // message shows the hex printed in upper case.
  const std::vector<ContractCase> cases = {
      {"default", [](auto&) {}, nullptr},
      {"schema 0", [](auto& c) { c.schema_version = 0; }, "CreateContractV1: unsupported schema_version 0"},
      {"schema 2", [](auto& c) { c.schema_version = 2; }, "CreateContractV1: unsupported schema_version 2"},
      {"schema before max_dim",
       [](auto& c) {
         c.schema_version = 7;
         c.max_dim = 0;
       },
       "CreateContractV1: unsupported schema_version 7"},
      {"max_dim 0", [](auto& c) { c.max_dim = 0; }, "CreateContractV1: max_dim 0 out of range (1..=65_535)"},
      {"max_dim 65536", [](auto& c) { c.max_dim = 65536; },
       "CreateContractV1: max_dim 65536 out of range (1..=65_535)"},
      {"max_dim 1", [](auto& c) { c.max_dim = 1; }, nullptr},
      {"max_dim 65535", [](auto& c) { c.max_dim = 65535; }, nullptr},
      {"max_dim before dtypes",
       [](auto& c) {
         c.max_dim = 0;
         c.allowed_dtypes = 0;
       },
       "CreateContractV1: max_dim 0 out of range (1..=65_535)"},
      {"dtypes 0x20", [](auto& c) { c.allowed_dtypes = 0x20; },
       "CreateContractV1: allowed_dtypes 0x20 contains unknown bits"},
      {"dtypes 0xAB upper-case hex", [](auto& c) { c.allowed_dtypes = 0xAB; },
       "CreateContractV1: allowed_dtypes 0xAB contains unknown bits"},
      {"dtypes 0", [](auto& c) { c.allowed_dtypes = 0; }, "CreateContractV1: allowed_dtypes is empty"},
      {"dtypes 0x01", [](auto& c) { c.allowed_dtypes = 0x01; }, nullptr},
      {"non_f8 1023", [](auto& c) { c.auto_promote_non_f8 = 1023; },
       "CreateContractV1: auto_promote_non_f8 (1023) must be \xE2\x89\xA5 1024"},
      {"non_f8 1024", [](auto& c) { c.auto_promote_non_f8 = 1024; }, nullptr},
      {"non_f8 before f8",
       [](auto& c) {
         c.auto_promote_non_f8 = 5;
         c.auto_promote_f8 = 1;
       },
       "CreateContractV1: auto_promote_non_f8 (5) must be \xE2\x89\xA5 1024"},
      {"f8 below non_f8", [](auto& c) { c.auto_promote_f8 = 199999; },
       "CreateContractV1: auto_promote_f8 (199999) must be \xE2\x89\xA5 auto_promote_non_f8 (200000)"},
      {"f8 equal non_f8", [](auto& c) { c.auto_promote_f8 = c.auto_promote_non_f8; }, nullptr},
      {"text disabled, tail set",
       [](auto& c) {
         c.text_mode = false;
         // The reserved tail is not checked by validate, even with text_mode off and every byte
         // set.
         c.reserved_tail.fill(0xFF);
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CreateContractV1 c;
    tc.mutate(c);
    const Status s = c.validate();
    if (tc.message == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    } else {
      ASSERT_FALSE(s.ok());
      // Every validation refusal is of kind Format, whichever rule failed.
      EXPECT_EQ(s.error().kind(), ErrorKind::Format);
      EXPECT_EQ(s.error().message(), tc.message);
    }
  }
}

TEST(CreateContractTest, EveryFieldChangesTheDigest) {
  const std::vector<std::pair<const char*, std::function<void(CreateContractV1&)>>> mutations = {
      {"schema_version", [](auto& c) { c.schema_version = 2; }},
      {"text_mode", [](auto& c) { c.text_mode = false; }},
      {"max_dim", [](auto& c) { c.max_dim = 4097; }},
      {"allowed_dtypes", [](auto& c) { c.allowed_dtypes = 0x1E; }},
      {"auto_promote_non_f8", [](auto& c) { c.auto_promote_non_f8 = 200001; }},
      {"auto_promote_f8", [](auto& c) { c.auto_promote_f8 = 500001; }},
      {"reserved_tail first", [](auto& c) { c.reserved_tail[0] = 1; }},
      {"reserved_tail last", [](auto& c) { c.reserved_tail[15] = 0x80; }},
  };
  const Digest32 base = CreateContractV1{}.digest();
  for (const auto& [name, mutate] : mutations) {
    SCOPED_TRACE(name);
    CreateContractV1 c;
    mutate(c);
    EXPECT_NE(c.digest(), base);
  }
}

TEST(CreateContractTest, DecodeRoundTripsRandomContracts) {
  // A fixed seed makes each run draw the same 500 contracts.
  std::mt19937_64 rng(0x5eed'c0de);
  auto wide = [&](int bits) {
    // Hit every varint width, not just small values.
    const int shift = static_cast<int>(rng() % static_cast<uint64_t>(bits));
    // Shifting right by 63 - shift keeps shift + 1 random bits, so widths from 1 bit up to 'bits'
    // all occur: with bits 16, shift 0 gives 0 or 1, while shift 15 reaches 16-bit values.
    const uint64_t v = rng() >> (63 - shift);
    return bits == 64 ? v : v & ((uint64_t{1} << bits) - 1);
  };
  for (int i = 0; i < 500; ++i) {
    CreateContractV1 c;
    c.schema_version = static_cast<uint16_t>(wide(16));
    c.text_mode = rng() & 1;
    c.max_dim = static_cast<uint32_t>(wide(32));
    c.allowed_dtypes = static_cast<uint8_t>(rng());
    c.auto_promote_non_f8 = wide(64);
    c.auto_promote_f8 = wide(64);
    for (auto& b : c.reserved_tail) b = static_cast<uint8_t>(rng());
    const Bytes bytes = c.encode();
    size_t consumed = 0;
    auto r = decode_bytes(bytes, &consumed);
    // Decode must accept every random contract, including ones validate would refuse, so decode
    // does not apply validate's rules.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c);
    EXPECT_EQ(consumed, bytes.size());
  }
}

TEST(CreateContractTest, DecodeRefusals) {
  {
    SCOPED_TRACE("text_mode byte 2");
    Bytes b = default_contract_bytes();
    // Byte 1 is the text_mode byte, per this case's trace; any value other than 0 or 1 is refused.
    b[1] = 2;
    auto r = decode_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
    EXPECT_EQ(r.error().message(), "invalid value 2 for bool: expected 0 or 1");
  }
  {
    SCOPED_TRACE("schema_version with a 32-bit marker");
    Bytes b = default_contract_bytes();
    b.erase(b.begin());
    // The schema_version varint is replaced with the 32-bit marker 252 and four bytes, which this
    // 16-bit field refuses.
    const Bytes wide = {252, 1, 0, 0, 0};
    b.insert(b.begin(), wide.begin(), wide.end());
    auto r = decode_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  }
  {
    SCOPED_TRACE("max_dim with a 64-bit marker");
    Bytes b = default_contract_bytes();
    // Marker 253 at max_dim's position, per the trace, asks for a 64-bit value, which this 32-bit
    // field refuses.
    b[2] = 253;
    auto r = decode_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  }
  const Bytes full = default_contract_bytes();
  // Every prefix shorter than the full 32 bytes, the empty one included, must fail with Serde
  // rather than decode.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE("truncated to " + std::to_string(n));
    auto r = decode_bytes(ByteSpan(full).first(n));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  }
}

}  // namespace
}  // namespace zorbet
