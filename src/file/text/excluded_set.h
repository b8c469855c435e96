// The excluded set: the frames that scoring must skip, those whose frame
// stub is not Active (tombstoned frames keep their postings and lengths
// until compaction). Ordinals are frame ids; most are small and dense, so
// ids up to a bound proportional to the stub count live in a bitmap and the
// rest (only a crafted or sparse catalog has any) in a hash set.
//
// Also here: corpus statistics over a `total_terms` column (and their cache
// in the text space state), and the engine's cache of the excluded set,
// rebuilt only when the engine's count of deleted frames changes (a status
// only ever goes from Active to Deleted, so an equal count means an equal
// set).
//
// ExcludedSet values are immutable once built and shared by reference; the
// cache has its own mutex, never held while a set is built.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "file/catalog/frame_table.h"
#include "file/text/text_space_state.h"

namespace zorbet {

class ExcludedSet {
 public:
  ExcludedSet() = default;
  // The frame ids of the stubs whose status byte is non-zero.
  static ExcludedSet from_stubs(std::span<const FrameStub> stubs);
  // The given ids (tests and callers with ids at hand).
  static ExcludedSet from_ids(std::span<const uint64_t> ids);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool contains(uint64_t id) const {
    if (id < bits_.size() * 64) return (bits_[id >> 6] >> (id & 63)) & 1;
    return !sparse_.empty() && sparse_.count(id) != 0;
  }

 private:
  void build(std::span<const uint64_t> ids);

  std::vector<uint64_t> bits_;
  std::unordered_set<uint64_t> sparse_;
  size_t size_ = 0;
};

using SharedExcludedSet = std::shared_ptr<const ExcludedSet>;

// N: the ordinals whose total_terms is non-zero and that are not excluded;
// total: the sum of their total_terms.
CorpusStats corpus_stats(std::span<const uint32_t> total_terms, const ExcludedSet& excluded);

// The tombstoned frames a query skips: none when deleted_count is 0;
// otherwise the set built for that count (shared, see ExcludedSetCache).
struct ScoringExclusions {
  uint64_t deleted_count = 0;
  SharedExcludedSet set;

  bool any() const { return deleted_count != 0 && set && !set->empty(); }
  // The set to test ordinals against, or null when nothing is excluded.
  const ExcludedSet* lookup() const { return any() ? set.get() : nullptr; }
};

// corpus_stats of the state's column under `exclusions`, cached in the
// state: without exclusions in `corpus_stats_cache`, with them keyed by the
// deleted-frame count (one count names one set). The cache lock is never
// held while counting.
CorpusStats cached_corpus_stats(const TextSpaceState& state, const ScoringExclusions& exclusions);

// The engine's shared excluded set, keyed by the deleted-frame count it was
// built for.
class ExcludedSetCache {
 public:
  // The set for `deleted_count`: the cached one when its key matches, else
  // one built from `stubs` (with the lock released) and cached.
  SharedExcludedSet get(uint64_t deleted_count, std::span<const FrameStub> stubs) const;
  // Forgets the cached set (a new catalog was installed).
  void clear() const;

 private:
  mutable std::mutex mu_;
  mutable SharedExcludedSet set_;  // guarded by mu_
  mutable uint64_t key_ = 0;       // guarded by mu_
};

}  // namespace zorbet
