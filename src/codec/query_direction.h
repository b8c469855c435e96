// Queries whose single-precision norm overflows. Every search path squares
// and sums a query's values in single precision (norms, L2 distances,
// cosine denominators), so a finite query with values near 1e20 or more
// (all 1e30, or FLT_MAX) meets an infinite norm there: Cosine distances of
// 1 for every record, or NaNs, or a refused query. Such a query still has a
// direction, and that is what it should rank by.
//
// A Cosine query of a very small norm meets the other end: its squares
// vanish into subnormals or zero, and the floor of a cosine denominator
// (1e-12) flattens every distance to about 1, so its ranking is noise.
//
// `overflow_free_query` gives the query scaled by a power of two (exact but
// for values that fall into the subnormal range) so that its largest
// magnitude lies in [1, 2), when the in-order single-precision sum of its
// squares overflows, or, with `lift_small`, when that sum is below 2^-40 (a
// norm below about 1e-6) and some value is not zero; otherwise nothing, and
// the query is used as given, so every other query keeps its results bit
// for bit. A zero query stays as it is. Non-finite values are the caller's
// to refuse first.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace zorbet {

std::optional<std::vector<float>> overflow_free_query(std::span<const float> query, bool lift_small = false);

}  // namespace zorbet
