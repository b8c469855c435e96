// The debug events of vector search: durations in their largest unit, and
// the brute-force events only while ZORBET_BF_TIMING holds a UTF-8 value.
#include "retrieval/vector/vector_search_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"

namespace zorbet {
namespace {

using std::chrono::nanoseconds;

// Each case traces the choice of unit: 999ns stays in ns, 1000 becomes 1µs, 1500 keeps its
// fraction as 1.5µs, and 1000001 keeps all six digits as 1.000001ms. Trailing zeros drop, so
// 12340000 gives 12.34ms and 2000000000 gives 2s.
TEST(VectorSearchTiming, DurationsTakeTheirLargestUnit) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000001, "1.000001ms"},
      {12340000, "12.34ms"},
      {2000000000, "2s"},
      {2500000001, "2.500000001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(VectorSearchTiming, BruteForceEventsFollowTheSwitchAtEachPoint) {
  log::CaptureSink sink;
  ::unsetenv("ZORBET_BF_TIMING");
  // With the switch unset this collect logs nothing; the expected list holds the collect event
  // only once, from the call after setenv.
  bf_timing_collect(nanoseconds(1500), 7);
  ::setenv("ZORBET_BF_TIMING", "", 1);
  bf_timing_collect(nanoseconds(1500), 7);
  bf_timing_score(nanoseconds(2000000));
  ::setenv("ZORBET_BF_TIMING", "\xff", 1);  // not UTF-8: off
  bf_timing_topk(nanoseconds(3));
  ::setenv("ZORBET_BF_TIMING", "1", 1);
  bf_timing_topk(nanoseconds(3));
  ::unsetenv("ZORBET_BF_TIMING");
  // This is called with the switch unset, yet its event is expected, and it prints every duration
  // in whole microseconds: 1400ns gives 1µs, 1600ns gives 2µs and 2000000ns gives 2000µs.
  rerank_timing_event(12, nanoseconds(1400), nanoseconds(1600), nanoseconds(0), nanoseconds(2000000), nanoseconds(0));

  const std::vector<log::Event> events = sink.events();
  std::vector<std::string> messages;
  for (const log::Event& e : events) {
    EXPECT_EQ(e.target, "zorbet::file::vector_search");
    EXPECT_EQ(e.level, log::Level::Debug);
    messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "[bf] candidates_collect=1.5\u00b5s n=7",
                "[bf] par_score=2ms",
                "[bf] topk=3ns",
                "[rerank_int] cands=12 build=1\u00b5s sort=2\u00b5s score=0\u00b5s topk=2000\u00b5s resolve=0\u00b5s",
            }));
}

}  // namespace
}  // namespace zorbet
