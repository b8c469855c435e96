#include "file/text/text_space_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "file/text/text_state_apply.h"
#include "support/columnar_bytes.h"
#include "support/text_state_builder.h"

namespace zorbet {
namespace {

using namespace test;

// Dictionary: apple 0, banana 1, cherry 2, date 3, elder 4.
const std::vector<std::pair<uint32_t, std::string>> kTerms = {
    {0, "apple"}, {1, "banana"}, {2, "cherry"}, {3, "date"}, {4, "elder"}};

TextSpaceState with_dictionary() {
  TextSpaceState s;
  std::vector<TermDictionaryPayload> dict;
  dict.push_back(dictionary_segment(kTerms));
  EXPECT_TRUE(apply_term_dictionaries(s, 1, std::move(dict)).ok());
  return s;
}

TextSpaceState with_postings(std::vector<std::vector<TermPostings>> segments) {
  TextSpaceState s = with_dictionary();
  std::vector<LoadedPostingsSegment> loaded;
  for (const auto& terms : segments) loaded.push_back(postings_segment(terms));
  Status st = apply_postings_segments(s, 1, std::move(loaded));
  EXPECT_TRUE(st.ok()) << error_text(st);
  return s;
}

// Every (term, ordinals) pair the iterator yields, in its order.
std::vector<std::pair<uint32_t, std::vector<uint64_t>>> walk(const TextSpaceState& s) {
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> out;
  auto it = s.term_postings_iter();
  while (true) {
    auto item = it->next();
    EXPECT_TRUE(item.ok());
    if (!item.ok() || !*item) break;
    out.emplace_back((*item)->first, (*item)->second.ordinals);
  }
  return out;
}

uint32_t df(const TextSpaceState& s, uint32_t t) { return s.doc_freq(t).value(); }
std::optional<PostingList> postings(const TextSpaceState& s, uint32_t t) { return s.load_postings(t).value(); }

TEST(TextSpaceState, EdgeCases) {
  struct Case {
    const char* name;
    std::function<TextSpaceState()> build;
    std::function<void(const TextSpaceState&)> check;
  };
  Case cases[] = {
      {"empty state", [] { return TextSpaceState(); },
       [](const TextSpaceState& s) {
         EXPECT_FALSE(s.lookup_term_id("apple"));
         EXPECT_FALSE(s.lookup_term_id(""));
         EXPECT_EQ(df(s, 0), 0u);
         EXPECT_FALSE(postings(s, 0));
         EXPECT_TRUE(walk(s).empty());
         EXPECT_EQ(s.slot_count(), 0u);
         EXPECT_EQ(s.next_term_id, 0u);
         EXPECT_TRUE(s.term_frequencies(std::vector<std::string>{"a"}).empty());
       }},
      {"one segment, empty directory", [] { return with_postings({{}}); },
       [](const TextSpaceState& s) {
         EXPECT_EQ(s.chunk_slots, std::vector<uint32_t>{kNoSlot});
         EXPECT_TRUE(s.chunk_locations.empty());
         EXPECT_FALSE(postings(s, 0));
         EXPECT_TRUE(walk(s).empty());
       }},
      {"term at or past the slot list",
       [] {
         return with_postings({{term_postings(1, {4, 9})}});
       },
       [](const TextSpaceState& s) {
         EXPECT_EQ(s.chunk_slots, (std::vector<uint32_t>{kNoSlot, 0}));
         EXPECT_EQ(df(s, 1), 2u);
         for (uint32_t t : {0u, 2u, 3u, 1000u}) {
           EXPECT_EQ(df(s, t), 0u) << t;
           EXPECT_FALSE(postings(s, t)) << t;
         }
       }},
      {"chunks in three segments",
       [] {
         return with_postings({{term_postings(2, {5, 20})}, {term_postings(2, {1, 30}, 3)}, {term_postings(2, {7})}});
       },
       [](const TextSpaceState& s) {
         EXPECT_TRUE(s.chunk_slots.empty());
         EXPECT_EQ(s.chunk_locations.at(2), (std::vector<ChunkLocation>{{0, 0}, {1, 0}, {2, 0}}));
         EXPECT_EQ(df(s, 2), 5u);
         auto p = postings(s, 2);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->ordinals, (std::vector<uint64_t>{1, 5, 7, 20, 30}));
         EXPECT_EQ(p->term_freqs, (std::vector<uint32_t>{3, 1, 1, 1, 3}));
         EXPECT_EQ(p->doc_freq, 5u);
         EXPECT_EQ(p->term_id, 2u);
       }},
      {"loaded term with live postings",
       [] {
         TextSpaceState s = with_postings({{term_postings(3, {2, 4})}});
         s.live_postings[3] = live_list(3, {8, 9}, 2);
         s.doc_freq_by_term[3] += 2;
         return s;
       },
       [](const TextSpaceState& s) {
         auto p = postings(s, 3);
         ASSERT_TRUE(p);
         EXPECT_EQ(p->ordinals, (std::vector<uint64_t>{2, 4, 8, 9}));
         EXPECT_EQ(p->term_freqs, (std::vector<uint32_t>{1, 1, 2, 2}));
         EXPECT_EQ(p->doc_freq, 4u);
         EXPECT_EQ(df(s, 3), 4u);
         auto all = walk(s);
         ASSERT_EQ(all.size(), 1u);
         EXPECT_EQ(all[0].first, 3u);
         EXPECT_EQ(all[0].second.size(), 4u);
       }},
      {"term created after open",
       [] {
         TextSpaceState s = with_postings({{term_postings(0, {1})}});
         s.new_terms.emplace("fig", 5);
         s.next_term_id = 6;
         s.live_postings[5] = live_list(5, {3, 6});
         s.doc_freq_by_term[5] = 2;
         return s;
       },
       [](const TextSpaceState& s) {
         EXPECT_EQ(s.lookup_term_id("fig"), 5u);
         auto p = postings(s, 5);
         ASSERT_TRUE(p);
         EXPECT_EQ(*p, live_list(5, {3, 6}));
         EXPECT_EQ(df(s, 5), 2u);
         // The chunk term comes first, then the live-only one.
         auto all = walk(s);
         ASSERT_EQ(all.size(), 2u);
         EXPECT_EQ(all[0].first, 0u);
         EXPECT_EQ(all[1].first, 5u);
       }},
      {"dense chunk, bits 0 and 65",
       [] {
         TextSpaceState s = with_dictionary();
         LoadedPostingsSegment seg;
         seg.blob = cat({le64(1), le64(2)});
         seg.directory.push_back({4, 2, 2, 0, 16, true});
         std::vector<LoadedPostingsSegment> segs;
         segs.push_back(std::move(seg));
         EXPECT_TRUE(apply_postings_segments(s, 1, std::move(segs)).ok());
         return s;
       },
       [](const TextSpaceState& s) {
         auto p = postings(s, 4);
         ASSERT_TRUE(p);
         EXPECT_EQ(*p, (PostingList{4, 2, {0, 65}, {1, 1}, {1, 1}, {1, 1}}));
         EXPECT_EQ(df(s, 4), 2u);
       }},
      {"list chunk that does not decode",
       [] {
         TextSpaceState s = with_postings({{term_postings(1, {1}), term_postings(2, {1})}});
         s.postings_segments[0].blob[0] = 0x7F;  // term 1 now claims 127 postings
         return s;
       },
       [](const TextSpaceState& s) {
         EXPECT_FALSE(postings(s, 1));
         EXPECT_TRUE(postings(s, 2));
         EXPECT_EQ(df(s, 1), 1u);  // the directory still counts it
         auto all = walk(s);
         ASSERT_EQ(all.size(), 1u);
         EXPECT_EQ(all[0].first, 2u);
       }},
      {"query term frequencies", with_dictionary,
       [](const TextSpaceState& s) {
         std::vector<std::string> tokens = {"apple", "banana", "apple", "coconut"};
         EXPECT_EQ(s.term_frequencies(tokens), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 1}}));
         EXPECT_TRUE(s.term_frequencies(std::vector<std::string>{}).empty());
       }},
      {"doc lengths of frame 10",
       [] {
         TextSpaceState s;
         DocStatsRow row;
         row.frame_id = 10;
         row.total_terms = 7;
         row.unique_terms = 5;
         EXPECT_TRUE(s.set_doc_lengths(row).ok());
         return s;
       },
       [](const TextSpaceState& s) {
         EXPECT_EQ(s.slot_count(), 11u);
         std::vector<uint32_t> total(11, 0), unique(11, 0);
         total[10] = 7;
         unique[10] = 5;
         EXPECT_EQ(s.total_terms, total);
         EXPECT_EQ(s.unique_terms, unique);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSpaceState s = c.build();
    c.check(s);
  }
}

TEST(TextSpaceState, LookupUsesByteOrderWithPrefixesFirst) {
  TextSpaceState s;
  std::vector<TermDictionaryPayload> dict;
  // Ids in load order; bytes in no particular order, one above 0x7F.
  dict.push_back(dictionary_segment({{0, "b"}, {1, "ab"}, {2, "a"}, {3, "\xC3\xA9t\xC3\xA9"}, {4, "abc"}}));
  ASSERT_TRUE(apply_term_dictionaries(s, 1, std::move(dict)).ok());
  std::vector<uint32_t> sorted;
  for (const DictionaryEntry& e : s.dictionary) sorted.push_back(e.term_id);
  EXPECT_EQ(sorted, (std::vector<uint32_t>{2, 1, 4, 0, 3}));
  EXPECT_EQ(s.lookup_term_id("a"), 2u);
  EXPECT_EQ(s.lookup_term_id("ab"), 1u);
  EXPECT_EQ(s.lookup_term_id("abc"), 4u);
  EXPECT_EQ(s.lookup_term_id("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_FALSE(s.lookup_term_id("abcd"));
  EXPECT_FALSE(s.lookup_term_id(""));
  EXPECT_FALSE(s.lookup_term_id(std::string("a\0", 2)));
}

// One term with chunks in three segments, the middle one repeating an
// ordinal of the first, plus a live list: one list by ordinal, equal
// ordinals in source order, doc_freq the sum of all four sources.
TEST(TextSpaceState, ThreeSegmentsAndALiveList) {
  TextSpaceState s = with_postings({
      {term_postings(1, {10, 40}), term_postings(2, {3})},
      {term_postings(1, {10, 25}, 2)},
      {term_postings(0, {1}), term_postings(1, {5}, 4)},
  });
  s.live_postings[1] = live_list(1, {50, 60}, 7);
  s.doc_freq_by_term[1] += 2;
  auto p = postings(s, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ordinals, (std::vector<uint64_t>{5, 10, 10, 25, 40, 50, 60}));
  EXPECT_EQ(p->term_freqs, (std::vector<uint32_t>{4, 1, 2, 2, 1, 7, 7}));
  EXPECT_EQ(p->collection_ids, std::vector<uint32_t>(7, 1));
  EXPECT_EQ(p->doc_freq, 7u);
  EXPECT_EQ(df(s, 1), 7u);
  EXPECT_EQ(df(s, 2), 1u);

  // The iterator yields each term once, with everything it has.
  std::map<uint32_t, size_t> seen;
  for (const auto& [term, ordinals] : walk(s)) EXPECT_TRUE(seen.emplace(term, ordinals.size()).second) << term;
  EXPECT_EQ(seen, (std::map<uint32_t, size_t>{{0, 1}, {1, 7}, {2, 1}}));
}

TEST(TextSpaceState, IteratorOrderHintsAndSkips) {
  TextSpaceState s = with_postings({{term_postings(3, {1}), term_postings(0, {2}), term_postings(1, {3})}});
  s.new_terms.emplace("fig", 5);
  s.live_postings[5] = live_list(5, {9});
  s.live_postings[1] = live_list(1, {8});
  s.postings_segments[0].blob[0] = 0x7F;  // term 3's chunk no longer decodes

  std::vector<uint32_t> order;
  for (const auto& item : walk(s)) order.push_back(item.first);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 5}));

  auto it = s.term_postings_iter();
  EXPECT_EQ(it->size_hint(), (std::pair<size_t, size_t>{0, 4}));  // terms 0, 1, 3 and 5
  auto second = it->nth(1);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ((*second)->first, 1u);
  EXPECT_EQ(it->size_hint().second, 2u);
  auto missing = it->advance_by(3);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 2u);  // only term 5 was left to yield
  auto end = it->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  EXPECT_EQ(it->size_hint().second, 0u);
}

TEST(TextSpaceState, SetDocLengthsOverwritesAndEmptiesEveryCache) {
  TextSpaceState s;
  auto fill = [&] {
    s.with_caches([](TextSpaceCaches& c) {
      c.corpus_stats_cache = CorpusStats{3, 9};
      c.bm25_norms = Bm25Norms{std::make_shared<std::vector<float>>(3, 1.0f), 3, 1, 2, 3};
      c.count_norms = CountNorms{std::make_shared<std::vector<float>>(3, 1.0f), 3};
      c.tfidf_norms.push_back({std::make_shared<std::vector<float>>(3, 1.0f), 3, 3.0f, TfMode::Log});
      c.impact_postings[1] = std::make_shared<ImpactPostings>();
      c.ordinal_postings[1] = std::make_shared<PostingList>();
    });
  };
  fill();
  std::shared_ptr<const std::vector<float>> held =
      s.with_caches([](TextSpaceCaches& c) { return c.count_norms->norms; });
  DocStatsRow row;
  row.frame_id = 2;
  row.total_terms = 4;
  row.unique_terms = 3;
  ASSERT_TRUE(s.set_doc_lengths(row).ok());
  EXPECT_TRUE(s.with_caches([](TextSpaceCaches& c) { return c.empty(); }));
  EXPECT_EQ(held->size(), 3u);  // a query's reference outlives the cache entry

  fill();
  row.total_terms = 9;
  row.unique_terms = 1;
  ASSERT_TRUE(s.set_doc_lengths(row).ok());
  EXPECT_EQ(s.total_terms, (std::vector<uint32_t>{0, 0, 9}));
  EXPECT_EQ(s.unique_terms, (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_TRUE(s.with_caches([](TextSpaceCaches& c) { return c.empty(); }));

  fill();
  s.invalidate_caches();
  EXPECT_TRUE(s.with_caches([](TextSpaceCaches& c) { return c.empty(); }));
}

// Rows set at once: in order (a later row of a frame wins), the columns
// grown once to the largest frame, and a row past the 32-bit range a bug
// after the rows before it were set.
TEST(TextSpaceState, SetDocLengthsOfManyRows) {
  auto row = [](uint64_t frame, uint32_t total, uint32_t unique) {
    DocStatsRow r;
    r.frame_id = frame;
    r.total_terms = total;
    r.unique_terms = unique;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<DocStatsRow> rows;
    bool bug;
    std::vector<uint32_t> total, unique;
  };
  const std::vector<Case> cases = {
      {"none", {}, false, {0, 5}, {0, 2}},
      {"ascending, past the columns", {row(1, 5, 2), row(4, 3, 3)}, false, {0, 5, 0, 0, 3}, {0, 2, 0, 0, 3}},
      {"a frame twice, out of order", {row(3, 1, 1), row(0, 2, 2), row(3, 7, 4)}, false, {2, 5, 0, 7}, {2, 2, 0, 4}},
      {"a row past 32 bits", {row(2, 9, 9), row(1ull << 32, 1, 1), row(6, 1, 1)}, true, {0, 5, 9}, {0, 2, 9}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TextSpaceState s;
    ASSERT_TRUE(s.set_doc_lengths(row(1, 5, 2)).ok());
    s.with_caches([](TextSpaceCaches& c) { c.corpus_stats_cache = CorpusStats{1, 5}; });
    const Status set = s.set_doc_lengths(std::span<const DocStatsRow>(k.rows));
    EXPECT_EQ(!set.ok() && set.error().is_bug(), k.bug);
    EXPECT_EQ(s.total_terms, k.total);
    EXPECT_EQ(s.unique_terms, k.unique);
    EXPECT_EQ(s.with_caches([](TextSpaceCaches& c) { return c.empty(); }), !k.rows.empty());
  }
}

TEST(TextSpaceState, BrokenInvariantsAreBugs) {
  TextSpaceState s = with_postings({{term_postings(1, {1})}});
  s.chunk_slots[1] = 5;  // names a directory entry that does not exist
  EXPECT_TRUE(s.doc_freq(1).error().is_bug());
  EXPECT_TRUE(s.load_postings(1).error().is_bug());

  TextSpaceState live;
  PostingList uneven = live_list(0, {1, 2});
  uneven.field_masks.pop_back();
  live.live_postings[0] = uneven;
  EXPECT_TRUE(live.load_postings(0).error().is_bug());

  DocStatsRow row;
  row.frame_id = 1ull << 32;
  EXPECT_TRUE(live.set_doc_lengths(row).error().is_bug());
}

}  // namespace
}  // namespace zorbet
