// Splitting a posting budget over the terms of a query: each term, by
// weight descending, takes its share of the remaining budget in proportion
// to its share of the remaining weight, capped by its document frequency,
// so rounding remainders and what a term cannot absorb flow to later terms.
// With no positive weight every term gets min(df, budget / terms). Pure.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

namespace zorbet {

struct BudgetTerm {
  uint32_t term_id = 0;
  float weight = 0;
  uint32_t doc_freq = 0;
};

// Term id -> postings it may read; absent terms read none.
using PostingAllotment = std::unordered_map<uint32_t, uint64_t>;

PostingAllotment allot_posting_budget(std::span<const BudgetTerm> terms, uint64_t budget);

}  // namespace zorbet
