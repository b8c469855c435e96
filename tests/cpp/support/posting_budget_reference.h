// The reference of a budgeted scoring pass: which documents the posting
// budget admits, computed with plain loops over an IndexedCorpus, for the
// tests of the scorers that take a budget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "retrieval/text/posting_budget.h"
#include "support/indexed_corpus.h"

namespace zorbet::test {

// The allotment of budget × terms over `terms` (weighed as the scorer
// weighs them), each term's share taken from the front of its impact order
// (tf descending, frame ascending) without counting the postings of `dead`
// frames. `names[i]` is the corpus term of `terms[i]`.
inline std::set<uint64_t> budget_candidates(const IndexedCorpus& c, const std::vector<std::string>& names,
                                            const std::vector<BudgetTerm>& terms, uint64_t budget,
                                            const std::set<uint64_t>& dead) {
  const PostingAllotment allot = allot_posting_budget(terms, budget * terms.size());
  std::set<uint64_t> out;
  for (const std::string& t : names) {
    auto a = allot.find(c.term_ids.at(t));
    if (a == allot.end()) continue;
    std::vector<std::pair<uint32_t, uint64_t>> order;
    for (const auto& [f, tf] : c.index.at(t)) order.push_back({tf, f});
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    uint64_t left = a->second;
    for (const auto& [tf, f] : order) {
      if (left == 0) break;
      if (dead.count(f)) continue;
      --left;
      out.insert(f);
    }
  }
  return out;
}

}  // namespace zorbet::test
