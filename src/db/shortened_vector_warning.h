// The warning of vectors a Dot or L2 space stored shorter than they were
// put.
//
// Such a space's codec keeps lengths only up to a few times those it was
// fitted to (its calibration vectors, or its first commit's); a longer
// vector reads back shorter (codec/kept_length.h), and ranks by a dot
// product or distance it does not have. The put or commit whose encoding
// met vectors coded more than a tenth shorter logs one warning a space, on
// the target "zorbet::writer" (Python's logger "zorbet.writer"): the space,
// how many vectors, the least read-back length over put length, and what to
// do. Vectors within the range, and Cosine spaces, give none.
#pragma once

#include <utility>

#include "file/engine/api.h"

namespace zorbet::db {

// Logs one warning a space of `tally` (none when it is empty).
//
// Neither this nor keep_for_warning throws: when memory runs out the
// warning is what is lost, never the call's own result (a put's record is
// staged whole by then, a commit durable), and a destructor may warn.
void warn_of_shortened_vectors(const ShortenedVectorTally& tally) noexcept;

// Adds `more` to `into`, kept for a warning at the end of the call.
void keep_for_warning(ShortenedVectorTally& into, ShortenedVectorTally&& more) noexcept;

// Gathers what one call's encoding shortened and warns of it when the call
// ends, however it ends.
class ShortenedVectorWarning {
 public:
  ShortenedVectorWarning() = default;
  ~ShortenedVectorWarning() { warn_of_shortened_vectors(tally_); }
  ShortenedVectorWarning(const ShortenedVectorWarning&) = delete;
  ShortenedVectorWarning& operator=(const ShortenedVectorWarning&) = delete;

  void add(ShortenedVectorTally&& tally) noexcept { keep_for_warning(tally_, std::move(tally)); }

 private:
  ShortenedVectorTally tally_;
};

}  // namespace zorbet::db
