/*
 * Turns one commit's staged documents for a text space into three encoded payloads and a
 * TextIndexDelta, and separately folds such a delta into a TextSpaceState. index_commit_texts
 * counts each staging term's documents in frame order and resolves ids through the state. It
 * numbers unseen terms from next_term_id in byte order, groups the term-document pairs by a
 * counting sort over term rank, and builds one posting list per term before encoding against the
 * previous chain heads. apply_text_index_delta later adds the delta's terms, frequencies, postings
 * and document lengths to the state. Each phase's elapsed time is added to the caller's
 * TextIndexPhases through lap.
 */
#include "file/text/text_indexer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>

#include "format/term_dictionary_segment.h"

namespace zorbet {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps instead of wrapping: 4294967290 + 10 yields 4294967295.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kU32Max : sum;
}

// Adds the time since `start` to the sub-phase and restarts.
void lap(TextIndexPhases& phases, TextPhase phase, std::chrono::steady_clock::time_point& start) {
  const auto now = std::chrono::steady_clock::now();
  phases[phase] += std::chrono::duration_cast<TextIndexPhases::Duration>(now - start);
  // Restarting at `now` makes consecutive laps cover disjoint intervals, so the phase sums add up
  // to the whole call.
  start = now;
}

// Merges `add` (ascending by ordinal) into `live` (the same); a frame in
// both keeps its place with `add`'s frequency, collection and mask.
void merge_live(PostingList& live, const PostingList& add) {
  PostingList out;
  out.term_id = live.term_id;
  const size_t cap = live.size() + add.size();
  out.ordinals.reserve(cap);
  out.term_freqs.reserve(cap);
  out.collection_ids.reserve(cap);
  out.field_masks.reserve(cap);
  auto take = [&out](const PostingList& from, size_t i) {
    out.ordinals.push_back(from.ordinals[i]);
    out.term_freqs.push_back(from.term_freqs[i]);
    out.collection_ids.push_back(from.collection_ids[i]);
    out.field_masks.push_back(from.field_masks[i]);
  };
  // Two-pointer merge. On equal ordinals the live posting is skipped (++i) and add's is taken, so
  // live [1,3] and add [3,5] give [1, 3 from add, 5].
  size_t i = 0, j = 0;
  while (i < live.size() || j < add.size()) {
    if (j == add.size() || (i < live.size() && live.ordinals[i] < add.ordinals[j])) {
      take(live, i++);
    } else {
      if (i < live.size() && live.ordinals[i] == add.ordinals[j]) ++i;
      take(add, j++);
    }
  }
  // doc_freq is recounted from the merged size, clamped to u32 max, so a replaced frame is counted
  // once.
  out.doc_freq = static_cast<uint32_t>(std::min<size_t>(out.size(), kU32Max));
  live = std::move(out);
}

}  // namespace

Result<TextIndexBuild> index_commit_texts(uint32_t text_space_id, const PendingTextIndex& docs,
                                          const TextSpaceState& state, const TextIndexHeads& previous,
                                          TextIndexPhases& phases, const TextSegmentLimits& limits) {
  auto clock = std::chrono::steady_clock::now();
  const std::span<const StagedDoc> staged = docs.docs();
  const std::vector<uint32_t> order = docs.frame_order();
  const StagingTermTable& terms = docs.terms();
  const uint32_t term_count = terms.size();
  // Each staging term's document count in this commit; terms only replaced
  // documents used count nothing and are left out.
  std::vector<uint32_t> doc_counts(term_count, 0);
  for (const uint32_t d : order) {
    // Frame ids become posting ordinals, so one above u32 max fails the build before any counting.
    ZORBET_CHECK(staged[d].frame_id <= kU32Max, "staged document past the 32-bit ordinal range");
    // Each (document, term) pair adds one; these counts size the counting-sort buckets below.
    for (const StagedTermCount& p : docs.pairs_of(staged[d])) ++doc_counts[p.term];
  }

  // Each used term looked up once; the new ones in term byte order.
  // `ids` holds each staging term's id once known.
  std::vector<uint32_t> ids(term_count, kU32Max);
  std::vector<uint32_t> known, fresh;
  for (uint32_t t = 0; t < term_count; ++t) {
    // Terms only replaced documents used get no id and no posting list.
    if (doc_counts[t] == 0) continue;
    if (std::optional<uint32_t> id = state.lookup_term_id(terms.term(t))) {
      ids[t] = *id;
      known.push_back(t);
    } else {
      fresh.push_back(t);
    }
  }
  // Sorting by term bytes makes new ids rise with byte order.
  std::sort(fresh.begin(), fresh.end(),
            [&terms](uint32_t a, uint32_t b) { return term_bytes_less(terms.term(a), terms.term(b)); });
  lap(phases, kTextTermUnion, clock);

  TextIndexBuild out;
  out.text_space_id = text_space_id;
  TextIndexDelta& delta = out.delta;
  delta.text_space_id = text_space_id;
  const uint32_t first_new_id = state.next_term_id;
  uint32_t next_id = first_new_id;
  delta.new_terms.reserve(fresh.size());
  for (const uint32_t t : fresh) {
    // An id equal to u32 max is never handed out. The error discards every id numbered so far, and
    // the state is untouched.
    if (next_id == kU32Max) return Error::format("text-space term_id space exhausted");
    ids[t] = next_id;
    delta.new_terms.emplace_back(std::string(terms.term(t)), next_id);
    ++next_id;
  }
  // The delta carries the next free id; the state only takes it when the delta is applied.
  delta.next_term_id = next_id;
  lap(phases, kTextTermIds, clock);

  // The used terms in ascending id order: the known ones (all below
  // first_new_id) by id, then the new ones as numbered. The postings are
  // grouped by a counting sort on this rank, made in frame order.
  std::sort(known.begin(), known.end(), [&ids](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  std::vector<uint32_t> by_rank = std::move(known);
  by_rank.insert(by_rank.end(), fresh.begin(), fresh.end());
  std::vector<uint32_t> rank_of(term_count, kU32Max);
  std::vector<size_t> starts(by_rank.size() + 1, 0);
  for (uint32_t r = 0; r < by_rank.size(); ++r) {
    rank_of[by_rank[r]] = r;
    // Prefix sums of bucket sizes: doc counts 2 and 3 for ranks 0 and 1 give starts [0, 2, 5], so
    // rank 1 owns made[2..5).
    starts[r + 1] = starts[r] + doc_counts[by_rank[r]];
  }
  // One scattered write per pair: the three columns side by side.
  struct Made {
    uint64_t frame;
    uint32_t freq;
    uint32_t collection;
  };
  std::vector<Made> made(starts.back());
  {
    // Per-rank write cursors. Documents are visited in frame_order, so each bucket fills in that
    // order, which the delta lists as ascending frame ids.
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    delta.rows.reserve(order.size());
    for (const uint32_t d : order) {
      const StagedDoc& doc = staged[d];
      DocStatsRow row;
      row.frame_id = doc.frame_id;
      row.collection = doc.collection_id;
      row.text_space_id = text_space_id;
      // One field per document, so its single length is the document's total term count.
      row.field_lengths = {doc.total_terms};
      row.total_terms = doc.total_terms;
      row.unique_terms = doc.distinct;
      delta.rows.push_back(std::move(row));
      for (const StagedTermCount& p : docs.pairs_of(doc)) {
        // The term's rank picks its bucket; the cursor then advances past the written slot.
        made[next[rank_of[p.term]]++] = Made{doc.frame_id, p.count, doc.collection_id};
      }
    }
  }
  lap(phases, kTextRows, clock);

  std::vector<TermDictionaryEntry> entries;
  entries.reserve(fresh.size());
  delta.postings.reserve(by_rank.size());
  for (uint32_t r = 0; r < by_rank.size(); ++r) {
    const uint32_t term_id = ids[by_rank[r]];
    const size_t begin = starts[r], n = starts[r + 1] - begin;
    PostingList list;
    list.term_id = term_id;
    list.doc_freq = static_cast<uint32_t>(std::min<size_t>(n, kU32Max));
    list.ordinals.resize(n);
    list.term_freqs.resize(n);
    list.collection_ids.resize(n);
    // Every posting carries field mask 1, matching the single field.
    list.field_masks.assign(n, 1);
    uint64_t total_tf = 0;
    for (size_t k = 0; k < n; ++k) {
      const Made& m = made[begin + k];
      list.ordinals[k] = m.frame;
      list.term_freqs[k] = m.freq;
      list.collection_ids[k] = m.collection;
      total_tf += m.freq;
    }
    // Only new terms get dictionary entries. new_terms was filled consecutively from first_new_id,
    // so term_id - first_new_id indexes its own pair.
    if (term_id >= first_new_id) {
      entries.push_back({term_id, delta.new_terms[term_id - first_new_id].first, total_tf, list.doc_freq});
    }
    delta.postings.push_back(std::move(list));
  }
  lap(phases, kTextPostings, clock);

  // Each encoder takes the previous head, chaining the new segment to it. Any failure returns
  // before the state could change.
  ZORBET_ASSIGN_OR_RETURN(out.term_dictionary.bytes,
                          encode_term_dictionary_segment(text_space_id, previous.term_dictionary, entries, limits));
  out.term_dictionary.item_count = static_cast<uint32_t>(entries.size());
  ZORBET_ASSIGN_OR_RETURN(out.postings.bytes,
                          encode_postings_segment_columns(text_space_id, previous.postings, delta.postings, limits));
  out.postings.item_count = static_cast<uint32_t>(delta.postings.size());
  ZORBET_ASSIGN_OR_RETURN(out.doc_stats.bytes,
                          encode_doc_stats_segment(text_space_id, previous.doc_stats, delta.rows, limits));
  out.doc_stats.item_count = static_cast<uint32_t>(delta.rows.size());
  lap(phases, kTextEncode, clock);
  return out;
}

Status apply_text_index_delta(TextSpaceState& state, TextIndexDelta delta) {
  // insert_or_assign replaces the id of a term already present instead of keeping the old one.
  for (auto& [term, id] : delta.new_terms) state.new_terms.insert_or_assign(std::move(term), id);
  // max keeps next_term_id from moving backwards.
  state.next_term_id = std::max(state.next_term_id, delta.next_term_id);
  for (PostingList& list : delta.postings) {
    // operator[] creates a zero entry for a term seen for the first time.
    uint32_t& df = state.doc_freq_by_term[list.term_id];
    df = saturating_add(df, list.doc_freq);
    // A term's first live list is moved in whole; later lists merge by ordinal.
    auto [live, inserted] = state.live_postings.try_emplace(list.term_id);
    if (inserted) {
      live->second = std::move(list);
    } else {
      merge_live(live->second, list);
    }
  }
  // set_doc_lengths empties the caches only when it sets a row, so the following call covers a
  // delta with no rows but new postings.
  ZORBET_TRY(state.set_doc_lengths(std::span<const DocStatsRow>(delta.rows)));
  state.invalidate_caches();
  return ok_status();
}

// Linear search by space id. The returned reference points into `roots` and does not survive a
// later append to it.
TextIndexRoot& text_index_root_mut(std::vector<TextIndexRoot>& roots, uint32_t text_space_id) {
  for (TextIndexRoot& root : roots) {
    if (root.text_space_id == text_space_id) return root;
  }
  TextIndexRoot fresh;
  fresh.text_space_id = text_space_id;
  roots.push_back(std::move(fresh));
  return roots.back();
}

}  // namespace zorbet
