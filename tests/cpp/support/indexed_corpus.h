// A small text corpus indexed for scorer tests: each document's text is
// analysed with the English analyzer, and the tokens become both a
// TextSpaceState (built through the payload encoders and the apply steps, as
// the open builds one) and a plain inverted index that reference scorers
// loop over. Term ids are given in first-seen order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file/text/excluded_set.h"
#include "file/text/text_space_state.h"
#include "file/text/text_state_apply.h"
#include "format/catalog_records.h"
#include "format/doc_stats_segment.h"
#include "support/text_state_builder.h"
#include "text/analyzer.h"

namespace zorbet::test {

struct IndexedCorpus {
  // term -> (frame id -> tf)
  std::map<std::string, std::map<uint64_t, uint32_t>> index;
  // frame id -> indexed token count
  std::map<uint64_t, uint32_t> lengths;
  // frame id -> distinct term count
  std::map<uint64_t, uint32_t> uniques;
  std::map<std::string, uint32_t> term_ids;

  static const Analyzer& analyzer() {
    static const Analyzer a = Analyzer::from_desc(AnalyzerDesc::english(0)).value();
    return a;
  }
  static std::vector<std::string> tokens(const std::string& text) {
    AnalyzeStats stats;
    return analyzer().analyze(text, stats);
  }

  // Indexes (frame id, text) pairs; a frame id appears once.
  explicit IndexedCorpus(const std::vector<std::pair<uint64_t, std::string>>& docs) {
    for (const auto& [frame, text] : docs) {
      const std::vector<std::string> toks = tokens(text);
      lengths[frame] = static_cast<uint32_t>(toks.size());
      uniques[frame] = static_cast<uint32_t>(std::set<std::string>(toks.begin(), toks.end()).size());
      for (const std::string& t : toks) {
        if (!term_ids.count(t)) {
          const uint32_t id = static_cast<uint32_t>(term_ids.size());
          term_ids[t] = id;
        }
        ++index[t][frame];
      }
    }
  }

  // Keeps the frame's postings but records 0 indexed and 0 distinct terms
  // for it, as a document-stats row can.
  void clear_doc_stats(uint64_t frame) {
    lengths[frame] = 0;
    uniques[frame] = 0;
  }

  TextSpaceState state() const {
    TextSpaceState s;
    std::vector<std::pair<uint32_t, std::string>> dict;
    for (const auto& [term, id] : term_ids) dict.push_back({id, term});
    std::sort(dict.begin(), dict.end());
    std::vector<TermDictionaryPayload> dicts;
    if (!dict.empty()) dicts.push_back(dictionary_segment(dict));
    EXPECT_TRUE(apply_term_dictionaries(s, 1, std::move(dicts)).ok());
    std::vector<TermPostings> postings;
    for (const auto& [term, docs] : index) {
      TermPostings tp;
      tp.term_id = term_ids.at(term);
      for (const auto& [frame, tf] : docs) tp.postings.push_back(term_postings(0, {frame}, tf).postings[0]);
      postings.push_back(std::move(tp));
    }
    std::sort(postings.begin(), postings.end(),
              [](const TermPostings& a, const TermPostings& b) { return a.term_id < b.term_id; });
    std::vector<LoadedPostingsSegment> segs;
    if (!postings.empty()) segs.push_back(postings_segment(postings));
    EXPECT_TRUE(apply_postings_segments(s, 1, std::move(segs)).ok());
    std::vector<DocStatsRow> rows;
    for (const auto& [frame, len] : lengths) {
      DocStatsRow r;
      r.frame_id = frame;
      r.collection = 1;
      r.text_space_id = 1;
      r.total_terms = len;
      r.unique_terms = uniques.at(frame);
      rows.push_back(r);
    }
    std::vector<std::vector<DocStatsRow>> stats{rows};
    EXPECT_TRUE(apply_doc_stats(s, 1, stats, lengths.empty() ? 1 : lengths.rbegin()->first + 1).ok());
    return s;
  }

  // BM25 in doubles over the inverted index: N and avgdl over the
  // non-empty, non-excluded documents, idf with df capped at N.
  std::map<uint64_t, double> bm25(const std::vector<std::string>& query, double k1, double b,
                                  const std::set<uint64_t>& excluded) const {
    double n = 0, total = 0;
    for (const auto& [frame, len] : lengths) {
      if (len == 0 || excluded.count(frame)) continue;
      n += 1;
      total += len;
    }
    std::map<uint64_t, double> scores;
    if (n == 0) return scores;
    const double avgdl = total / n;
    std::map<std::string, uint32_t> qtf;
    for (const std::string& t : query) ++qtf[t];
    for (const auto& [term, q] : qtf) {
      auto it = index.find(term);
      if (it == index.end()) continue;
      const double df = std::min<double>(static_cast<double>(it->second.size()), n);
      const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      for (const auto& [frame, tf] : it->second) {
        if (excluded.count(frame)) continue;
        const double dl = lengths.at(frame);
        const double norm = dl == 0 ? 0 : k1 * ((1 - b) + b * dl / avgdl);
        if (tf + norm <= 0) continue;
        scores[frame] += q * idf * (k1 + 1) * tf / (tf + norm);
      }
    }
    return scores;
  }
};

// The scorer tests' corpus, frames 1-12: frame 5 is empty after analysis,
// and frames 2 and 7 hold the texts of frames 11 and 12, as old versions of
// those records that the tests tombstone.
inline std::vector<std::pair<uint64_t, std::string>> scorer_corpus() {
  return {
      {1, "The quick brown fox jumps over the lazy dog"},
      {2, "A fox, a fox, a fox in the henhouse"},
      {3, "Brown bears fish for salmon in cold rivers"},
      {4, "Dogs and foxes are both canines; the dog barks"},
      {5, "the of and a"},
      {6, "Salmon swim upstream; bears wait for the salmon"},
      {7, "Lazy afternoons by the river with a lazy dog"},
      {8, "A quick lunch of salmon and rice"},
      {9, "Rivers flow to the sea, rivers flow fast"},
      {10, "The fox is quick and the fox is brown"},
      {11, "A fox, a fox, a fox in the henhouse"},
      {12, "Lazy afternoons by the river with a lazy dog"},
  };
}

// Exclusions that tombstone `frames`.
inline ScoringExclusions exclude_frames(const std::set<uint64_t>& frames) {
  ScoringExclusions ex;
  ex.deleted_count = frames.size();
  if (!frames.empty()) {
    std::vector<uint64_t> ids(frames.begin(), frames.end());
    ex.set = std::make_shared<const ExcludedSet>(ExcludedSet::from_ids(ids));
  }
  return ex;
}

}  // namespace zorbet::test
