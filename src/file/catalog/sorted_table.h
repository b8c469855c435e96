// SortedTable: one catalog list, a contiguous array of rows kept strictly
// ascending by the row's unsigned id (no id twice). Lookups are binary
// searches; an upsert replaces the row with the same id or inserts at the
// sorted place. Ids handed out by the allocator only grow, so a new row lands
// at the end and nothing moves.
//
// Owns its rows. No locking: the engine state that holds it is changed only
// under the engine's write lock, and readers work on copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/vector_room.h"

namespace zorbet {

template <class Row, auto IdMember>
class SortedTable {
 public:
  using Id = std::remove_cvref_t<decltype(std::declval<const Row&>().*IdMember)>;
  static_assert(std::is_unsigned_v<Id>, "catalog ids compare as unsigned integers");

  static Id id_of(const Row& row) { return row.*IdMember; }

  const std::vector<Row>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // Position of the first row whose id is not less than `id`.
  size_t lower_bound(Id id) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                               [](const Row& r, Id key) { return id_of(r) < key; });
    return static_cast<size_t>(it - rows_.begin());
  }

  const Row* find(Id id) const {
    size_t p = lower_bound(id);
    return p < rows_.size() && id_of(rows_[p]) == id ? &rows_[p] : nullptr;
  }
  // For in-place changes that keep the id (a status flip). The pointer is
  // valid until the next upsert or assignment.
  Row* find_mut(Id id) {
    size_t p = lower_bound(id);
    return p < rows_.size() && id_of(rows_[p]) == id ? &rows_[p] : nullptr;
  }

  // Room for `more` rows: that many upserts after it allocate nothing.
  void reserve_room(size_t more) { zorbet::reserve_room(rows_, more); }

  // Replaces the row with the same id (the old row is destroyed) or inserts
  // the row at its sorted place. Returns true when a row was replaced.
  bool upsert(Row row) {
    size_t p = lower_bound(id_of(row));
    if (p < rows_.size() && id_of(rows_[p]) == id_of(row)) {
      rows_[p] = std::move(row);
      return true;
    }
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(p), std::move(row));
    return false;
  }

  // Installs rows that the caller has already sorted. Anything but strictly
  // ascending ids is a bug of the caller; the table is then left unchanged.
  Status assign_sorted(std::vector<Row> rows) {
    for (size_t i = 1; i < rows.size(); ++i)
      ZORBET_CHECK(id_of(rows[i - 1]) < id_of(rows[i]), "catalog rows not strictly ascending by id");
    rows_ = std::move(rows);
    return ok_status();
  }

  void clear() { rows_.clear(); }

  bool operator==(const SortedTable&) const = default;

 private:
  std::vector<Row> rows_;
};

}  // namespace zorbet
