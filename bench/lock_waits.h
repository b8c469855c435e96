// What a reader waits for the engine's shared lock while something else runs:
// a thread that takes and releases the lock in a loop, timing each wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "file/engine/api.h"

namespace zorbet::bench {

class LockWaits {
 public:
  explicit LockWaits(SharedEngine& shared) : shared_(shared), thread_([this] { run(); }) {}
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;

  struct Summary {
    double max_us = 0;
    double p99_us = 0;
    size_t waits = 0;
  };
  // Stops the thread; the longest and the 99th-percentile wait.
  Summary stop() {
    stop_.store(true);
    thread_.join();
    std::sort(waits_us_.begin(), waits_us_.end());
    if (waits_us_.empty()) return {};
    return {waits_us_.back(), waits_us_[waits_us_.size() * 99 / 100], waits_us_.size()};
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      {
        EngineReadGuard guard = shared_.read().value();
        waits_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  SharedEngine& shared_;
  std::atomic<bool> stop_{false};
  std::vector<double> waits_us_;
  std::thread thread_;
};

}  // namespace zorbet::bench
