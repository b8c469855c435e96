// The analysed texts staged for text indexing between a put and the next
// commit: per text space, frame id -> the frame's term counts. No term id is
// given out while a text is staged; the commit numbers the new terms.
//
// Layout of one space's staged texts (PendingTextIndex): the distinct terms
// once, in a StagingTermTable shared by all of them; each document a row
// (frame, collection, token count) naming a span of one flat vector of
// (staging term index, count) pairs; the rows in staging order. Frame ids
// are drawn ascending, so a new frame usually lands past the last row and
// the rows stay sorted by frame id (looked up by binary search); a frame
// staged out of that order switches the index to a hash lookup and the
// commit sorts the rows. Staging a frame again replaces its document: the
// row points at new pairs and the old ones are dropped by a later
// compaction.
//
// Plain values owned by the engine's staging (FileEngine::staging), changed
// only under the engine's write lock. A commit takes a space's whole index
// out and, when the commit fails before it is installed, merges it back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file/text/raw_token_memo.h"
#include "file/text/staging_term_table.h"

namespace zorbet {

// The analysed text of one frame as a value: what tests and diagnostics
// compare. The staging keeps it in the flat layout below.
struct PendingDoc {
  // Term -> how many times the analyzer produced it.
  std::unordered_map<std::string, uint32_t> term_counts;
  uint32_t collection_id = 0;
  // The number of tokens kept (truncated to 32 bits): the sum of the counts.
  uint32_t total_terms = 0;

  bool operator==(const PendingDoc&) const = default;
};

// One distinct term of a staged document and how often it occurs there.
struct StagedTermCount {
  uint32_t term = 0;  // staging index
  uint32_t count = 0;
};

// One staged document: its pairs are pairs()[first, first + distinct).
struct StagedDoc {
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  // The number of tokens kept, truncated to 32 bits.
  uint32_t total_terms = 0;
  uint64_t first = 0;
  uint32_t distinct = 0;
};

// The texts staged for one text space.
class PendingTextIndex {
 public:
  // Stages one document, replacing what was staged for the frame: begin(),
  // add() once per token in text order, finish(). Nothing is visible before
  // finish(); a begin() without finish() is dropped by the next begin().
  void begin(uint64_t frame_id, uint32_t collection_id);
  void add(std::string_view term) { add_index(intern(term)); }
  void finish();
  // add() in two steps: the staging index of a term (added to the table
  // when new), then one occurrence of the term with that index.
  uint32_t intern(std::string_view term) { return terms_.intern(term); }
  void add_index(uint32_t term);

  // A memo of the space's analyzer for the staging: raw token -> the
  // staging index of its term, or kDropped when the analyzer drops it. It
  // belongs with the term table, whose indexes it holds; nothing else
  // reads it (not even ==).
  static constexpr uint32_t kDropped = StagingTermTable::kAbsent;
  RawTokenMemo& memo() { return memo_; }
  const RawTokenMemo& memo() const { return memo_; }
  // The three steps over a list of tokens.
  void stage(uint64_t frame_id, uint32_t collection_id, std::span<const std::string> tokens);
  void stage(uint64_t frame_id, uint32_t collection_id, std::initializer_list<std::string_view> tokens);

  // Adds every document of `older` whose frame is not staged here (a later
  // staging wins). Leaves `older` empty.
  void merge_older(PendingTextIndex&& older);

  bool empty() const { return docs_.empty(); }
  size_t size() const { return docs_.size(); }
  size_t count(uint64_t frame_id) const { return locate(frame_id) ? 1 : 0; }
  // The document of `frame_id` as a value; nothing when it is not staged.
  std::optional<PendingDoc> find(uint64_t frame_id) const;
  // As find(), for a frame known to be staged (std::out_of_range otherwise,
  // as a map's at()).
  PendingDoc at(uint64_t frame_id) const;

  // The documents in staging order, one per frame.
  std::span<const StagedDoc> docs() const { return docs_; }
  // Whether docs() ascends by frame id.
  bool ascending() const { return ascending_; }
  // Indexes into docs(), ascending by frame id.
  std::vector<uint32_t> frame_order() const;
  std::span<const StagedTermCount> pairs_of(const StagedDoc& doc) const {
    return std::span<const StagedTermCount>(pairs_).subspan(doc.first, doc.distinct);
  }
  // Every term ever added; some may belong to no staged document any more.
  const StagingTermTable& terms() const { return terms_; }

  // The same frames with the same documents, however laid out.
  bool operator==(const PendingTextIndex& other) const;

 private:
  // The row of `frame_id`, or nothing.
  std::optional<uint32_t> locate(uint64_t frame_id) const;
  // Drops the pairs no row names, when they are the larger part.
  void maybe_compact();

  StagingTermTable terms_;
  RawTokenMemo memo_;
  std::vector<StagedTermCount> pairs_;
  std::vector<StagedDoc> docs_;
  // Used when !ascending_: frame id -> row.
  std::unordered_map<uint64_t, uint32_t> rows_by_frame_;
  bool ascending_ = true;
  // Pairs named by some row.
  size_t live_pairs_ = 0;
  // Per staging term: where its pair of the document being staged is, when
  // that position lies in the current document and names the term.
  std::vector<uint64_t> open_pair_;
  // The document being staged.
  StagedDoc open_;
  uint64_t open_tokens_ = 0;
  bool staging_ = false;
};

// Text space id -> its staged texts.
using PendingTextDocs = std::unordered_map<uint32_t, PendingTextIndex>;

}  // namespace zorbet
