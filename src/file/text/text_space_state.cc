/*
 * Implements TextSpaceState's lookups and its walks over postings. A term id comes from a binary
 * search of the sorted dictionary, then the new_terms map. A term's postings come from its loaded
 * chunks (chunk_slots when non-empty, else chunk_locations) plus its live list, merged by ordinal
 * when more than one source exists. TermPostingsIter drives a subclass's next_term and skips terms
 * that load as absent; term_postings_iter picks the subclass by which chunk index is populated.
 * The document-length setters grow the per-ordinal columns and empty the caches under cache_lock_.
 */
#include "file/text/text_space_state.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace zorbet {
namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint32_t>::max() : sum;
}

// The ordinals column defines the list's size; any other column of another length is reported as a
// bug.
Status check_columns(const PostingList& l) {
  ZORBET_CHECK(
      l.term_freqs.size() == l.size() && l.collection_ids.size() == l.size() && l.field_masks.size() == l.size(),
      "posting list columns of unequal length");
  return ok_status();
}

// out[k] = column[order[k]]: column [a,b,c] with order [2,0,1] becomes [c,a,b].
template <class T>
void permute(std::vector<T>& column, const std::vector<uint32_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(column[i]);
  column = std::move(out);
}

// Concatenates the sources' columns in order, then orders the postings by
// ordinal with a stable sort (equal ordinals keep source order), skipped
// when they already ascend.
PostingList merge_sources(std::vector<PostingList>& sources) {
  PostingList out;
  out.term_id = sources.front().term_id;
  size_t total = 0;
  for (const PostingList& s : sources) total += s.size();
  out.ordinals.reserve(total);
  out.term_freqs.reserve(total);
  out.collection_ids.reserve(total);
  out.field_masks.reserve(total);
  for (const PostingList& s : sources) {
    // doc_freq is the sources' doc_freq summed with saturation, not a count of the merged
    // postings.
    out.doc_freq = saturating_add(out.doc_freq, s.doc_freq);
    out.ordinals.insert(out.ordinals.end(), s.ordinals.begin(), s.ordinals.end());
    out.term_freqs.insert(out.term_freqs.end(), s.term_freqs.begin(), s.term_freqs.end());
    out.collection_ids.insert(out.collection_ids.end(), s.collection_ids.begin(), s.collection_ids.end());
    out.field_masks.insert(out.field_masks.end(), s.field_masks.begin(), s.field_masks.end());
  }
  // The common case of sources already in ordinal order skips the index sort.
  if (std::is_sorted(out.ordinals.begin(), out.ordinals.end())) return out;
  std::vector<uint32_t> order(total);
  std::iota(order.begin(), order.end(), 0u);
  // Sorting indexes instead of the rows keeps the four columns aligned. Stability keeps equal
  // ordinals in source order, chunks in chain order before the live list.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return out.ordinals[a] < out.ordinals[b]; });
  permute(out.ordinals, order);
  permute(out.term_freqs, order);
  permute(out.collection_ids, order);
  permute(out.field_masks, order);
  return out;
}

// The chunk terms in ascending id order, then the live terms without a
// chunk.
class SlotWalk final : public TermPostingsIter {
 public:
  SlotWalk(const TextSpaceState& state, std::vector<uint32_t> live_only)
      : TermPostingsIter(state), live_only_(std::move(live_only)) {
    // Counts the occupied slots once, so terms_left needs no rescan.
    for (uint32_t slot : state.chunk_slots) slots_left_ += slot != kNoSlot ? 1 : 0;
  }

 protected:
  std::optional<uint32_t> next_term() override {
    const std::vector<uint32_t>& slots = state_.chunk_slots;
    while (pos_ < slots.size()) {
      size_t t = pos_++;
      // kNoSlot marks term ids with no chunk in the single segment; they are passed over.
      if (slots[t] != kNoSlot) {
        --slots_left_;
        return static_cast<uint32_t>(t);
      }
    }
    // The chunk terms are exhausted, so the live-only terms follow.
    if (live_pos_ < live_only_.size()) return live_only_[live_pos_++];
    return std::nullopt;
  }
  // Upper bound only: a visited term may still load as absent.
  size_t terms_left() const override { return slots_left_ + live_only_.size() - live_pos_; }

 private:
  size_t pos_ = 0;
  size_t slots_left_ = 0;
  std::vector<uint32_t> live_only_;
  size_t live_pos_ = 0;
};

// The keys of chunk_locations in map order, then the live terms without a
// chunk.
class LocationWalk final : public TermPostingsIter {
 public:
  LocationWalk(const TextSpaceState& state, std::vector<uint32_t> live_only)
      : TermPostingsIter(state),
        it_(state.chunk_locations.begin()),
        chunks_left_(state.chunk_locations.size()),
        live_only_(std::move(live_only)) {}

 protected:
  std::optional<uint32_t> next_term() override {
    // Iteration follows unordered_map order, which is unspecified but fixed while the map is
    // unchanged.
    if (it_ != state_.chunk_locations.end()) {
      --chunks_left_;
      return (it_++)->first;
    }
    if (live_pos_ < live_only_.size()) return live_only_[live_pos_++];
    return std::nullopt;
  }
  size_t terms_left() const override { return chunks_left_ + live_only_.size() - live_pos_; }

 private:
  std::unordered_map<uint32_t, std::vector<ChunkLocation>>::const_iterator it_;
  size_t chunks_left_;
  std::vector<uint32_t> live_only_;
  size_t live_pos_ = 0;
};

// A state without loaded postings: the live terms in map order.
class LiveWalk final : public TermPostingsIter {
 public:
  explicit LiveWalk(const TextSpaceState& state)
      : TermPostingsIter(state), it_(state.live_postings.begin()), left_(state.live_postings.size()) {}

 protected:
  // Only live_postings is walked, since term_postings_iter chooses this walk when both chunk
  // indexes are empty.
  std::optional<uint32_t> next_term() override {
    if (it_ == state_.live_postings.end()) return std::nullopt;
    --left_;
    return (it_++)->first;
  }
  size_t terms_left() const override { return left_; }

 private:
  std::unordered_map<uint32_t, PostingList>::const_iterator it_;
  size_t left_;
};

}  // namespace

Result<std::optional<TermPostingsIter::Item>> TermPostingsIter::next() {
  // Terms whose postings read as absent are skipped; a load error ends the walk with that error.
  while (std::optional<uint32_t> t = next_term()) {
    ZORBET_ASSIGN_OR_RETURN(std::optional<PostingList> postings, state_.load_postings(*t));
    if (postings) return std::optional<Item>(Item(*t, std::move(*postings)));
  }
  return std::optional<Item>();
}

Result<size_t> TermPostingsIter::advance_by(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    ZORBET_ASSIGN_OR_RETURN(std::optional<Item> item, next());
    // Returns the shortfall: with n = 5 and two pairs left, the third call finds nothing at i = 2,
    // giving 3.
    if (!item) return n - i;
  }
  return size_t{0};
}

Result<std::optional<TermPostingsIter::Item>> TermPostingsIter::nth(size_t n) {
  ZORBET_ASSIGN_OR_RETURN(size_t missing, advance_by(n));
  // Fewer than n pairs remained, so the walk is already exhausted.
  if (missing > 0) return std::optional<Item>();
  return next();
}

// Delegates to assignment; this object's mutex stays default-constructed.
TextSpaceState::TextSpaceState(TextSpaceState&& other) noexcept { *this = std::move(other); }

// The mutex is left alone, and other's caches are moved without taking its lock.
TextSpaceState& TextSpaceState::operator=(TextSpaceState&& other) noexcept {
  term_arenas = std::move(other.term_arenas);
  dictionary = std::move(other.dictionary);
  new_terms = std::move(other.new_terms);
  next_term_id = other.next_term_id;
  postings_segments = std::move(other.postings_segments);
  chunk_slots = std::move(other.chunk_slots);
  chunk_locations = std::move(other.chunk_locations);
  doc_freq_by_term = std::move(other.doc_freq_by_term);
  live_postings = std::move(other.live_postings);
  total_terms = std::move(other.total_terms);
  unique_terms = std::move(other.unique_terms);
  caches_ = std::move(other.caches_);
  return *this;
}

std::string_view TextSpaceState::term_bytes(const DictionaryEntry& e) const {
  const Bytes& arena = term_arenas[e.arena];
  // The arena index and range are used as stored, without bounds checks.
  return std::string_view(reinterpret_cast<const char*>(arena.data()) + e.offset, e.length);
}

std::optional<uint32_t> TextSpaceState::lookup_term_id(std::string_view term) const {
  // lower_bound with the dictionary's byte order finds the first entry not below `term`; equality
  // then confirms a hit.
  auto it =
      std::lower_bound(dictionary.begin(), dictionary.end(), term,
                       [&](const DictionaryEntry& e, std::string_view t) { return term_bytes_less(term_bytes(e), t); });
  if (it != dictionary.end() && term_bytes(*it) == term) return it->term_id;
  // TermHash and equal_to<> let the string_view probe the map without building a string.
  auto found = new_terms.find(term);
  if (found != new_terms.end()) return found->second;
  return std::nullopt;
}

std::vector<std::pair<uint32_t, uint32_t>> TextSpaceState::term_frequencies(std::span<const std::string> tokens) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Unknown tokens are dropped. The linear find_if merges repeats, so tokens [a, b, a, z] with z
  // unknown give [(id of a, 2), (id of b, 1)].
  for (const std::string& token : tokens) {
    std::optional<uint32_t> id = lookup_term_id(token);
    if (!id) continue;
    auto seen = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *id; });
    if (seen != out.end()) {
      ++seen->second;
    } else {
      out.emplace_back(*id, 1);
    }
  }
  return out;
}

bool TextSpaceState::has_chunk(uint32_t term_id) const {
  // A non-empty chunk_slots decides alone; chunk_locations is consulted only otherwise.
  if (!chunk_slots.empty()) return term_id < chunk_slots.size() && chunk_slots[term_id] != kNoSlot;
  return chunk_locations.count(term_id) > 0;
}

Result<uint32_t> TextSpaceState::doc_freq(uint32_t term_id) const {
  uint32_t df = 0;
  if (term_id < chunk_slots.size() && chunk_slots[term_id] != kNoSlot) {
    ZORBET_CHECK(postings_segments.size() == 1, "chunk slots without exactly one postings segment");
    const std::vector<PostingsDirectoryEntry>& directory = postings_segments.front().directory;
    ZORBET_CHECK(chunk_slots[term_id] < directory.size(), "chunk slot outside its segment's directory");
    // A slotted term's chunk count comes from the segment directory entry.
    df = directory[chunk_slots[term_id]].doc_freq;
  }
  auto it = doc_freq_by_term.find(term_id);
  // Adds the commits' and multi-segment counts, clamping at u32 max.
  if (it != doc_freq_by_term.end()) df = saturating_add(df, it->second);
  return df;
}

Result<PostingList> TextSpaceState::read_chunk(const ChunkLocation& at) const {
  ZORBET_CHECK(at.segment < postings_segments.size(), "chunk location outside the loaded segments");
  const LoadedPostingsSegment& segment = postings_segments[at.segment];
  ZORBET_CHECK(at.entry < segment.directory.size(), "chunk location outside its segment's directory");
  return decode_postings_chunk(segment.directory[at.entry], segment.blob);
}

Result<std::optional<PostingList>> TextSpaceState::load_postings(uint32_t term_id) const {
  std::vector<ChunkLocation> chunks;
  // With one segment every chunk lives in segment 0 at the term's slot.
  if (!chunk_slots.empty()) {
    ZORBET_CHECK(postings_segments.size() == 1, "chunk slots without exactly one postings segment");
    if (term_id < chunk_slots.size() && chunk_slots[term_id] != kNoSlot) chunks.push_back({0, chunk_slots[term_id]});
  } else if (auto it = chunk_locations.find(term_id); it != chunk_locations.end()) {
    chunks = it->second;
  }
  std::vector<PostingList> sources;
  sources.reserve(chunks.size() + 1);
  for (const ChunkLocation& at : chunks) {
    Result<PostingList> chunk = read_chunk(at);
    if (!chunk.ok()) {
      // A chunk that does not decode makes the term absent; a broken
      // invariant is still reported.
      if (chunk.error().is_bug()) return std::move(chunk).error();
      return std::optional<PostingList>();
    }
    sources.push_back(std::move(chunk).value());
  }
  if (auto live = live_postings.find(term_id); live != live_postings.end()) {
    // The live list is copied so the state stays unchanged; its doc_freq is recounted from its
    // size.
    PostingList list = live->second;
    list.doc_freq = static_cast<uint32_t>(std::min<size_t>(list.size(), std::numeric_limits<uint32_t>::max()));
    sources.push_back(std::move(list));
  }
  if (sources.empty()) return std::optional<PostingList>();
  for (const PostingList& s : sources) ZORBET_TRY(check_columns(s));
  // A single source is returned as stored, without the ordinal sort.
  if (sources.size() == 1) return std::optional<PostingList>(std::move(sources.front()));
  return std::optional<PostingList>(merge_sources(sources));
}

std::unique_ptr<TermPostingsIter> TextSpaceState::term_postings_iter() const {
  // With no chunk index at all, only the live lists exist.
  if (chunk_slots.empty() && chunk_locations.empty()) return std::make_unique<LiveWalk>(*this);
  std::vector<uint32_t> live_only;
  for (const auto& [term, list] : live_postings) {
    // Terms that also have a chunk are left to the chunk walk, so each term is visited once.
    if (!has_chunk(term)) live_only.push_back(term);
  }
  if (!chunk_slots.empty()) return std::make_unique<SlotWalk>(*this, std::move(live_only));
  return std::make_unique<LocationWalk>(*this, std::move(live_only));
}

Status TextSpaceState::set_doc_lengths(const DocStatsRow& row) {
  ZORBET_CHECK(row.frame_id <= std::numeric_limits<uint32_t>::max(), "document ordinal past the 32-bit range");
  size_t d = static_cast<size_t>(row.frame_id);
  // Both columns grow together with zeros: frame 7 on 5-long columns makes them 8 long, with slots
  // 5 and 6 at zero.
  if (total_terms.size() < d + 1) {
    total_terms.resize(d + 1, 0);
    unique_terms.resize(d + 1, 0);
  }
  total_terms[d] = row.total_terms;
  unique_terms[d] = row.unique_terms;
  invalidate_caches();
  return ok_status();
}

Status TextSpaceState::set_doc_lengths(std::span<const DocStatsRow> rows) {
  size_t valid = 0;
  uint64_t largest = 0;
  // Finds the prefix of rows within the 32-bit range and the largest frame id among them, so the
  // columns grow once.
  for (; valid < rows.size() && rows[valid].frame_id <= std::numeric_limits<uint32_t>::max(); ++valid) {
    largest = std::max(largest, rows[valid].frame_id);
  }
  if (valid > 0) {
    const size_t slots = static_cast<size_t>(largest) + 1;
    if (total_terms.size() < slots) {
      total_terms.resize(slots, 0);
      unique_terms.resize(slots, 0);
    }
    for (size_t i = 0; i < valid; ++i) {
      const size_t d = static_cast<size_t>(rows[i].frame_id);
      total_terms[d] = rows[i].total_terms;
      unique_terms[d] = rows[i].unique_terms;
    }
    invalidate_caches();
  }
  // Checked after the valid prefix is written, so those rows stay set when the bug is reported.
  ZORBET_CHECK(valid == rows.size(), "document ordinal past the 32-bit range");
  return ok_status();
}

void TextSpaceState::invalidate_caches() {
  // Takes cache_lock_ so a concurrent with_caches never sees a half-emptied cache set.
  std::lock_guard<std::mutex> hold(cache_lock_);
  caches_.corpus_stats_cache.reset();
  caches_.excluded_corpus_stats.reset();
  caches_.bm25_norms.reset();
  caches_.count_norms.reset();
  caches_.tfidf_norms.clear();
  caches_.impact_postings.clear();
  caches_.ordinal_postings.clear();
}

}  // namespace zorbet
