// ZstdEncoder, kept across calls, gives the bytes zstd_encode gives, whatever
// the inputs before it; zstd without memory is OutOfMemory.
#include <gtest/gtest.h>

#include <functional>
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

// Every allocation zstd makes in turn fails, from the context's own to the
// stream's buffers: each is OutOfMemory, never a refusal of the bytes, and
// the same call with memory back gives the right bytes, a kept encoder's
// context included.
TEST(ZstdOutOfMemory, EachAllocationThatFailsIsOutOfMemoryAndTheRetryWorks) {
  const Bytes input = test::text_like_payload(5, 3 << 20);
  const Bytes expected = zstd_encode(input, kPayloadZstdLevel).value();
  ZstdEncoder kept;
  // Built on a small input: the large one needs more of its context.
  ASSERT_TRUE(kept.encode(test::text_like_payload(6, 100), kPayloadZstdLevel).ok());

  struct Step {
    const char* name;
    std::function<Status()> run;
  };
  const Step steps[] = {
      {"zstd_encode",
       [&]() -> Status {
         ZORBET_ASSIGN_OR_RETURN(Bytes out, zstd_encode(input, kPayloadZstdLevel));
         EXPECT_EQ(out, expected);
         return ok_status();
       }},
      {"a fresh ZstdEncoder",
       [&]() -> Status {
         ZstdEncoder encoder;
         ZORBET_ASSIGN_OR_RETURN(ByteSpan out, encoder.encode(input, kPayloadZstdLevel));
         EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
         return ok_status();
       }},
      {"a kept ZstdEncoder",
       [&]() -> Status {
         ZORBET_ASSIGN_OR_RETURN(ByteSpan out, kept.encode(input, kPayloadZstdLevel));
         EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
         return ok_status();
       }},
      {"zstd_decode_exact",
       [&]() -> Status {
         ZORBET_ASSIGN_OR_RETURN(Bytes out, zstd_decode_exact(expected, input.size()));
         EXPECT_EQ(out, input);
         return ok_status();
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    uint64_t failed_at = 0;
    for (uint64_t nth = 0;; ++nth) {
      SCOPED_TRACE(nth);
      fail_zstd_allocations_from(nth);
      Status run = step.run();
      stop_failing_zstd_allocations();
      if (zstd_allocations_refused() == 0) {
        EXPECT_TRUE(run.ok()) << run.error().to_string();
        break;
      }
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().kind(), ErrorKind::OutOfMemory) << run.error().to_string();
      EXPECT_FALSE(run.error().is_bug());
      ++failed_at;
      const Status retried = step.run();
      EXPECT_TRUE(retried.ok()) << retried.error().to_string();
    }
    // The kept context's first allocation comes inside the stream; the rest
    // make a context first.
    EXPECT_GE(failed_at, 1u);
  }
}

}  // namespace
}  // namespace zorbet
