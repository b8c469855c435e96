/*
 * Stages analysed documents as rows over one flat vector of (staging term index, count) pairs.
 * begin() opens a document at the end of the pairs, add_index() counts its terms there, and
 * finish() files it either as a new row or in place of the frame's earlier row. merge_older()
 * replays another index's documents through the same begin()/finish() path. Rows are found by
 * binary search while frames arrive in ascending order, and by rows_by_frame_ once that order
 * breaks; replaced rows leave dead pairs that maybe_compact() drops once they outnumber the live
 * ones.
 */
#include "file/text/pending_text.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace zorbet {
namespace {

// Marks an open_pair_ entry with no position; such an entry always fails the range test in
// add_index.
constexpr uint64_t kNoPair = ~uint64_t{0};
// Below this many pairs, dead ones are not worth a compaction.
constexpr size_t kCompactFloor = 4096;
// Distinct terms of a document found by scanning its pairs.
constexpr size_t kScanLimit = 16;

}  // namespace

void PendingTextIndex::begin(uint64_t frame_id, uint32_t collection_id) {
  // An unfinished document is dropped.
  if (staging_) pairs_.resize(open_.first);
  open_ = StagedDoc{frame_id, collection_id, 0, pairs_.size(), 0};
  open_tokens_ = 0;
  staging_ = true;
}

void PendingTextIndex::add_index(uint32_t index) {
  ++open_tokens_;
  // A document's first few distinct terms are found by a scan of its
  // pairs, which stay in cache; past them, through open_pair_, which then
  // learns the scanned ones.
  const size_t distinct = pairs_.size() - open_.first;
  if (distinct < kScanLimit) {
    for (size_t at = open_.first; at < pairs_.size(); ++at) {
      if (pairs_[at].term == index) {
        ++pairs_[at].count;
        return;
      }
    }
    pairs_.push_back(StagedTermCount{index, 1});
    // When the 16th distinct term is added, open_pair_ is sized to the term table and filled with
    // the positions of all scanned pairs, so the lookup path below finds those terms too.
    if (distinct + 1 == kScanLimit) {
      if (open_pair_.size() < terms_.size()) open_pair_.resize(terms_.size(), kNoPair);
      for (size_t at = open_.first; at < pairs_.size(); ++at) open_pair_[pairs_[at].term] = at;
    }
    return;
  }
  // An index beyond the size chosen at the switch still gets an entry, because the vector grows to
  // hold it.
  if (index >= open_pair_.size()) open_pair_.resize(static_cast<size_t>(index) + 1, kNoPair);
  // A position inside the open document that names this term is its pair:
  // each term has at most one pair per document, so a stale position (from
  // an earlier document or before a compaction) either falls outside the
  // document or fails the term test.
  const uint64_t at = open_pair_[index];
  if (at >= open_.first && at < pairs_.size() && pairs_[at].term == index) {
    ++pairs_[at].count;
  } else {
    open_pair_[index] = pairs_.size();
    pairs_.push_back(StagedTermCount{index, 1});
  }
}

void PendingTextIndex::finish() {
  if (!staging_) return;
  staging_ = false;
  // Example: a document whose tokens are a b a gives two pairs, so distinct is 2 and total_terms
  // is 3.
  open_.distinct = static_cast<uint32_t>(pairs_.size() - open_.first);
  open_.total_terms = static_cast<uint32_t>(open_tokens_);
  const uint64_t frame_id = open_.frame_id;
  // The common case: a frame past every staged one.
  const bool past_last = docs_.empty() || (ascending_ && frame_id > docs_.back().frame_id);
  if (std::optional<uint32_t> row = past_last ? std::nullopt : locate(frame_id)) {
    // The replaced row's old pairs stay in pairs_ but leave the live count, which is what
    // maybe_compact() measures.
    live_pairs_ -= docs_[*row].distinct;
    docs_[*row] = open_;
    live_pairs_ += open_.distinct;
    maybe_compact();
    return;
  }
  // Example: with rows for frames 3 and 7, a new frame 5 finds no row by binary search. Every
  // existing row then goes into rows_by_frame_, and 5 is appended as row 2; from then on docs() is
  // unsorted and locate() uses the map.
  if (ascending_ && !past_last) {
    ascending_ = false;
    rows_by_frame_.reserve(docs_.size() + 1);
    for (uint32_t r = 0; r < docs_.size(); ++r) rows_by_frame_.emplace(docs_[r].frame_id, r);
  }
  if (!ascending_) rows_by_frame_.emplace(frame_id, static_cast<uint32_t>(docs_.size()));
  docs_.push_back(open_);
  live_pairs_ += open_.distinct;
}

void PendingTextIndex::stage(uint64_t frame_id, uint32_t collection_id, std::span<const std::string> tokens) {
  begin(frame_id, collection_id);
  for (const std::string& token : tokens) add(token);
  finish();
}

void PendingTextIndex::stage(uint64_t frame_id, uint32_t collection_id,
                             std::initializer_list<std::string_view> tokens) {
  begin(frame_id, collection_id);
  for (const std::string_view token : tokens) add(token);
  finish();
}

void PendingTextIndex::merge_older(PendingTextIndex&& older) {
  // With nothing staged here the older index is taken whole. Resetting it afterwards leaves it in
  // a known empty state rather than a moved-from one.
  if (docs_.empty() && !staging_) {
    *this = std::move(older);
    older = PendingTextIndex();
    return;
  }
  for (const StagedDoc& doc : older.docs_) {
    // A frame already staged here is the newer one and wins.
    if (locate(doc.frame_id)) continue;
    begin(doc.frame_id, doc.collection_id);
    // The pairs of one document name distinct terms already.
    for (const StagedTermCount& p : older.pairs_of(doc)) {
      // Staging indexes differ between the two tables, so each term is re-interned by its bytes.
      // The view into older's arena stays valid because only this table's arena grows.
      pairs_.push_back(StagedTermCount{terms_.intern(older.terms_.term(p.term)), p.count});
    }
    // The pairs bypass add_index(), so the token count is restored directly for finish() to
    // record.
    open_tokens_ = doc.total_terms;
    finish();
  }
  older = PendingTextIndex();
}

std::optional<uint32_t> PendingTextIndex::locate(uint64_t frame_id) const {
  if (!ascending_) {
    auto it = rows_by_frame_.find(frame_id);
    if (it == rows_by_frame_.end()) return std::nullopt;
    return it->second;
  }
  // Valid only while ascending_, when rows are sorted by frame id and each frame has one row.
  auto it = std::lower_bound(docs_.begin(), docs_.end(), frame_id,
                             [](const StagedDoc& d, uint64_t f) { return d.frame_id < f; });
  if (it == docs_.end() || it->frame_id != frame_id) return std::nullopt;
  return static_cast<uint32_t>(it - docs_.begin());
}

void PendingTextIndex::maybe_compact() {
  // Example: 5000 pairs with 2000 live have 3000 dead, which outnumber the live ones, so they are
  // compacted. Below 4096 pairs no compaction happens.
  if (pairs_.size() < kCompactFloor || pairs_.size() - live_pairs_ <= live_pairs_) return;
  std::vector<StagedTermCount> kept;
  kept.reserve(live_pairs_);
  // Rows are copied in staging order, and each row's first is rewritten to its new position.
  for (StagedDoc& doc : docs_) {
    const std::span<const StagedTermCount> from = pairs_of(doc);
    doc.first = kept.size();
    kept.insert(kept.end(), from.begin(), from.end());
  }
  pairs_ = std::move(kept);
}

std::vector<uint32_t> PendingTextIndex::frame_order() const {
  std::vector<uint32_t> order(docs_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Each frame id has one row, so the sort has no ties.
  if (!ascending_) {
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return docs_[a].frame_id < docs_[b].frame_id; });
  }
  return order;
}

std::optional<PendingDoc> PendingTextIndex::find(uint64_t frame_id) const {
  const std::optional<uint32_t> row = locate(frame_id);
  if (!row) return std::nullopt;
  const StagedDoc& doc = docs_[*row];
  PendingDoc out;
  out.collection_id = doc.collection_id;
  out.total_terms = doc.total_terms;
  out.term_counts.reserve(doc.distinct);
  for (const StagedTermCount& p : pairs_of(doc)) out.term_counts.emplace(std::string(terms_.term(p.term)), p.count);
  return out;
}

PendingDoc PendingTextIndex::at(uint64_t frame_id) const {
  std::optional<PendingDoc> doc = find(frame_id);
  if (!doc) throw std::out_of_range("PendingTextIndex::at: frame not staged");
  return std::move(*doc);
}

bool PendingTextIndex::operator==(const PendingTextIndex& other) const {
  if (docs_.size() != other.docs_.size()) return false;
  // Staging indexes are local to each table, so documents are compared as (term bytes, count)
  // lists, sorted to ignore pair order.
  auto counts = [](const PendingTextIndex& index, const StagedDoc& doc) {
    std::vector<std::pair<std::string_view, uint32_t>> out;
    out.reserve(doc.distinct);
    for (const StagedTermCount& p : index.pairs_of(doc)) out.emplace_back(index.terms_.term(p.term), p.count);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Equal row counts, plus every frame here being found in `other`, make the match one-to-one,
  // since each frame has one row.
  for (const StagedDoc& doc : docs_) {
    const std::optional<uint32_t> row = other.locate(doc.frame_id);
    if (!row) return false;
    const StagedDoc& theirs = other.docs_[*row];
    if (doc.collection_id != theirs.collection_id || doc.total_terms != theirs.total_terms) return false;
    if (counts(*this, doc) != counts(other, theirs)) return false;
  }
  return true;
}

}  // namespace zorbet
