// Text indexing at commit without an engine: the payloads and the delta
// built from staged documents, the numbering of new terms, and the state
// after the delta is applied.
#include "file/text/text_indexer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "file/engine/commit/commit_report.h"
#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/term_dictionary_segment.h"
#include "support/text_state_view.h"

namespace zorbet {
namespace {

using test::view_of;

// Stages `tokens` as the document of `frame`.
void stage(PendingTextIndex& docs, uint64_t frame, const std::vector<std::string>& tokens, uint32_t collection = 1) {
  docs.stage(frame, collection, tokens);
}

// The staged value of `tokens`, staged alone.
PendingDoc doc(const std::vector<std::string>& tokens, uint32_t collection = 1) {
  PendingTextIndex one;
  stage(one, 1, tokens, collection);
  return one.at(1);
}

// The (id, bytes) records of a term dictionary payload.
std::vector<std::pair<uint32_t, std::string>> dictionary_of(const Bytes& payload) {
  DecodedTermDictionary d = decode_term_dictionary_segment(payload).value();
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const TermRecordRef& r : d.records) {
    out.emplace_back(r.term_id,
                     std::string(reinterpret_cast<const char*>(payload.data()) + r.term_offset, r.term_length));
  }
  return out;
}

TEST(CountTerms, CountsEachTokenAndKeepsTheTokenCount) {
  PendingDoc d = doc({"b", "a", "b", "c", "b"}, 7);
  EXPECT_EQ(d.collection_id, 7u);
  EXPECT_EQ(d.total_terms, 5u);
  EXPECT_EQ(d.term_counts, (std::unordered_map<std::string, uint32_t>{{"a", 1}, {"b", 3}, {"c", 1}}));
  PendingDoc none = doc({});
  EXPECT_EQ(none.total_terms, 0u);
  EXPECT_TRUE(none.term_counts.empty());
}

TEST(IndexCommitTexts, BuildsPayloadsAndDeltaWithoutChangingTheState) {
  TextSpaceState state;
  PendingTextIndex docs;
  stage(docs, 4, {"x", "ab", "x", "x", "x"}, 2);  // x four times
  stage(docs, 2, {"a", "x"}, 1);
  stage(docs, 9, {"x", "\xC3\xA9t\xC3\xA9", "a"}, 1);
  stage(docs, 6, {}, 3);  // no tokens: a row of zeros, no postings
  CommitReport report;
  SegmentRef head;
  head.segment_id = 5;
  head.offset = 100;
  head.length = 10;
  const TextIndexHeads previous{head, std::nullopt, head};
  auto built = index_commit_texts(3, docs, state, previous, report.text_phases);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_EQ(view_of(state), test::TextStateView{});

  // New terms in byte order: a proper prefix first, bytes above 0x7F last.
  const std::vector<std::pair<uint32_t, std::string>> ids = {{0, "a"}, {1, "ab"}, {2, "x"}, {3, "\xC3\xA9t\xC3\xA9"}};
  EXPECT_EQ(dictionary_of(built->term_dictionary.bytes), ids);
  EXPECT_EQ(built->term_dictionary.item_count, 4u);
  DecodedTermDictionary dict = decode_term_dictionary_segment(built->term_dictionary.bytes).value();
  EXPECT_EQ(dict.previous_root, head);
  EXPECT_EQ(dict.text_space_id, 3u);

  DecodedPostingsSegment postings = decode_postings_segment(built->postings.bytes).value();
  EXPECT_FALSE(postings.previous_root.has_value());
  ASSERT_EQ(postings.directory.size(), 4u);
  EXPECT_EQ(built->postings.item_count, 4u);
  // x: documents 2, 4 and 9 with counts 1, 4 and 1.
  const PostingsDirectoryEntry& x = postings.directory[2];
  EXPECT_EQ(x.term_id, 2u);
  EXPECT_EQ(x.doc_freq, 3u);
  EXPECT_EQ(x.total_tf, 6u);
  PostingList x_list = decode_postings_chunk(x, postings.blob).value();
  EXPECT_EQ(x_list.ordinals, (std::vector<uint64_t>{2, 4, 9}));
  EXPECT_EQ(x_list.term_freqs, (std::vector<uint32_t>{1, 4, 1}));
  EXPECT_EQ(x_list.collection_ids, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(x_list.field_masks, (std::vector<uint32_t>{1, 1, 1}));

  DecodedDocStats stats = decode_doc_stats_segment(built->doc_stats.bytes).value();
  EXPECT_EQ(stats.previous_root, head);
  ASSERT_EQ(stats.rows.size(), 4u);
  EXPECT_EQ(built->doc_stats.item_count, 4u);
  EXPECT_EQ(stats.rows[0], (DocStatsRow{2, 1, 3, {2}, 2, 2}));
  EXPECT_EQ(stats.rows[1], (DocStatsRow{4, 2, 3, {5}, 5, 2}));
  EXPECT_EQ(stats.rows[2], (DocStatsRow{6, 3, 3, {0}, 0, 0}));
  EXPECT_EQ(stats.rows[3], (DocStatsRow{9, 1, 3, {3}, 3, 3}));

  EXPECT_EQ(built->delta.next_term_id, 4u);
  ASSERT_TRUE(apply_text_index_delta(state, std::move(built->delta)).ok());
  test::TextStateView v = view_of(state);
  EXPECT_EQ(v.next_term_id, 4u);
  EXPECT_EQ(v.terms.at("x"), (test::TermView{2, 3, {2, 4, 9}, {1, 4, 1}, {1, 2, 1}, {1, 1, 1}}));
  EXPECT_EQ(v.terms.at("a").ordinals, (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(v.total_terms, (std::vector<uint32_t>{0, 0, 2, 0, 5, 0, 0, 0, 0, 3}));
  EXPECT_EQ(v.unique_terms, (std::vector<uint32_t>{0, 0, 2, 0, 2, 0, 0, 0, 0, 3}));
}

TEST(IndexCommitTexts, KnownTermsKeepTheirIdsAndNewOnesContinue) {
  TextSpaceState state;
  CommitReport report;
  PendingTextIndex first;
  stage(first, 1, {"b", "c"});
  ASSERT_TRUE(
      apply_text_index_delta(state, index_commit_texts(1, first, state, {}, report.text_phases).value().delta).ok());

  PendingTextIndex known;
  stage(known, 2, {"c", "c", "b"});
  auto only_known = index_commit_texts(1, known, state, {}, report.text_phases);
  ASSERT_TRUE(only_known.ok());
  EXPECT_TRUE(dictionary_of(only_known->term_dictionary.bytes).empty());
  EXPECT_EQ(only_known->term_dictionary.item_count, 0u);
  EXPECT_EQ(only_known->postings.item_count, 2u);
  ASSERT_TRUE(apply_text_index_delta(state, std::move(only_known->delta)).ok());

  PendingTextIndex more;
  stage(more, 3, {"a", "c", "d"});
  auto next = index_commit_texts(1, more, state, {}, report.text_phases);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(dictionary_of(next->term_dictionary.bytes),
            (std::vector<std::pair<uint32_t, std::string>>{{2, "a"}, {3, "d"}}));
  ASSERT_TRUE(apply_text_index_delta(state, std::move(next->delta)).ok());
  test::TextStateView v = view_of(state);
  EXPECT_EQ(v.next_term_id, 4u);
  EXPECT_EQ(v.terms.at("b").id, 0u);
  EXPECT_EQ(v.terms.at("c"), (test::TermView{1, 3, {1, 2, 3}, {1, 2, 1}, {1, 1, 1}, {1, 1, 1}}));
  // Every sub-phase but the reserved one was timed.
  EXPECT_EQ(report.text_phases[kTextReserved].count(), 0);
}

TEST(IndexCommitTexts, TermsOfReplacedDocumentsGetNoId) {
  TextSpaceState state;
  CommitReport report;
  PendingTextIndex docs;
  stage(docs, 3, {"gone", "kept"});
  stage(docs, 1, {"also gone"});
  stage(docs, 3, {"kept", "new"});
  stage(docs, 1, {"new"});
  auto built = index_commit_texts(1, docs, state, {}, report.text_phases);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_EQ(dictionary_of(built->term_dictionary.bytes),
            (std::vector<std::pair<uint32_t, std::string>>{{0, "kept"}, {1, "new"}}));
  ASSERT_EQ(built->delta.postings.size(), 2u);
  EXPECT_EQ(built->delta.postings[1].ordinals, (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(built->delta.rows.size(), 2u);
  EXPECT_EQ(built->delta.rows[0], (DocStatsRow{1, 1, 1, {1}, 1, 1}));
  EXPECT_EQ(built->delta.rows[1], (DocStatsRow{3, 1, 1, {2}, 2, 2}));
}

TEST(IndexCommitTexts, ExhaustedTermIdsRefuseNewTermsOnly) {
  TextSpaceState state;
  CommitReport report;
  PendingTextIndex first;
  stage(first, 1, {"old"});
  ASSERT_TRUE(
      apply_text_index_delta(state, index_commit_texts(1, first, state, {}, report.text_phases).value().delta).ok());
  state.next_term_id = std::numeric_limits<uint32_t>::max();
  const test::TextStateView before = view_of(state);

  PendingTextIndex fresh;
  stage(fresh, 2, {"old", "new"});
  auto refused = index_commit_texts(1, fresh, state, {}, report.text_phases);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::format("text-space term_id space exhausted"));
  EXPECT_EQ(view_of(state), before);

  PendingTextIndex known;
  stage(known, 2, {"old"});
  EXPECT_TRUE(index_commit_texts(1, known, state, {}, report.text_phases).ok());
}

TEST(IndexCommitTexts, EncoderLimitsAreReturned) {
  TextSpaceState state;
  CommitReport report;
  PendingTextIndex docs;
  stage(docs, 1, {"a", "b", "c"});
  TextSegmentLimits limits;
  limits.count_max = 2;
  auto refused = index_commit_texts(1, docs, state, {}, report.text_phases, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Format);
  EXPECT_EQ(view_of(state), test::TextStateView{});
}

TEST(ApplyTextIndexDelta, AFrameIndexedAgainReplacesItsPosting) {
  TextSpaceState state;
  CommitReport report;
  for (uint32_t tf : {1u, 3u}) {
    PendingTextIndex docs;
    std::vector<std::string> tokens(tf, "t");
    stage(docs, 5, tokens, tf);
    stage(docs, static_cast<uint64_t>(tf) + 5, {"t"});
    ASSERT_TRUE(
        apply_text_index_delta(state, index_commit_texts(1, docs, state, {}, report.text_phases).value().delta).ok());
  }
  const test::TermView t = view_of(state).terms.at("t");
  EXPECT_EQ(t.ordinals, (std::vector<uint64_t>{5, 6, 8}));
  EXPECT_EQ(t.term_freqs, (std::vector<uint32_t>{3, 1, 1}));
  EXPECT_EQ(t.collection_ids, (std::vector<uint32_t>{3, 1, 1}));
  // The document frequency counts every posting a commit wrote.
  EXPECT_EQ(t.doc_freq, 4u);
}

TEST(TextIndexRootMut, FindsOrAppends) {
  std::vector<TextIndexRoot> roots(2);
  roots[0].text_space_id = 4;
  roots[1].text_space_id = 2;
  roots[1].reserved_refs_a.resize(1);
  EXPECT_EQ(&text_index_root_mut(roots, 2), &roots[1]);
  TextIndexRoot& added = text_index_root_mut(roots, 7);
  EXPECT_EQ(roots.size(), 3u);
  EXPECT_EQ(added, (TextIndexRoot{7, {}, {}, {}, {}, {}, {}}));
}

TEST(Utf8Fault, FirstBadSpotWithItsMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Fault> fault;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\x80", Utf8Fault{2, 1}},            // a lone continuation byte
      {"\xC0\xAF", Utf8Fault{0, 1}},          // an overlong lead
      {"\xF5\x80\x80\x80", Utf8Fault{0, 1}},  // past U+10FFFF
      {"x\xC3(", Utf8Fault{1, 1}},            // a lead without its continuation
      {"\xE0\x80\x80", Utf8Fault{0, 1}},      // overlong: second byte out of range
      {"\xED\xA0\x80", Utf8Fault{0, 1}},      // a surrogate
      {"\xE2\x82(", Utf8Fault{0, 2}},         // two bytes of a three-byte sequence
      {"ok\xF0\x9F\x98(", Utf8Fault{2, 3}},   // three bytes of a four-byte sequence
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1}},  // F4 above 8F
      {"ab\xE2\x82", Utf8Fault{2, 0}},        // ends inside a sequence
      {"\xF0\x9F\x98", Utf8Fault{0, 0}},
      {"\xC3", Utf8Fault{0, 0}},
  };
  for (const Case& c : cases) {
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(first_utf8_fault(bytes), c.fault) << c.bytes;
    EXPECT_EQ(valid_utf8(bytes), !c.fault.has_value()) << c.bytes;
  }
}

}  // namespace
}  // namespace zorbet
