/*
 * Splits a posting budget over query terms. Terms are sorted by weight descending, ties by term
 * id, and each takes a rounded share of the remaining budget in proportion to its positive weight
 * over the weight still to come. That share is capped by the term's df and by what remains.
 * Without any positive weight, each term gets an even split.
 */
#include "retrieval/text/posting_budget.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorbet {

namespace {

// Rounds half away from zero, saturating into u64 (negatives and NaN give 0).
uint64_t to_u64_saturating(double v) {
  // The negated test also catches NaN.
  if (!(v > 0)) return 0;
  // 2^64 as a double; anything at or above it would overflow the cast.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// max(weight, 0) with NaN as 0.
double positive_part(float w) { return w > 0 ? static_cast<double>(w) : 0.0; }

}  // namespace

PostingAllotment allot_posting_budget(std::span<const BudgetTerm> terms, uint64_t budget) {
  PostingAllotment out;
  if (budget == 0 || terms.empty()) return out;
  std::vector<BudgetTerm> sorted(terms.begin(), terms.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const BudgetTerm& a, const BudgetTerm& b) {
    if (a.weight > b.weight) return true;
    if (a.weight < b.weight) return false;
    return a.term_id < b.term_id;  // equal or unordered weights
  });
  double total_weight = 0;
  for (const BudgetTerm& t : terms) total_weight += positive_part(t.weight);

  if (!(total_weight > 0)) {
    // Example: budget 10 over 3 terms gives per = 3, so at most 9 are used; a term with df 2 takes
    // 2.
    const uint64_t per = budget / terms.size();
    for (const BudgetTerm& t : sorted) {
      const uint64_t a = std::min<uint64_t>(t.doc_freq, per);
      if (a != 0) out[t.term_id] = a;
    }
    return out;
  }
  double remaining = static_cast<double>(budget);
  for (const BudgetTerm& t : sorted) {
    if (remaining <= 0) break;
    const double w = positive_part(t.weight);
    if (total_weight > 0 && w > 0) {
      // Example: budget 100, weights 3 and 1, dfs 50 and 1000. The first share is round(100 ×
      // 0.75) = 75, capped to 50; 50 remain with weight 1 left, so the second term takes 50.
      const uint64_t share = to_u64_saturating(std::round(remaining * (w / total_weight)));
      const uint64_t a = std::min({share, uint64_t{t.doc_freq}, to_u64_saturating(remaining)});
      if (a > 0) {
        out[t.term_id] = a;
        remaining -= static_cast<double>(a);
      }
    }
    // Subtracted even when the term took nothing, so later terms divide the remainder over only
    // the weight still to come.
    total_weight -= w;
  }
  return out;
}

}  // namespace zorbet
