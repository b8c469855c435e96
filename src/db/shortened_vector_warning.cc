/*
 * Reports vectors that were stored shorter than they were put. keep_for_warning gathers tallies
 * into one, and warn_of_shortened_vectors logs one warning per space in it. Both swallow
 * allocation failure, so a warning can be lost without the caller seeing an error.
 */
#include "db/shortened_vector_warning.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "base/log.h"

namespace zorbet::db {
namespace {

const log::Target kTarget{"zorbet::writer"};

// Rounded down, so a ratio just under the bound never shows as 0.90.
std::string two_places(float ratio) {
  char text[32];
  // A ratio of 0.8999 gives 89.99, floored to 89, so it prints as "0.89".
  std::snprintf(text, sizeof text, "%.2f", std::floor(static_cast<double>(ratio) * 100.0) / 100.0);
  return text;
}

}  // namespace

void warn_of_shortened_vectors(const ShortenedVectorTally& tally) noexcept {
  // Returning early skips all string building when there is nothing to say or warnings are
  // disabled.
  if (tally.empty() || !kTarget.enabled(log::Level::Warn)) return;
  // A bad_alloc while formatting drops the warning being built and every warning after it.
  try {
    for (const ShortenedVectors& s : tally.spaces()) {
      log::warn(kTarget,
                "vectors longer than the lengths the space's codec was fitted to were stored shorter than they were "
                "put; declare the space with cal_vectors that span the lengths it will hold",
                {{"space", s.space_name},
                 {"vectors", std::to_string(s.count)},
                 {"least_length_ratio", two_places(s.least_ratio)}});
    }
  } catch (const std::bad_alloc&) {
  }
}

void keep_for_warning(ShortenedVectorTally& into, ShortenedVectorTally&& more) noexcept {
  if (into.empty()) {
    // Moving into an empty tally avoids the merge and its allocations.
    into = std::move(more);
    return;
  }
  try {
    into.add(more);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace zorbet::db
