#include "base/open_profile.h"

#include <cstdio>
#include <cstdlib>

namespace zorbet {

bool open_profile_enabled() { return std::getenv("ZORBET_OPEN_PROFILE") != nullptr; }
bool ingest_profile_enabled() { return std::getenv("ZORBET_INGEST_PROFILE") != nullptr; }

std::string format_open_phase_line(std::string_view label, double seconds) {
  std::string head(label);
  head += ':';
  while (head.size() < 20) head += ' ';
  char num[64];
  std::snprintf(num, sizeof num, "%.3fs\n", seconds);
  return "    [open] " + head + num;
}

double PhaseTimer::elapsed_seconds() const {
  auto d = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

void report_open_phase(bool enabled, std::string_view label, PhaseTimer& timer) {
  if (enabled) {
    std::string line = format_open_phase_line(label, timer.elapsed_seconds());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  timer.restart();
}

}  // namespace zorbet
