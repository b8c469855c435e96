// IngestProfile: the ingest phase counters of one engine, kept when
// ZORBET_INGEST_PROFILE was present at open or create (IoState::profiling).
// Staging adds the elapsed nanoseconds of its phases and its call counts;
// nothing in the engine reads them back, they are there for a profiler or
// a debugger to look at.
//
// Owned by the engine (FileEngine::ingest_profile). Every counter is an
// atomic that is only ever added to, with relaxed ordering, so it may be
// bumped under the engine's read or write lock alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zorbet {

struct IngestCounter {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> nanos{0};

  void add(uint64_t elapsed_nanos) {
    calls.fetch_add(1, std::memory_order_relaxed);
    nanos.fetch_add(elapsed_nanos, std::memory_order_relaxed);
  }
};

// Text staging (index_frame_text): calls and the nanoseconds of each phase,
// the analyzer's own three phases, and the tokens it cut and kept.
struct IngestTextCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> frame_lookup_ns{0};
  std::atomic<uint64_t> analyzer_lookup_ns{0};
  std::atomic<uint64_t> payload_read_ns{0};
  std::atomic<uint64_t> utf8_check_ns{0};
  std::atomic<uint64_t> analyze_ns{0};
  std::atomic<uint64_t> normalize_ns{0};
  std::atomic<uint64_t> tokenize_ns{0};
  std::atomic<uint64_t> filter_ns{0};
  std::atomic<uint64_t> count_terms_ns{0};
  std::atomic<uint64_t> stage_ns{0};
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> raw_tokens{0};
  std::atomic<uint64_t> kept_tokens{0};
};

struct IngestProfile {
  // put_frame as a whole, the staging of its bytes and row, and the flushes
  // it triggered.
  IngestCounter put_frame;
  IngestCounter put_frame_stage;
  IngestCounter put_frame_flush;
  IngestTextCounters index_text;
};

// Measures one phase into a counter when profiling is on; does nothing (not
// even a clock read) when it is off.
class IngestTimer {
 public:
  IngestTimer(bool on, IngestCounter& counter) : counter_(on ? &counter : nullptr) {
    if (counter_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~IngestTimer() {
    if (counter_ == nullptr) return;
    auto elapsed = std::chrono::steady_clock::now() - start_;
    counter_->add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }
  IngestTimer(const IngestTimer&) = delete;
  IngestTimer& operator=(const IngestTimer&) = delete;

 private:
  IngestCounter* counter_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace zorbet
