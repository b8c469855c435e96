// Open-phase timings. The switch ZORBET_OPEN_PROFILE is looked up anew each
// time (present with any value, empty included, means on). Every line goes
// to standard error through one writer, in one layout: a head, the seconds
// with exactly three decimals, "s", an optional tail and a line feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorbet {

bool open_profile_enabled();
// ZORBET_INGEST_PROFILE, same rule: read at each open or create.
bool ingest_profile_enabled();

// "<head><seconds, three decimals>s<tail>\n".
std::string format_profile_line(std::string_view head, double seconds, std::string_view tail = {});
// Writes format_profile_line(...) to standard error.
void write_profile_line(std::string_view head, double seconds, std::string_view tail = {});

// "    [open] <label>:" padded with blanks to `width` characters after
// "[open] ". The open's phases use 20; the catalog load's own steps, which
// print between them, 24.
std::string open_phase_head(std::string_view label, size_t width = 20);
// The line of one open phase: open_phase_head(label) and the seconds.
std::string format_open_phase_line(std::string_view label, double seconds);

// Times one phase on the monotonic clock.
class PhaseTimer {
 public:
  PhaseTimer() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_seconds() const;
  void restart() { start_ = std::chrono::steady_clock::now(); }

  // Writes the line of what has elapsed so far when `enabled`.
  void report(bool enabled, std::string_view head, std::string_view tail = {}) const {
    if (enabled) write_profile_line(head, elapsed_seconds(), tail);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Writes the phase line for `label` when `enabled`, then restarts the timer
// so the next phase starts where this one ended.
void report_open_phase(bool enabled, std::string_view label, PhaseTimer& timer);

}  // namespace zorbet
