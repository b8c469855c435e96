// ZstdEncoder, kept across calls, gives the bytes zstd_encode gives, whatever
// the inputs before it.
#include <gtest/gtest.h>

#include <vector>

#include "file/store/segment_zstd.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

TEST(ZstdEncoder, SameStreamsAsAFreshEncodeAcrossCalls) {
  ZstdEncoder encoder;
  // Growing, shrinking, empty and incompressible inputs, at two levels.
  std::vector<Bytes> inputs = {test::text_like_payload(1, 5000), test::text_like_payload(2, 300000), Bytes{},
                               test::text_like_payload(3, 17)};
  Bytes noise(70000);
  uint64_t x = 88172645463325252ull;
  for (uint8_t& b : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  inputs.push_back(noise);
  inputs.push_back(test::text_like_payload(4, 1000));
  for (int level : {kPayloadZstdLevel, 19}) {
    for (const Bytes& input : inputs) {
      SCOPED_TRACE(input.size());
      auto fresh = zstd_encode(input, level);
      auto kept = encoder.encode(input, level);
      ASSERT_TRUE(fresh.ok() && kept.ok());
      EXPECT_EQ(Bytes(kept->begin(), kept->end()), *fresh);
      auto back = zstd_decode_exact(*kept, input.size());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, input);
    }
  }
  // A moved encoder keeps working.
  ZstdEncoder moved = std::move(encoder);
  auto again = moved.encode(inputs[0], kPayloadZstdLevel);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(again->begin(), again->end()), *zstd_encode(inputs[0], kPayloadZstdLevel));
}

}  // namespace
}  // namespace zorbet
