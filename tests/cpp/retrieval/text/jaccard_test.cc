/*
 * Tests score_set_overlap, which scores each document sharing a term with the query by one of four
 * measures over distinct terms. It is checked against a double-precision reference built from the
 * test index, with tombstoned frames excluded and with top_k. The edge-case test covers a document
 * whose stats report 0 distinct terms, repeated query terms and queries without dictionary terms,
 * and checks set_overlap_score's formulas directly. A last test checks that the per-thread arena
 * carries no counts between calls.
 */
#include "retrieval/text/jaccard.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retrieval/query_arena.h"
#include "support/hit_reference.h"
#include "support/indexed_corpus.h"

namespace zorbet {
namespace {

using test::exclude_frames;
using test::expect_matches_reference;
using test::IndexedCorpus;

// Frame 5 is empty after analysis, frame 9 has postings but document stats
// of 0 distinct terms, frames 2 and 7 get tombstoned.
const std::vector<std::pair<uint64_t, std::string>> kDocs = {
    {1, "The quick brown fox jumps over the lazy dog"},
    {2, "A fox, a fox, a fox in the henhouse"},
    {3, "Brown bears fish for salmon in cold rivers"},
    {4, "Dogs and foxes are both canines; the dog barks"},
    {5, "the of and a"},
    {6, "Salmon swim upstream; bears wait for the salmon"},
    {7, "Lazy afternoons by the river with a lazy dog"},
    {8, "fox salmon"},
    {9, "fox salmon river"},
    {10, "The fox is quick and the fox is brown"},
};

// Each measure paired with a name for failure messages.
const std::vector<std::pair<SetOverlap, const char*>> kMeasures = {{SetOverlap::Dice, "dice"},
                                                                   {SetOverlap::Overlap, "overlap"},
                                                                   {SetOverlap::Containment, "containment"},
                                                                   {SetOverlap::JaccardExact, "jaccard"}};

// Plain loops over the test's inverted index, in doubles.
std::map<uint64_t, double> reference(const IndexedCorpus& c, SetOverlap m, const std::vector<std::string>& toks,
                                     const std::set<uint64_t>& dead) {
  // Q is the set of distinct query terms the index holds; unknown terms count toward no measure.
  std::set<std::string> q;
  for (const std::string& t : toks) {
    if (c.index.count(t)) q.insert(t);
  }
  std::map<uint64_t, double> out;
  // Documents are walked by their distinct-term counts, so frame 9's count of 0 from
  // clear_doc_stats is what nd sees.
  for (const auto& [frame, distinct] : c.uniques) {
    if (dead.count(frame)) continue;
    double i = 0;
    for (const std::string& t : q) i += c.index.at(t).count(frame);
    // Only documents sharing at least one query term become hits.
    if (i == 0) continue;
    const double nq = static_cast<double>(q.size()), nd = distinct;
    double num = i, den = 0;
    // Dice is 2i/(|Q| + |D|), Overlap i/min(|Q|, |D|), Containment i/|Q| and Jaccard i/(|D| + |Q|
    // − i); a zero denominator scores 0.
    switch (m) {
      case SetOverlap::Dice: num = 2 * i, den = nq + nd; break;
      case SetOverlap::Overlap: den = std::min(nq, nd); break;
      case SetOverlap::Containment: den = nq; break;
      case SetOverlap::JaccardExact: den = nd + nq - i; break;
    }
    out[frame] = den == 0 ? 0 : num / den;
  }
  return out;
}

TEST(SetOverlap, EveryMeasureMatchesADoubleReference) {
  IndexedCorpus corpus(kDocs);
  // Frame 9 keeps its postings, but its stats now say 0 distinct terms.
  corpus.clear_doc_stats(9);
  const TextSpaceState state = corpus.state();
  const std::vector<std::string> queries = {
      "fox",         "lazy dog",           "salmon rivers bears", "fox fox salmon", "fox salmon river",
      "unknownword", "quick brown fox dog"};
  for (const std::set<uint64_t>& dead : std::vector<std::set<uint64_t>>{{}, {2, 7}}) {
    for (const auto& [m, name] : kMeasures) {
      for (const std::string& q : queries) {
        const auto toks = IndexedCorpus::tokens(q);
        const auto want = reference(corpus, m, toks, dead);
        const std::string what = std::string(name) + " '" + q + "' dead=" + std::to_string(dead.size());
        auto all = score_set_overlap(m, state, exclude_frames(dead), toks, std::nullopt);
        ASSERT_TRUE(all.ok());
        expect_matches_reference(*all, want, 1000, what);
        for (const TextHit& h : *all) EXPECT_FALSE(dead.count(h.ordinal)) << what;
        auto top2 = score_set_overlap(m, state, exclude_frames(dead), toks, 2);
        ASSERT_TRUE(top2.ok());
        expect_matches_reference(*top2, want, 2, what + " top2");
      }
    }
  }
}

TEST(SetOverlap, EdgeCases) {
  IndexedCorpus corpus(kDocs);
  corpus.clear_doc_stats(9);
  const TextSpaceState state = corpus.state();
  auto scores = [&](SetOverlap m, const std::string& q) {
    std::map<uint64_t, float> out;
    const std::vector<TextHit> hits = score_set_overlap(m, state, {}, IndexedCorpus::tokens(q), std::nullopt).value();
    for (const TextHit& h : hits) {
      out[h.ordinal] = h.score;
    }
    return out;
  };
  // Frame 8 holds every query term and nothing else: 1 under all four.
  for (const auto& [m, name] : kMeasures) EXPECT_EQ(scores(m, "fox salmon")[8], 1.0f) << name;
  // A repeated query term counts once.
  for (const auto& [m, name] : kMeasures) EXPECT_EQ(scores(m, "fox salmon fox"), scores(m, "salmon fox")) << name;
  // |D| = 0 (frame 9): Overlap gives 0, Dice 2i/|Q|, Jaccard i/(|Q| − i),
  // which is 0 when i = |Q|.
  EXPECT_EQ(scores(SetOverlap::Overlap, "fox salmon").count(9), 0u);
  // Dice for frame 9 is 2 × 2/(2 + 0) = 2. Jaccard's denominator 0 + 2 − 2 is 0, so frame 9 is no
  // Jaccard hit.
  EXPECT_EQ(scores(SetOverlap::Dice, "fox salmon")[9], 2.0f);
  EXPECT_EQ(scores(SetOverlap::JaccardExact, "fox salmon").count(9), 0u);
  EXPECT_EQ(scores(SetOverlap::JaccardExact, "fox salmon dog")[9], 2.0f);  // i = 2, |Q| = 3
  // Containment ignores |D|, giving 2/3.
  EXPECT_EQ(scores(SetOverlap::Containment, "fox salmon dog")[9], 2.0f / 3.0f);
  // No tokens, or none the dictionary holds: no hits.
  for (const char* q : {"", "the of", "zebra"}) {
    // "the of" holds only words analysis drops, as frame 5 shows.
    EXPECT_TRUE(scores(SetOverlap::Dice, q).empty()) << q;
  }
  // Everything tombstoned: nothing.
  auto dead = score_set_overlap(SetOverlap::Dice, state, exclude_frames({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                                IndexedCorpus::tokens("fox"), std::nullopt);
  ASSERT_TRUE(dead.ok());
  EXPECT_TRUE(dead->empty());

  struct Formula {
    SetOverlap m;
    uint32_t i, q, d;
    float want;
  };
  for (const Formula& f : std::vector<Formula>{
           {SetOverlap::Dice, 2, 3, 5, 0.5f},
           {SetOverlap::Dice, 1, 1, 0, 2.0f},
           {SetOverlap::Overlap, 2, 3, 5, 2.0f / 3.0f},
           {SetOverlap::Overlap, 2, 4, 2, 1.0f},
           {SetOverlap::Overlap, 1, 2, 0, 0.0f},
           {SetOverlap::Containment, 1, 4, 9, 0.25f},
           {SetOverlap::JaccardExact, 2, 3, 4, 0.4f},
           {SetOverlap::JaccardExact, 2, 2, 0, 0.0f},
           {SetOverlap::JaccardExact, 1, 2, 0, 1.0f},
       }) {
    // For example, Jaccard with i = 2, |Q| = 3, |D| = 4 is 2/(4 + 3 − 2) = 0.4, and with i = 1,
    // |Q| = 2, |D| = 0 it is 1/(0 + 2 − 1) = 1.
    EXPECT_EQ(set_overlap_score(f.m, f.i, f.q, f.d), f.want) << static_cast<int>(f.m) << " " << f.i;
  }
}

TEST(SetOverlap, CountsDoNotLeakAcrossCalls) {
  // The counts live in the thread's stamped arena: a later call starts
  // from zero, also across an epoch wrap.
  IndexedCorpus corpus(kDocs);
  const TextSpaceState state = corpus.state();
  const auto toks = IndexedCorpus::tokens("fox salmon");
  const auto first = score_set_overlap(SetOverlap::Containment, state, {}, toks, std::nullopt).value();
  const auto again = score_set_overlap(SetOverlap::Containment, state, {}, toks, std::nullopt).value();
  EXPECT_EQ(first, again);
  {
    // The handle is taken and dropped inside this block. While it lives, any further hold on this
    // thread would be refused.
    auto arena = QueryArena::hold().value();
    // One below the maximum epoch, so the following passes run into the last epoch and its
    // restart.
    arena->set_epoch_for_test(UINT32_MAX - 1);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(score_set_overlap(SetOverlap::Containment, state, {}, toks, std::nullopt).value(), first);
  }
}

}  // namespace
}  // namespace zorbet
