#include "file/text/text_indexer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "format/term_dictionary_segment.h"

namespace zorbet {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// A set of terms (views into the staged documents), each with a value:
// open addressing over a power-of-two table, the hash kept beside the view.
// Terms repeat across documents far more often than they are new, so a
// probe that compares cached hashes first and allocates nothing is what
// this step costs.
class TermTable {
 public:
  static constexpr uint32_t kNone = kU32Max;

  size_t size() const { return size_; }

  static uint64_t hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

  // Inserts `term`, whose hash is `h`, (with no value) unless it is present.
  void insert_hashed(std::string_view term, uint64_t h) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{term, h, kNone, true};
        ++size_;
        return;
      }
      if (slot.hash == h && slot.term == term) return;
    }
  }

  // The value of `term`, or null when it is absent.
  uint32_t* find(std::string_view term) { return find_hashed(term, hash(term)); }
  uint32_t* find_hashed(std::string_view term, uint64_t h) {
    if (slots_.empty()) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == h && slot.term == term) return &slot.value;
    }
  }

  // Every term with its value, in no particular order.
  template <class F>
  void for_each(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.used) f(slot.term, slot.value);
    }
  }

  // Adds every term of `other`.
  void merge(const TermTable& other) {
    for (const Slot& slot : other.slots_) {
      if (slot.used) insert_hashed(slot.term, slot.hash);
    }
  }

  void swap(TermTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
  }

 private:
  struct Slot {
    std::string_view term;
    uint64_t hash = 0;
    uint32_t value = kNone;
    bool used = false;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      size_t i = slot.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// One (document, term) occurrence; sorted by term, then frame, these are the
// postings of the commit grouped by term.
struct TermDocPair {
  uint64_t frame_id = 0;
  uint32_t term_id = 0;
  uint32_t collection_id = 0;
  uint32_t count = 0;
};

uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kU32Max : sum;
}

// One entry of a document's term counts with the term's hash, laid out
// document after document: the pairs are made from these in one linear
// pass instead of a second walk through every document's map.
struct DocTerm {
  std::string_view term;
  uint64_t hash = 0;
  uint32_t count = 0;
};

// Every distinct term of the documents. The documents are split by halving
// over the process-wide pool down to single documents; each part fills a set
// of its own, and two halves merge into the larger set. Each part also
// copies its documents' entries to their places in `flat` (document d from
// `starts[d]`), which no other part writes.
class DistinctTerms {
 public:
  DistinctTerms(const std::vector<const PendingDoc*>& docs, const std::vector<size_t>& starts,
                std::vector<DocTerm>& flat)
      : docs_(docs), starts_(starts), flat_(flat) {}
  DistinctTerms(DistinctTerms& other, tbb::split) : docs_(other.docs_), starts_(other.starts_), flat_(other.flat_) {}

  void operator()(const tbb::blocked_range<size_t>& part) {
    for (size_t i = part.begin(); i != part.end(); ++i) {
      DocTerm* out = flat_.data() + starts_[i];
      for (const auto& [term, count] : docs_[i]->term_counts) {
        const uint64_t h = TermTable::hash(term);
        *out++ = DocTerm{term, h, count};
        terms_.insert_hashed(term, h);
      }
    }
  }
  void join(DistinctTerms& other) {
    if (terms_.size() < other.terms_.size()) terms_.swap(other.terms_);
    terms_.merge(other.terms_);
  }
  TermTable take() { return std::move(terms_); }

 private:
  const std::vector<const PendingDoc*>& docs_;
  const std::vector<size_t>& starts_;
  std::vector<DocTerm>& flat_;
  TermTable terms_;
};

TermTable distinct_terms(const std::vector<const PendingDoc*>& docs, const std::vector<size_t>& starts,
                         std::vector<DocTerm>& flat) {
  DistinctTerms body(docs, starts, flat);
  tbb::parallel_reduce(tbb::blocked_range<size_t>(0, docs.size(), 1), body);
  return body.take();
}

// Adds the time since `start` to the report's sub-phase and restarts.
void lap(CommitReport& report, TextPhase phase, std::chrono::steady_clock::time_point& start) {
  const auto now = std::chrono::steady_clock::now();
  report.text_phases[phase] += std::chrono::duration_cast<CommitReport::Duration>(now - start);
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
  size_t i = 0, j = 0;
  while (i < live.size() || j < add.size()) {
    if (j == add.size() || (i < live.size() && live.ordinals[i] < add.ordinals[j])) {
      take(live, i++);
    } else {
      if (i < live.size() && live.ordinals[i] == add.ordinals[j]) ++i;
      take(add, j++);
    }
  }
  out.doc_freq = static_cast<uint32_t>(std::min<size_t>(out.size(), kU32Max));
  live = std::move(out);
}

}  // namespace

PendingDoc count_terms(uint32_t collection_id, std::vector<std::string> tokens) {
  PendingDoc doc;
  doc.collection_id = collection_id;
  doc.total_terms = static_cast<uint32_t>(tokens.size());
  doc.term_counts.reserve(tokens.size());
  for (std::string& token : tokens) ++doc.term_counts.try_emplace(std::move(token), 0).first->second;
  return doc;
}

Result<TextIndexBuild> index_commit_texts(uint32_t text_space_id, const PendingTextIndex& docs,
                                          const TextSpaceState& state, const TextIndexHeads& previous,
                                          CommitReport& report, const TextSegmentLimits& limits) {
  auto clock = std::chrono::steady_clock::now();
  // The pending index is ordered by frame id already.
  std::vector<const PendingDoc*> ordered;
  std::vector<uint64_t> frame_ids;
  ordered.reserve(docs.size());
  frame_ids.reserve(docs.size());
  // Where each document's entries start in `flat`.
  std::vector<size_t> doc_starts;
  doc_starts.reserve(docs.size() + 1);
  doc_starts.push_back(0);
  for (const auto& [frame_id, doc] : docs) {
    ZORBET_CHECK(frame_id <= kU32Max, "staged document past the 32-bit ordinal range");
    frame_ids.push_back(frame_id);
    ordered.push_back(&doc);
    doc_starts.push_back(doc_starts.back() + doc.term_counts.size());
  }

  // Distinct terms, each looked up once; the new ones in term byte order.
  // `ids` holds each term's id once known.
  std::vector<DocTerm> flat(doc_starts.back());
  TermTable ids = distinct_terms(ordered, doc_starts, flat);
  std::vector<std::string_view> fresh;
  ids.for_each([&](std::string_view term, uint32_t& id) {
    if (std::optional<uint32_t> known = state.lookup_term_id(term)) {
      id = *known;
    } else {
      fresh.push_back(term);
    }
  });
  std::sort(fresh.begin(), fresh.end(), term_bytes_less);
  lap(report, kTextTermUnion, clock);

  TextIndexBuild out;
  out.text_space_id = text_space_id;
  TextIndexDelta& delta = out.delta;
  delta.text_space_id = text_space_id;
  const uint32_t first_new_id = state.next_term_id;
  uint32_t next_id = first_new_id;
  delta.new_terms.reserve(fresh.size());
  for (std::string_view term : fresh) {
    if (next_id == kU32Max) return Error::format("text-space term_id space exhausted");
    *ids.find(term) = next_id;
    delta.new_terms.emplace_back(std::string(term), next_id);
    ++next_id;
  }
  delta.next_term_id = next_id;
  lap(report, kTextTermIds, clock);

  // Each distinct term's rank in ascending id order: the pairs are grouped
  // by a counting sort on it, which keeps the frame order they are made in.
  std::vector<std::pair<uint32_t, std::string_view>> by_id;
  by_id.reserve(ids.size());
  ids.for_each([&](std::string_view term, uint32_t id) { by_id.emplace_back(id, term); });
  std::sort(by_id.begin(), by_id.end());
  for (uint32_t rank = 0; rank < by_id.size(); ++rank) *ids.find(by_id[rank].second) = rank;
  std::vector<size_t> starts(by_id.size() + 1, 0);

  delta.rows.reserve(ordered.size());
  std::vector<TermDocPair> made;
  made.reserve(flat.size());
  for (size_t d = 0; d < ordered.size(); ++d) {
    const PendingDoc& doc = *ordered[d];
    DocStatsRow row;
    row.frame_id = frame_ids[d];
    row.collection = doc.collection_id;
    row.text_space_id = text_space_id;
    row.field_lengths = {doc.total_terms};
    row.total_terms = doc.total_terms;
    row.unique_terms = static_cast<uint32_t>(doc.term_counts.size());
    delta.rows.push_back(std::move(row));
    for (size_t k = doc_starts[d]; k < doc_starts[d + 1]; ++k) {
      const uint32_t* rank = ids.find_hashed(flat[k].term, flat[k].hash);
      ZORBET_CHECK(rank != nullptr, "term_id missing after assignment");
      made.push_back({frame_ids[d], *rank, doc.collection_id, flat[k].count});
      ++starts[*rank + 1];
    }
  }
  flat = {};
  for (size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
  // By term id, then frame id.
  std::vector<TermDocPair> pairs(made.size());
  for (const TermDocPair& p : made) {
    TermDocPair& at = pairs[starts[p.term_id]++];
    at = p;
    at.term_id = by_id[p.term_id].first;
  }
  made = {};
  lap(report, kTextRows, clock);

  std::vector<TermDictionaryEntry> entries;
  entries.reserve(fresh.size());
  std::vector<TermPostings> lists;
  for (size_t run = 0; run < pairs.size();) {
    const uint32_t term_id = pairs[run].term_id;
    size_t end = run;
    while (end < pairs.size() && pairs[end].term_id == term_id) ++end;
    TermPostings encoded;
    encoded.term_id = term_id;
    encoded.postings.reserve(end - run);
    PostingList list;
    list.term_id = term_id;
    list.doc_freq = static_cast<uint32_t>(std::min<size_t>(end - run, kU32Max));
    list.ordinals.reserve(end - run);
    list.term_freqs.reserve(end - run);
    list.collection_ids.assign(end - run, 0);
    list.field_masks.assign(end - run, 1);
    uint64_t total_tf = 0;
    for (size_t k = run; k < end; ++k) {
      const TermDocPair& p = pairs[k];
      Posting posting;
      posting.frame_id = p.frame_id;
      posting.collection_id = p.collection_id;
      posting.field_mask = 1;
      posting.term_freq = p.count;
      encoded.postings.push_back(posting);
      list.ordinals.push_back(p.frame_id);
      list.term_freqs.push_back(p.count);
      list.collection_ids[k - run] = p.collection_id;
      total_tf += p.count;
    }
    if (term_id >= first_new_id) {
      entries.push_back({term_id, delta.new_terms[term_id - first_new_id].first, total_tf, list.doc_freq});
    }
    lists.push_back(std::move(encoded));
    delta.postings.push_back(std::move(list));
    run = end;
  }
  lap(report, kTextPostings, clock);

  ZORBET_ASSIGN_OR_RETURN(out.term_dictionary.bytes,
                          encode_term_dictionary_segment(text_space_id, previous.term_dictionary, entries, limits));
  out.term_dictionary.item_count = static_cast<uint32_t>(entries.size());
  ZORBET_ASSIGN_OR_RETURN(out.postings.bytes, encode_postings_segment(text_space_id, previous.postings, lists, limits));
  out.postings.item_count = static_cast<uint32_t>(lists.size());
  ZORBET_ASSIGN_OR_RETURN(out.doc_stats.bytes,
                          encode_doc_stats_segment(text_space_id, previous.doc_stats, delta.rows, limits));
  out.doc_stats.item_count = static_cast<uint32_t>(delta.rows.size());
  lap(report, kTextEncode, clock);
  return out;
}

Status apply_text_index_delta(TextSpaceState& state, TextIndexDelta delta) {
  for (auto& [term, id] : delta.new_terms) state.new_terms.insert_or_assign(std::move(term), id);
  state.next_term_id = std::max(state.next_term_id, delta.next_term_id);
  for (PostingList& list : delta.postings) {
    uint32_t& df = state.doc_freq_by_term[list.term_id];
    df = saturating_add(df, list.doc_freq);
    auto [live, inserted] = state.live_postings.try_emplace(list.term_id);
    if (inserted) {
      live->second = std::move(list);
    } else {
      merge_live(live->second, list);
    }
  }
  for (const DocStatsRow& row : delta.rows) ZORBET_TRY(state.set_doc_lengths(row));
  state.invalidate_caches();
  return ok_status();
}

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
