// The debug events of vector search: the three brute-force phase timings
// (ZORBET_BF_TIMING) and the first-stage summary of the QAM sketch path
// (ZORBET_RERANK_TIMING). Both switches are on when the variable is present
// with a valid UTF-8 value, the empty one included. The brute-force switch is
// looked up afresh at each event, the rerank switch once per query.
//
// Events go through the logging facade (base/log.h) with the target
// "zorbet::file::vector_search" at debug level; unless a sink wants that
// target's debug events nothing is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorbet {

inline constexpr std::string_view kVectorSearchLogTarget = "zorbet::file::vector_search";

bool bf_timing_enabled();
bool rerank_timing_enabled();

// A duration in the largest unit it reaches (s, ms, µs, ns) with as many
// decimals as it needs: "1.5ms", "12µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// Emits `message` when ZORBET_BF_TIMING is on and a sink listens.
void bf_timing_event(const std::string& message);
// The brute-force events: "[bf] candidates_collect={} n={}", "[bf]
// par_score={}", "[bf] topk={}".
void bf_timing_collect(std::chrono::nanoseconds d, size_t candidates);
void bf_timing_score(std::chrono::nanoseconds d);
void bf_timing_topk(std::chrono::nanoseconds d);

// "[rerank_int] cands={} build={}µs sort={}µs score={}µs topk={}µs
// resolve={}µs", microseconds rounded to whole numbers.
void rerank_timing_event(size_t candidates, std::chrono::nanoseconds build, std::chrono::nanoseconds sort,
                         std::chrono::nanoseconds score, std::chrono::nanoseconds topk,
                         std::chrono::nanoseconds resolve);

// Time since construction or the last restart.
class SearchClock {
 public:
  SearchClock() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  }
  // The elapsed time, then restarts.
  std::chrono::nanoseconds lap() {
    const auto now = std::chrono::steady_clock::now();
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    start_ = now;
    return d;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorbet
