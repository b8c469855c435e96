// TextSpaceState: the in-memory index of one text space of an open store.
// Queries turn tokens into term ids through it, fetch each term's postings
// and document frequency, and read document lengths.
//
// What it holds:
//   - the dictionary: the loaded term-dictionary payloads kept whole as
//     arenas, with sorted 16-byte entries pointing into them (built once at
//     load, never changed), plus `new_terms` for terms created by commits of
//     this process;
//   - the postings, twice over: chunks of the loaded postings segments,
//     located through `chunk_slots` (exactly one segment: a flat list by
//     term id) or `chunk_locations` (two or more: a map with the summed
//     `doc_freq_by_term`), and `live_postings` appended by commits;
//   - two per-document columns indexed by ordinal (the frame id): total and
//     distinct term counts, as long as the highest indexed frame id plus one;
//   - caches of derived arrays the scorers fill on demand.
//
// Ownership and locking: the engine owns one state per text space inside its
// engine state, so reads run under the engine read lock (concurrently) and
// the load and the commit write the dictionary, chunk, live and frequency
// fields directly, before sharing or under the write lock. The caches are the
// only fields behind `cache_lock`; it is taken after the engine lock and
// never held while a value is computed. Cached arrays are immutable and
// shared: a query that holds one keeps it after the cache drops it.
//
// A broken invariant (a slot naming a missing segment entry, columns of
// unequal length) stops an operation with a "BUG: " error; a chunk that
// fails to decode only makes its term read as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/profile_records.h"

namespace zorbet {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// A term's bytes: term_arenas[arena][offset, offset + length).
struct DictionaryEntry {
  uint32_t arena = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t term_id = 0;

  bool operator==(const DictionaryEntry&) const = default;
};
static_assert(sizeof(DictionaryEntry) == 16);

// One postings segment as the load keeps it; every entry's range lies
// inside the blob.
struct LoadedPostingsSegment {
  uint32_t text_space_id = 0;
  std::vector<PostingsDirectoryEntry> directory;
  Bytes blob;
};

// A term's directory entry in a multi-segment state.
struct ChunkLocation {
  uint32_t segment = 0;
  uint32_t entry = 0;

  bool operator==(const ChunkLocation&) const = default;
};

// The corpus without exclusions: documents that count and their token sum.
struct CorpusStats {
  uint64_t n = 0;
  uint64_t total = 0;

  bool operator==(const CorpusStats&) const = default;
};

using SharedF32Array = std::shared_ptr<const std::vector<float>>;

struct Bm25Norms {
  SharedF32Array norms;
  // The document slot count and the bit patterns of k1, b and avgdl.
  uint64_t slot_count = 0;
  uint32_t k1_bits = 0;
  uint32_t b_bits = 0;
  uint32_t avgdl_bits = 0;
};

struct CountNorms {
  SharedF32Array norms;
  uint64_t slot_count = 0;
};

struct TfidfNormsEntry {
  SharedF32Array norms;
  uint64_t slot_count = 0;
  float corpus_n = 0;
  TfMode tf_mode = TfMode::Raw;
};

// A term's postings by term frequency descending, then ordinal ascending.
struct ImpactPostings {
  std::vector<uint64_t> ordinals;
  std::vector<uint32_t> term_freqs;
};

// Every cache of the state; reached only through TextSpaceState::caches().
struct TextSpaceCaches {
  std::optional<CorpusStats> corpus_stats_cache;
  // The corpus without the tombstoned frames, for the engine's deleted-frame
  // count it was counted under (a count names one excluded set).
  std::optional<std::pair<uint64_t, CorpusStats>> excluded_corpus_stats;
  std::optional<Bm25Norms> bm25_norms;
  std::optional<CountNorms> count_norms;
  std::vector<TfidfNormsEntry> tfidf_norms;
  std::unordered_map<uint32_t, std::shared_ptr<const ImpactPostings>> impact_postings;
  std::unordered_map<uint32_t, std::shared_ptr<const PostingList>> ordinal_postings;

  bool empty() const {
    return !corpus_stats_cache && !excluded_corpus_stats && !bm25_norms && !count_norms && tfidf_norms.empty() &&
           impact_postings.empty() && ordinal_postings.empty();
  }
};

class TextSpaceState;

// Lets new_terms be searched by a string_view without a copy.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A walk over (term id, postings) for every term with a chunk or live
// postings, each term once; terms whose postings read as absent are skipped.
// Borrows the state, which must outlive it and stay unchanged meanwhile.
class TermPostingsIter {
 public:
  using Item = std::pair<uint32_t, PostingList>;

  virtual ~TermPostingsIter() = default;

  // The next pair, or nothing at the end.
  Result<std::optional<Item>> next();
  // Lower bound 0 (a term may read as absent); upper bound the number of
  // terms still to visit.
  std::pair<size_t, size_t> size_hint() const { return {0, terms_left()}; }
  // Skips up to n yielded pairs; returns how many of the n were missing at
  // the end (0 when all were skipped).
  Result<size_t> advance_by(size_t n);
  // The pair n places ahead (0 is the next one), consuming it and those
  // before it.
  Result<std::optional<Item>> nth(size_t n);

 protected:
  explicit TermPostingsIter(const TextSpaceState& state) : state_(state) {}
  // The next term to visit, or nothing when every term was visited.
  virtual std::optional<uint32_t> next_term() = 0;
  virtual size_t terms_left() const = 0;

  const TextSpaceState& state_;
};

class TextSpaceState {
 public:
  // The empty state: no terms, postings or documents, next_term_id 0.
  TextSpaceState() = default;
  // Moves everything but the lock; only for states not yet shared.
  TextSpaceState(TextSpaceState&& other) noexcept;
  TextSpaceState& operator=(TextSpaceState&& other) noexcept;
  TextSpaceState(const TextSpaceState&) = delete;
  TextSpaceState& operator=(const TextSpaceState&) = delete;

  // The id of `term`: the loaded dictionary first, then new_terms.
  std::optional<uint32_t> lookup_term_id(std::string_view term) const;
  // (term id, count) of the known tokens, in first-seen order.
  std::vector<std::pair<uint32_t, uint32_t>> term_frequencies(std::span<const std::string> tokens) const;
  // The loaded chunks' document count of `term_id` plus doc_freq_by_term's.
  Result<uint32_t> doc_freq(uint32_t term_id) const;
  // Every chunk of the term (chain order) and its live list, merged by
  // ordinal with a stable sort; absent when the term has no postings or a
  // chunk does not decode.
  Result<std::optional<PostingList>> load_postings(uint32_t term_id) const;
  // Chunk terms first (ascending id with chunk_slots, map order with
  // chunk_locations), then live terms without a chunk.
  std::unique_ptr<TermPostingsIter> term_postings_iter() const;
  // Sets the lengths of the row's frame, growing both columns with zeros as
  // needed; a later row for a frame overwrites an earlier one. Empties the
  // caches. An ordinal past the 32-bit range is a bug: callers check ids.
  Status set_doc_lengths(const DocStatsRow& row);
  // The same for each row in order, growing the columns once: the rows
  // before one past the 32-bit range are set, then that one is the bug.
  Status set_doc_lengths(std::span<const DocStatsRow> rows);
  void invalidate_caches();

  // Whether the loaded segments hold a chunk of `term_id`.
  bool has_chunk(uint32_t term_id) const;

  // The document slot count: the length of both columns.
  size_t slot_count() const { return total_terms.size(); }

  // Runs f(TextSpaceCaches&) under cache_lock and returns its result; f must
  // only read or store values, never compute them.
  template <class F>
  auto with_caches(F&& f) const {
    std::lock_guard<std::mutex> hold(cache_lock_);
    return f(caches_);
  }

  // Term dictionary.
  std::vector<Bytes> term_arenas;
  std::vector<DictionaryEntry> dictionary;  // sorted by term bytes
  std::unordered_map<std::string, uint32_t, TermHash, std::equal_to<>> new_terms;
  uint32_t next_term_id = 0;

  // Chunks of the loaded postings segments, oldest first.
  std::vector<LoadedPostingsSegment> postings_segments;
  std::vector<uint32_t> chunk_slots;                                         // exactly one segment
  std::unordered_map<uint32_t, std::vector<ChunkLocation>> chunk_locations;  // two or more
  std::unordered_map<uint32_t, uint32_t> doc_freq_by_term;

  // Postings of commits since the state was built.
  std::unordered_map<uint32_t, PostingList> live_postings;

  // Per-document columns, indexed by ordinal.
  std::vector<uint32_t> total_terms;
  std::vector<uint32_t> unique_terms;

 private:
  std::string_view term_bytes(const DictionaryEntry& e) const;
  Result<PostingList> read_chunk(const ChunkLocation& at) const;

  mutable std::mutex cache_lock_;
  mutable TextSpaceCaches caches_;
};

// Orders two terms' bytes as the dictionary does: bytewise, a proper prefix
// first.
inline bool term_bytes_less(std::string_view a, std::string_view b) {
  return a.compare(b) < 0;  // char_traits<char>::compare is memcmp: unsigned bytes
}

}  // namespace zorbet
