/*
 * Builds the sets of frame ids that scoring skips, and counts corpus statistics with or without
 * them. A set is built once by from_stubs or from_ids through build(), and afterwards it is only
 * read through contains(). cached_corpus_stats and ExcludedSetCache follow the same pattern: look
 * up under a lock, compute with the lock released, then store the result under the lock again,
 * keyed by the deleted-frame count.
 */
#include "file/text/excluded_set.h"

#include <algorithm>
#include <optional>

namespace zorbet {

ExcludedSet ExcludedSet::from_stubs(std::span<const FrameStub> stubs) {
  std::vector<uint64_t> ids;
  for (const FrameStub& s : stubs) {
    // Every stub whose status byte is non-zero is excluded, whatever that value is.
    if (static_cast<uint8_t>(s.status) != 0) ids.push_back(s.frame_id);
  }
  ExcludedSet set;
  set.build(ids);
  return set;
}

ExcludedSet ExcludedSet::from_ids(std::span<const uint64_t> ids) {
  ExcludedSet set;
  set.build(ids);
  return set;
}

void ExcludedSet::build(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  // A bitmap up to a bound that the id count pays for keeps the common
  // dense case to one shift and mask per lookup without letting one large
  // id allocate without limit.
  const uint64_t bound = std::min<uint64_t>(uint64_t{1} << 32, ids.size() * uint64_t{4096} + 65536);
  uint64_t top = 0;
  for (uint64_t id : ids) {
    if (id < bound) top = std::max(top, id + 1);
  }
  // The bitmap reaches only the largest id under the bound, not the bound itself: ids {5, 70} give
  // top 71 and two words. contains() tests any id past the bitmap in sparse_, which holds only ids
  // at or above the bound.
  bits_.assign((top + 63) / 64, 0);
  for (uint64_t id : ids) {
    if (id < bound) {
      uint64_t& word = bits_[id >> 6];
      const uint64_t bit = uint64_t{1} << (id & 63);
      // size_ counts distinct ids, so an id repeated in `ids` is counted once.
      if ((word & bit) == 0) ++size_;
      word |= bit;
    } else if (sparse_.insert(id).second) {
      ++size_;
    }
  }
}

CorpusStats corpus_stats(std::span<const uint32_t> total_terms, const ExcludedSet& excluded) {
  CorpusStats stats;
  const bool check = !excluded.empty();
  for (size_t d = 0; d < total_terms.size(); ++d) {
    const uint32_t len = total_terms[d];
    // The ordinal is the frame id. An ordinal with no terms counts toward neither n nor total.
    if (len == 0 || (check && excluded.contains(d))) continue;
    ++stats.n;
    stats.total += len;
  }
  return stats;
}

CorpusStats cached_corpus_stats(const TextSpaceState& state, const ScoringExclusions& ex) {
  if (ex.deleted_count != 0) {
    const uint64_t key = ex.deleted_count;
    std::optional<CorpusStats> cached = state.with_caches([&](TextSpaceCaches& c) -> std::optional<CorpusStats> {
      if (c.excluded_corpus_stats && c.excluded_corpus_stats->first == key) return c.excluded_corpus_stats->second;
      return std::nullopt;
    });
    if (cached) return *cached;
    // A null set excludes nothing, so this counts every non-empty ordinal.
    const CorpusStats stats = corpus_stats(state.total_terms, ex.set ? *ex.set : ExcludedSet());
    // Two callers that miss at the same time both count and both store; for one key their results
    // are equal.
    state.with_caches([&](TextSpaceCaches& c) { c.excluded_corpus_stats.emplace(key, stats); });
    return stats;
  }
  std::optional<CorpusStats> cached = state.with_caches([](TextSpaceCaches& c) { return c.corpus_stats_cache; });
  if (cached) return *cached;
  const CorpusStats stats = corpus_stats(state.total_terms, ExcludedSet());
  state.with_caches([&](TextSpaceCaches& c) { c.corpus_stats_cache = stats; });
  return stats;
}

SharedExcludedSet ExcludedSetCache::get(uint64_t deleted_count, std::span<const FrameStub> stubs) const {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (set_ && key_ == deleted_count) return set_;
  }
  // Built with mu_ released, so two callers that miss together each build a set, and the later
  // store wins.
  auto built = std::make_shared<const ExcludedSet>(ExcludedSet::from_stubs(stubs));
  std::lock_guard<std::mutex> hold(mu_);
  set_ = built;
  key_ = deleted_count;
  return built;
}

void ExcludedSetCache::clear() const {
  std::lock_guard<std::mutex> hold(mu_);
  set_.reset();
  key_ = 0;
}

}  // namespace zorbet
