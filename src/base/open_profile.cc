/*
 * Writes timing lines to stderr for profiling opens and ingests. They are switched on by the mere
 * presence of an environment variable, whatever its value. For example, head "x: ", 1.23456 s and
 * an empty tail give "x: 1.235s\n".
 */
#include "base/open_profile.h"

#include <cstdio>
#include <cstdlib>

namespace zorbet {

bool open_profile_enabled() { return std::getenv("ZORBET_OPEN_PROFILE") != nullptr; }
bool ingest_profile_enabled() { return std::getenv("ZORBET_INGEST_PROFILE") != nullptr; }

std::string format_profile_line(std::string_view head, double seconds, std::string_view tail) {
  char num[64];
  std::snprintf(num, sizeof num, "%.3fs", seconds);
  std::string line(head);
  line += num;
  line += tail;
  line += '\n';
  return line;
}

void write_profile_line(std::string_view head, double seconds, std::string_view tail) {
  const std::string line = format_profile_line(head, seconds, tail);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string open_phase_head(std::string_view label, size_t width) {
  std::string head(label);
  head += ':';
  while (head.size() < width) head += ' ';
  return "    [open] " + head;
}

std::string format_open_phase_line(std::string_view label, double seconds) {
  return format_profile_line(open_phase_head(label), seconds);
}

double PhaseTimer::elapsed_seconds() const {
  auto d = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds are split off before the division, so a long duration keeps its sub-second
  // precision.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

void report_open_phase(bool enabled, std::string_view label, PhaseTimer& timer) {
  timer.report(enabled, open_phase_head(label));
  // Restarting makes each phase time only itself.
  timer.restart();
}

}  // namespace zorbet
