// FileSnapshot: the immutable view of one committed generation that readers
// work on, and FileSnapshotCell, which holds the engine's current one.
//
// A snapshot is thin: the generation, where its footer lies, the read-only
// mapping of the file as of that generation and the engine's set of verified
// Payload segments. It copies no catalog rows or caches (those live in the
// engine state); its mapping keeps the bytes of its generation readable after
// a commit has mapped the grown file anew.
//
// Ownership and locking. A snapshot never changes once built and is shared
// by reference; the mapping is released with the last of its holders (the
// engine and every snapshot). The verified set is the engine's, shared, and
// carries its own lock. The cell's mutex guards only which snapshot is
// current: readers take a reference and drop it at once, and nothing else is
// locked while it is held.
#pragma once

#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "file/store/file_mapping.h"
#include "file/store/segment_io.h"

namespace zorbet {

struct FileSnapshot {
  uint64_t generation = 0;
  // Of the generation's TOC footer.
  uint64_t footer_offset = 0;
  std::shared_ptr<const FileMapping> mapping;  // none for an empty file
  // The engine's set, shared: segments hashed once per engine.
  std::shared_ptr<VerifiedSegmentSet> verified_segments;
};

// A new snapshot of the given values. Cannot fail.
std::shared_ptr<const FileSnapshot> build_file_snapshot(uint64_t generation, uint64_t footer_offset,
                                                        std::shared_ptr<const FileMapping> mapping,
                                                        std::shared_ptr<VerifiedSegmentSet> verified);

// The engine's current snapshot, replaced as a whole after each commit.
class FileSnapshotCell {
 public:
  std::shared_ptr<const FileSnapshot> load() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return current_;
  }
  void store(std::shared_ptr<const FileSnapshot> next) EXCLUDES(mu_) {
    std::shared_ptr<const FileSnapshot> old;
    {
      MutexLock lock(mu_);
      old = std::move(current_);
      current_ = std::move(next);
    }
    // `old` (possibly the last holder of a mapping) is released here, outside
    // the lock.
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const FileSnapshot> current_ GUARDED_BY(mu_);
};

}  // namespace zorbet
