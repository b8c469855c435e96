// The staged-text layout: the staging term table, and per space the flat
// documents checked against a plain frame -> term counts model through
// re-stagings, frames out of order, compaction and merging back.
#include "file/text/pending_text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file/text/raw_token_memo.h"
#include "file/text/staging_term_table.h"

namespace zorbet {
namespace {

TEST(StagingTermTable, NumbersTermsDenselyAndFindsEachThroughGrowth) {
  StagingTermTable table;
  EXPECT_EQ(table.find("a"), StagingTermTable::kAbsent);
  // Prefixes of each other, bytes above 0x7F, a long term, the empty one,
  // then enough terms to grow the slots many times.
  std::vector<std::string> terms = {"a", "ab", "abc", "\xC3\xA9t\xC3\xA9", "\xC3\xA9", std::string(100, 'x'), ""};
  for (int i = 0; i < 20000; ++i) terms.push_back("t" + std::to_string(i * 7919));
  for (uint32_t i = 0; i < terms.size(); ++i) {
    ASSERT_EQ(table.intern(terms[i]), i) << terms[i];
  }
  ASSERT_EQ(table.size(), terms.size());
  for (uint32_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ(table.intern(terms[i]), i);
    EXPECT_EQ(table.find(terms[i]), i);
    EXPECT_EQ(table.term(i), terms[i]);
  }
  EXPECT_EQ(table.size(), terms.size());
  EXPECT_EQ(table.find("t1"), StagingTermTable::kAbsent);
  EXPECT_EQ(table.find("abcd"), StagingTermTable::kAbsent);
}

using Model = std::map<uint64_t, PendingDoc>;

PendingDoc model_doc(uint32_t collection, const std::vector<std::string>& tokens) {
  PendingDoc doc;
  doc.collection_id = collection;
  doc.total_terms = static_cast<uint32_t>(tokens.size());
  for (const std::string& t : tokens) ++doc.term_counts[t];
  return doc;
}

// Every frame of the model and only those, each with its document, and the
// rows in frame order and self-consistent.
void expect_matches(const PendingTextIndex& index, const Model& model) {
  ASSERT_EQ(index.size(), model.size());
  EXPECT_EQ(index.empty(), model.empty());
  for (const auto& [frame, doc] : model) {
    std::optional<PendingDoc> staged = index.find(frame);
    ASSERT_TRUE(staged.has_value()) << "frame " << frame;
    EXPECT_EQ(*staged, doc) << "frame " << frame;
  }
  std::vector<uint64_t> frames;
  for (const uint32_t row : index.frame_order()) {
    const StagedDoc& doc = index.docs()[row];
    frames.push_back(doc.frame_id);
    uint32_t sum = 0;
    for (const StagedTermCount& p : index.pairs_of(doc)) {
      ASSERT_LT(p.term, index.terms().size());
      sum += p.count;
    }
    EXPECT_EQ(sum, doc.total_terms) << "frame " << doc.frame_id;
    EXPECT_EQ(doc.distinct, model.at(doc.frame_id).term_counts.size());
  }
  std::vector<uint64_t> expected;
  for (const auto& entry : model) expected.push_back(entry.first);
  EXPECT_EQ(frames, expected);
}

struct Staging {
  uint64_t frame;
  uint32_t collection;
  std::vector<std::string> tokens;
};

TEST(PendingTextIndex, StagingsMatchTheModel) {
  struct Case {
    const char* name;
    std::vector<Staging> stagings;
    bool ascending;
  };
  const std::vector<Case> cases = {
      {"ascending frames", {{1, 1, {"a", "b", "a"}}, {2, 1, {"b"}}, {5, 2, {}}}, true},
      {"the last frame again", {{1, 1, {"a"}}, {2, 1, {"b", "b"}}, {2, 3, {"c"}}}, true},
      {"an earlier frame again", {{1, 1, {"a", "a"}}, {2, 1, {"b"}}, {3, 1, {"c"}}, {1, 2, {"d"}}}, true},
      {"frames out of order", {{4, 1, {"x"}}, {2, 1, {"y", "x"}}, {9, 1, {"x"}}, {6, 3, {}}}, false},
      {"out of order, then again", {{4, 1, {"x"}}, {2, 1, {"y"}}, {4, 2, {"z", "z"}}, {2, 1, {}}}, false},
      {"a term only in a replaced document", {{7, 1, {"gone"}}, {7, 1, {"kept"}}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PendingTextIndex index;
    Model model;
    for (const Staging& s : k.stagings) {
      index.stage(s.frame, s.collection, s.tokens);
      model[s.frame] = model_doc(s.collection, s.tokens);
    }
    expect_matches(index, model);
    EXPECT_EQ(index.ascending(), k.ascending);
  }
}

TEST(PendingTextIndex, AnUnfinishedDocumentIsDroppedByTheNextBegin) {
  PendingTextIndex index;
  index.begin(3, 1);
  index.add("lost");
  index.begin(4, 1);
  index.add("kept");
  index.finish();
  expect_matches(index, Model{{4, model_doc(1, {"kept"})}});
  // finish() without a begin() stages nothing.
  index.finish();
  EXPECT_EQ(index.size(), 1u);
}

// Random stagings, many of them of frames staged before and in no order,
// over a vocabulary large enough to grow the term table and to make the
// dead pairs of replaced documents trigger compactions.
TEST(PendingTextIndex, RandomRestagingsMatchTheModel) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    PendingTextIndex index;
    Model model;
    for (int step = 0; step < 4000; ++step) {
      // Mostly ascending fresh frames, else one of the first 300 again.
      const uint64_t frame = rng() % 4 != 0 ? 1000 + static_cast<uint64_t>(step) : rng() % 300;
      std::vector<std::string> tokens(rng() % 12);
      for (std::string& t : tokens) t = "w" + std::to_string(rng() % 3000);
      const uint32_t collection = rng() % 3;
      index.stage(frame, collection, tokens);
      model[frame] = model_doc(collection, tokens);
      if (step % 1000 == 999) expect_matches(index, model);
      if (HasFatalFailure()) return;
    }
    // Many more stagings of the same few frames: most pairs are dead.
    for (int step = 0; step < 3000; ++step) {
      const uint64_t frame = rng() % 20;
      std::vector<std::string> tokens(1 + rng() % 8);
      for (std::string& t : tokens) t = "v" + std::to_string(rng() % 50);
      index.stage(frame, 1, tokens);
      model[frame] = model_doc(1, tokens);
    }
    // Long documents: more distinct terms than a scan of the pairs finds,
    // repeated before and after that point.
    for (int step = 0; step < 200; ++step) {
      const uint64_t frame = 5000 + static_cast<uint64_t>(rng() % 100);
      std::vector<std::string> tokens(20 + rng() % 60);
      for (std::string& t : tokens) t = "u" + std::to_string(rng() % 40);
      index.stage(frame, 2, tokens);
      model[frame] = model_doc(2, tokens);
    }
    expect_matches(index, model);
    const PendingTextIndex copy = index;
    EXPECT_EQ(copy, index);
  }
}

TEST(PendingTextIndex, MergingOlderDocumentsKeepsTheNewerStagings) {
  auto older = [] {
    PendingTextIndex taken;
    taken.stage(1, 1, std::vector<std::string>{"old", "shared"});
    taken.stage(2, 1, std::vector<std::string>{"two", "two"});
    taken.stage(3, 2, std::vector<std::string>{});
    return taken;
  };
  const Model taken_model = {
      {1, model_doc(1, {"old", "shared"})}, {2, model_doc(1, {"two", "two"})}, {3, model_doc(2, {})}};

  // Into an empty index: all of it, as it was.
  PendingTextIndex empty;
  PendingTextIndex taken = older();
  empty.merge_older(std::move(taken));
  expect_matches(empty, taken_model);
  EXPECT_EQ(empty, older());
  EXPECT_TRUE(taken.empty());

  // Into one staged since: its frames win, the others come back, and the
  // terms are renumbered into its table.
  PendingTextIndex since;
  since.stage(2, 5, std::vector<std::string>{"new", "shared"});
  since.stage(10, 1, std::vector<std::string>{"later"});
  taken = older();
  since.merge_older(std::move(taken));
  Model model = taken_model;
  model[2] = model_doc(5, {"new", "shared"});
  model[10] = model_doc(1, {"later"});
  expect_matches(since, model);
  EXPECT_TRUE(taken.empty());
  EXPECT_NE(since, older());
}

TEST(PendingTextIndex, EqualityIgnoresTheLayout) {
  PendingTextIndex a, b;
  a.stage(1, 1, std::vector<std::string>{"x", "y", "x"});
  a.stage(2, 1, std::vector<std::string>{"z"});
  // Another order of frames and of first occurrences, and a replaced one.
  b.stage(2, 1, std::vector<std::string>{"old"});
  b.stage(1, 1, std::vector<std::string>{"y", "x", "x"});
  b.stage(2, 1, std::vector<std::string>{"z"});
  EXPECT_EQ(a, b);
  struct Case {
    const char* name;
    Staging change;
  };
  const std::vector<Case> cases = {
      {"a count", {1, 1, {"x", "y"}}},
      {"a term", {1, 1, {"x", "w", "x"}}},
      {"the collection", {1, 2, {"x", "y", "x"}}},
      {"another frame", {3, 1, {"z"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PendingTextIndex c = b;
    c.stage(k.change.frame, k.change.collection, k.change.tokens);
    EXPECT_NE(a, c);
  }
}

TEST(RawTokenMemo, RemembersShortTokensThroughGrowth) {
  RawTokenMemo memo;
  EXPECT_FALSE(memo.recall("Dogs").has_value());
  // Keys that differ only in length, a trailing NUL or the last byte; the
  // longest that fits; and enough keys to grow the slots many times.
  std::vector<std::string> tokens = {"a", "aa", std::string("a\0", 2), "ab", "\xC3\xA9", std::string(22, 'z')};
  // Every length that fits, and at each the same key with one byte changed
  // (first, middle, last).
  const std::string alphabet = "abcdefghijklmnopqrstuv";
  for (size_t n = 1; n <= RawTokenMemo::kMaxToken; ++n) {
    const std::string base = alphabet.substr(0, n);
    tokens.push_back("#" + base.substr(1));
    for (const size_t at : {size_t{0}, n / 2, n - 1}) {
      std::string changed = base;
      changed[at] = static_cast<char>('A' + at);
      if (std::find(tokens.begin(), tokens.end(), changed) == tokens.end()) tokens.push_back(changed);
    }
  }
  for (int i = 0; i < 10000; ++i) tokens.push_back("w" + std::to_string(i * 7919));
  for (uint32_t i = 0; i < tokens.size(); ++i) memo.remember(tokens[i], i);
  EXPECT_EQ(memo.size(), tokens.size());
  for (uint32_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(memo.recall(tokens[i]), i) << tokens[i];
  // Remembering again replaces the value.
  memo.remember("ab", PendingTextIndex::kDropped);
  EXPECT_EQ(memo.recall("ab"), PendingTextIndex::kDropped);
  EXPECT_EQ(memo.size(), tokens.size());

  // Too long or empty: never remembered, unknown in a batch.
  const std::string long_token(23, 'z');
  memo.remember(long_token, 1);
  memo.remember("", 1);
  EXPECT_EQ(memo.size(), tokens.size());
  const std::vector<std::string_view> batch = {"aa", long_token, "w0", "", "unknown", "a"};
  const uint32_t w0 = static_cast<uint32_t>(std::find(tokens.begin(), tokens.end(), "w0") - tokens.begin());
  std::vector<uint32_t> out(batch.size());
  memo.recall(batch, out.data());
  EXPECT_EQ(out,
            (std::vector<uint32_t>{1, RawTokenMemo::kUnknown, w0, RawTokenMemo::kUnknown, RawTokenMemo::kUnknown, 0}));

  RawTokenMemo empty;
  empty.recall(batch, out.data());
  EXPECT_EQ(out, std::vector<uint32_t>(batch.size(), RawTokenMemo::kUnknown));
}

TEST(PendingTextIndex, TheAnalyzerMemoIsNoPartOfTheDocuments) {
  PendingTextIndex index;
  index.memo().remember("Dogs", index.intern("dog"));
  EXPECT_EQ(index, PendingTextIndex());
}

}  // namespace
}  // namespace zorbet
