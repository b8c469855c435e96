// Open-phase timings. The switch ZORBET_OPEN_PROFILE is looked up anew each
// time (present with any value, empty included, means on) and the lines go
// to standard error in one fixed layout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zorbet {

bool open_profile_enabled();
// ZORBET_INGEST_PROFILE, same rule: read at each open or create.
bool ingest_profile_enabled();

// "    [open] <label>:" padded with blanks to 20 characters after "[open] ",
// then the seconds with exactly three decimals and "s\n".
std::string format_open_phase_line(std::string_view label, double seconds);

// Times one phase on the monotonic clock.
class PhaseTimer {
 public:
  PhaseTimer() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_seconds() const;
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Writes the phase line for `label` to standard error when `enabled`, then
// restarts the timer so the next phase starts where this one ended.
void report_open_phase(bool enabled, std::string_view label, PhaseTimer& timer);

}  // namespace zorbet
