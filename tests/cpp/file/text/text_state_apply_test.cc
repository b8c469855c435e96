/*
 * Checks how decoded term dictionary, postings and doc stats segments are folded into a
 * TextSpaceState, always for text space 7, the number every expected message names. Segment lists
 * are applied oldest first. Dictionary ids must continue one sequence across segments. Postings
 * term ids are checked against the next_term_id the dictionaries left. A later doc stats row
 * replaces an earlier one for the same frame.
 */
#include "file/text/text_state_apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/columnar_bytes.h"
#include "support/text_state_builder.h"

namespace zorbet {
namespace {

using namespace test;

using Terms = std::vector<std::pair<uint32_t, std::string>>;

// Makes one dictionary payload per list, keeping the list order, and applies them to text space 7;
// an empty outer list applies nothing and succeeds.
Status apply_dictionaries(TextSpaceState& s, const std::vector<Terms>& segments) {
  std::vector<TermDictionaryPayload> dict;
  for (const Terms& t : segments) dict.push_back(dictionary_segment(t));
  return apply_term_dictionaries(s, 7, std::move(dict));
}

// Same for postings: one loaded segment per inner list, applied in order, so a term can appear in
// several segments.
Status apply_postings(TextSpaceState& s, const std::vector<std::vector<TermPostings>>& segments) {
  std::vector<LoadedPostingsSegment> loaded;
  for (const auto& terms : segments) loaded.push_back(postings_segment(terms));
  return apply_postings_segments(s, 7, std::move(loaded));
}

// Only the frame id and the two counts are set; the other fields keep their defaults.
DocStatsRow row(uint64_t frame, uint32_t total, uint32_t unique) {
  DocStatsRow r;
  r.frame_id = frame;
  r.total_terms = total;
  r.unique_terms = unique;
  return r;
}

// The empty middle segment still adds an arena, giving three, and next_term_id ends one past the
// last id, 3 + 1 = 4.
TEST(TextStateApply, DictionaryChainOfThreeSegments) {
  TextSpaceState s;
  ASSERT_TRUE(apply_dictionaries(s, {{{0, "pear"}, {1, "zoo"}}, {}, {{2, "apple"}, {3, "mango"}}}).ok());
  EXPECT_EQ(s.next_term_id, 4u);
  EXPECT_EQ(s.term_arenas.size(), 3u);
  EXPECT_EQ(s.dictionary.size(), 4u);
  const char* terms[] = {"pear", "zoo", "apple", "mango"};
  // Lookup goes by term text; the first entry is apple, not pear with id 0, so the dictionary is
  // not kept in id order.
  for (uint32_t id = 0; id < 4; ++id) EXPECT_EQ(s.lookup_term_id(terms[id]), id) << terms[id];
  // The entries point into the arenas: the apple entry is in the third.
  EXPECT_EQ(s.dictionary.front(), (DictionaryEntry{2, 23, 5, 2}));

  TextSpaceState none;
  ASSERT_TRUE(apply_dictionaries(none, {}).ok());
  EXPECT_EQ(none.next_term_id, 0u);
}

TEST(TextStateApply, OnePostingsSegmentBuildsSlotsSeveralBuildTheMap) {
  TextSpaceState one;
  ASSERT_TRUE(apply_dictionaries(one, {{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}}).ok());
  // With one segment, chunk_slots holds each term id's position in that segment: term 3 at 0 and
  // term 1 at 1 give {kNoSlot, 1, kNoSlot, 0}, and doc_freq(3) counts the ordinals {1, 2}.
  ASSERT_TRUE(apply_postings(one, {{term_postings(3, {1, 2}), term_postings(1, {4})}}).ok());
  EXPECT_EQ(one.chunk_slots, (std::vector<uint32_t>{kNoSlot, 1, kNoSlot, 0}));
  EXPECT_TRUE(one.chunk_locations.empty());
  EXPECT_TRUE(one.doc_freq_by_term.empty());
  EXPECT_EQ(one.doc_freq(3).value(), 2u);

  TextSpaceState two;
  ASSERT_TRUE(apply_dictionaries(two, {{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}}).ok());
  // Term 3 sits at position 0 of segment 0 and position 1 of segment 1, and its frequency sums 2 +
  // 1 = 3; only terms with postings get map entries.
  ASSERT_TRUE(apply_postings(two, {{term_postings(3, {1, 2})}, {term_postings(1, {4}), term_postings(3, {7})}}).ok());
  EXPECT_TRUE(two.chunk_slots.empty());
  EXPECT_EQ(two.chunk_locations.size(), 2u);
  EXPECT_EQ(two.chunk_locations.at(3), (std::vector<ChunkLocation>{{0, 0}, {1, 1}}));
  EXPECT_EQ(two.doc_freq_by_term, (std::unordered_map<uint32_t, uint32_t>{{1, 1}, {3, 3}}));
  EXPECT_EQ(two.doc_freq(3).value(), 3u);

  // A repeated term in the only segment keeps its last entry.
  TextSpaceState repeat;
  ASSERT_TRUE(apply_dictionaries(repeat, {{{0, "a"}}}).ok());
  ASSERT_TRUE(apply_postings(repeat, {{term_postings(0, {1}), term_postings(0, {5, 6})}}).ok());
  // The slot names position 1, the second entry for term 0, and loading through it gives that
  // entry's ordinals.
  EXPECT_EQ(repeat.chunk_slots, std::vector<uint32_t>{1});
  EXPECT_EQ(repeat.load_postings(0).value()->ordinals, (std::vector<uint64_t>{5, 6}));
}

TEST(TextStateApply, NewestDocStatsRowWins) {
  TextSpaceState s;
  // Frame 3 has rows in both segments, and the later 9 and 6 replace 2 and 2; next frame id 4
  // sizes the vectors to frames 0 to 3, and frames without a row read 0.
  std::vector<std::vector<DocStatsRow>> segments = {{row(1, 5, 4), row(3, 2, 2)}, {row(3, 9, 6)}};
  ASSERT_TRUE(apply_doc_stats(s, 7, segments, 4).ok());
  EXPECT_EQ(s.total_terms, (std::vector<uint32_t>{0, 5, 0, 9}));
  EXPECT_EQ(s.unique_terms, (std::vector<uint32_t>{0, 4, 0, 6}));
}

// Ids from the file are checked before they size anything.
TEST(TextStateApply, IdRefusals) {
  struct Case {
    const char* name;
    std::vector<Terms> dictionaries;
    std::vector<std::vector<TermPostings>> postings;
    std::vector<std::vector<DocStatsRow>> doc_stats;
    uint64_t next_frame_id;
    const char* message;
  };
  const Terms two = {{0, "a"}, {1, "b"}};
  // In "older segment last" the segment holding id 2 goes first, so 0 is still expected; in "frame
  // past 2^32" the next frame id 2^40 lets the frame pass the below-next check; in "frame near
  // 2^64" the empty first segment applies cleanly.
  Case cases[] = {
      {"first id not 0",
       {{{1, "a"}}},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 1 out of sequence (expected 0)"},
      {"gap",
       {{{0, "a"}, {2, "b"}}},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 2 out of sequence (expected 1)"},
      {"repeat",
       {{{0, "a"}, {0, "b"}}},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 0 out of sequence (expected 1)"},
      {"second segment restarts",
       {two, {{0, "c"}}},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 0 out of sequence (expected 2)"},
      {"older segment last",
       {{{2, "c"}}, two},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 2 out of sequence (expected 0)"},
      // The id that would wrap next_term_id to 0.
      {"u32 max",
       {{{0xFFFFFFFFu, "a"}}},
       {},
       {},
       10,
       "text space 7 term dictionary: term id 4294967295 out of sequence (expected 0)"},
      {"postings term at next id",
       {two},
       {{term_postings(2, {1})}},
       {},
       10,
       "text space 7 postings: term id 2 is not below the next term id 2"},
      {"postings term far out",
       {two},
       {{term_postings(0, {1})}, {term_postings(0xFFFFFFFEu, {1})}},
       {},
       10,
       "text space 7 postings: term id 4294967294 is not below the next term id 2"},
      {"postings without dictionary",
       {},
       {{term_postings(0, {1})}},
       {},
       10,
       "text space 7 postings: term id 0 is not below the next term id 0"},
      {"frame at next frame id",
       {},
       {},
       {{row(3, 1, 1), row(10, 1, 1)}},
       10,
       "text space 7 doc stats: frame id 10 is not below the next frame id 10"},
      {"frame past 2^32",
       {},
       {},
       {{row(1ull << 32, 1, 1)}},
       1ull << 40,
       "text space 7 doc stats: frame id 4294967296 is past the 32-bit ordinal range"},
      {"frame near 2^64",
       {},
       {},
       {{}, {row(~0ull, 1, 1)}},
       ~0ull,
       "text space 7 doc stats: frame id 18446744073709551615 is not below the next frame id 18446744073709551615"},
  };
  // Each case stops at its first failing step, and that failure must be an integrity error with
  // exactly the listed message.
  for (const Case& c : cases) {
    TextSpaceState s;
    Status st = apply_dictionaries(s, c.dictionaries);
    if (st.ok()) st = apply_postings(s, c.postings);
    if (st.ok()) st = apply_doc_stats(s, 7, c.doc_stats, c.next_frame_id);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), Error::integrity(c.message)) << c.name << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace zorbet
