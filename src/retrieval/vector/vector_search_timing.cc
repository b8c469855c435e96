/*
 * Builds the debug-level timing messages of vector search and emits them through the vector search
 * log target. Each event first asks whether a sink wants debug events on that target, so no string
 * is formatted when nobody listens. Brute-force events also re-read their environment switch
 * through bf_timing_event. format_duration picks the largest unit the duration reaches and relies
 * on with_fraction for the trimmed decimals.
 */
#include "retrieval/vector/vector_search_timing.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "base/utf8.h"

namespace zorbet {
namespace {

// A variable whose bytes are not valid UTF-8 counts as off, the same as an absent one.
bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  return valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(value), std::strlen(value)));
}

// `part` is zero-padded to one digit fewer than `unit` has zeros, then trailing zeros are dropped.
// For example, part 500000 with unit 1000000 gives "500000", then "5", so 1.5ms; part 5000 gives
// "005", so 1.005ms.
std::string with_fraction(uint64_t whole, uint64_t part, uint64_t unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (part != 0) {
    std::string digits;
    for (uint64_t u = unit / 10, p = part; u > 0; u /= 10) {
      digits += static_cast<char>('0' + (p / u) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

const log::Target kSearchTarget{kVectorSearchLogTarget};

bool wanted() { return kSearchTarget.enabled(log::Level::Debug); }

}  // namespace

bool bf_timing_enabled() { return switch_on("ZORBET_BF_TIMING"); }
bool rerank_timing_enabled() { return switch_on("ZORBET_RERANK_TIMING"); }

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is clamped to zero and prints as "0ns".
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1000000000ull) return with_fraction(ns / 1000000000ull, ns % 1000000000ull, 1000000000ull, "s");
  if (ns >= 1000000ull) return with_fraction(ns / 1000000ull, ns % 1000000ull, 1000000ull, "ms");
  if (ns >= 1000ull) return with_fraction(ns / 1000ull, ns % 1000ull, 1000ull, "\u00b5s");
  return std::to_string(ns) + "ns";
}

void bf_timing_event(const std::string& message) {
  // The sink test comes first, so the environment lookup runs only when the event could be logged.
  if (!wanted() || !bf_timing_enabled()) return;
  log::debug(kSearchTarget, message);
}

void bf_timing_collect(std::chrono::nanoseconds d, size_t candidates) {
  // Checked here as well so the message string is not built when no sink wants it.
  if (!wanted()) return;
  bf_timing_event("[bf] candidates_collect=" + format_duration(d) + " n=" + std::to_string(candidates));
}

void bf_timing_score(std::chrono::nanoseconds d) {
  if (!wanted()) return;
  bf_timing_event("[bf] par_score=" + format_duration(d));
}

void bf_timing_topk(std::chrono::nanoseconds d) {
  if (!wanted()) return;
  bf_timing_event("[bf] topk=" + format_duration(d));
}

void rerank_timing_event(size_t candidates, std::chrono::nanoseconds build, std::chrono::nanoseconds sort,
                         std::chrono::nanoseconds score, std::chrono::nanoseconds topk,
                         std::chrono::nanoseconds resolve) {
  if (!wanted()) return;
  auto us = [](std::chrono::nanoseconds d) {
    // Rounds half away from zero to whole microseconds: 1499ns gives "1", 1500ns gives "2".
    return std::to_string(static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1000.0)));
  };
  log::debug(kSearchTarget, "[rerank_int] cands=" + std::to_string(candidates) + " build=" + us(build) +
                                "\u00b5s sort=" + us(sort) + "\u00b5s score=" + us(score) + "\u00b5s topk=" + us(topk) +
                                "\u00b5s resolve=" + us(resolve) + "\u00b5s");
}

}  // namespace zorbet
