// CommitReport: how long each phase of one commit took, and the vectors its
// batch writer encoded shorter than they were put. Nothing in the engine
// reads it back. The commit's caller owns the report
// and passes it down; each phase adds its elapsed time to its own field, so
// phases that run once per text space or per batch are summed.
//
// Plain value, no locking: it lives on the committing thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "file/engine/shortened_vectors.h"
#include "file/text/text_indexer.h"

namespace zorbet {

struct CommitReport {
  using Duration = std::chrono::nanoseconds;

  // Writing the payloads staged since the last flush.
  Duration payload_flush{};
  Duration vector_batches{};
  // The whole text step, and within it the building of the payloads and the
  // appends of the text-index segments (summed over text spaces).
  Duration text_total{};
  Duration text_build{};
  // Sub-phases of the text indexer, filled by it.
  TextIndexPhases text_phases;
  Duration text_writes{};
  Duration catalog_tables{};
  Duration collection_filters{};
  Duration time_index{};
  Duration segment_registry{};
  // Sealing and appending the footer.
  Duration footer_append{};
  // The coordination words and the header prefix.
  Duration header_publish{};
  // The refresh: installing the text-index deltas, then the collection
  // filters' and the time index's.
  Duration text_install{};
  Duration index_install{};
  Duration remap{};
  Duration vector_state{};
  // Set by commit_and_refresh around the whole call.
  Duration total{};

  // Encoded by this commit's batch writer, or since the last report, and
  // not reported yet.
  ShortenedVectorTally shortened_vectors;
};

// Adds the time from construction to destruction to one field.
class PhaseClock {
 public:
  explicit PhaseClock(CommitReport::Duration& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
  ~PhaseClock() {
    into_ += std::chrono::duration_cast<CommitReport::Duration>(std::chrono::steady_clock::now() - start_);
  }
  PhaseClock(const PhaseClock&) = delete;
  PhaseClock& operator=(const PhaseClock&) = delete;

 private:
  CommitReport::Duration& into_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorbet
