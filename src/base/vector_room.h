// Room made ahead in a std::vector, so that the appends after it cannot
// fail: a change spread over several containers makes room in each first,
// then changes them all, and an allocation that fails leaves it undone.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zorbet {

// Capacity for `more` elements past the size, grown as push_back grows it
// (so that an append at a time stays amortised constant).
template <class V>
void reserve_room(V& v, size_t more) {
  const size_t needed = v.size() + more;
  if (v.capacity() < needed) v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace zorbet
