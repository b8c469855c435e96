// SortedIdSet: a set of unsigned ids, iterated in ascending order, kept in
// flat arrays instead of tree nodes.
//
// The ids a caller adds usually ascend (they are drawn from a counter), so
// the common insert appends to `main_`, the sorted run that holds every id
// up to its last one. An id at or below that last one is looked up in
// `main_` and, when new, placed in `side_`, a smaller sorted run of ids that
// came out of order; `side_` is merged into `main_` once it outgrows about
// the square root of `main_`, which keeps both an out-of-order insert and
// the merges it pays for near O(sqrt n) memory moves. Every id of `side_`
// lies below the last id of `main_`, and the two runs never share an id.
// Iteration merges the two runs on the fly.
//
// A plain value; no locking.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace zorbet {

template <class Id>
class SortedIdSet {
 public:
  // A forward iterator over the ids in ascending order; yields values.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Id;
    using difference_type = std::ptrdiff_t;
    using pointer = const Id*;
    using reference = Id;

    const_iterator() = default;
    Id operator*() const { return main_first() ? *a_ : *b_; }
    const_iterator& operator++() {
      if (main_first()) {
        ++a_;
      } else {
        ++b_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return a_ == o.a_ && b_ == o.b_; }

   private:
    friend class SortedIdSet;
    const_iterator(const Id* a, const Id* a_end, const Id* b, const Id* b_end)
        : a_(a), a_end_(a_end), b_(b), b_end_(b_end) {}
    bool main_first() const { return b_ == b_end_ || (a_ != a_end_ && *a_ < *b_); }

    const Id* a_ = nullptr;
    const Id* a_end_ = nullptr;
    const Id* b_ = nullptr;
    const Id* b_end_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Id;
  using size_type = size_t;

  SortedIdSet() = default;
  SortedIdSet(std::initializer_list<Id> ids) {
    for (Id id : ids) insert(id);
  }

  bool empty() const { return main_.empty(); }
  size_t size() const { return main_.size() + side_.size(); }
  const_iterator begin() const {
    return const_iterator(main_.data(), main_.data() + main_.size(), side_.data(), side_.data() + side_.size());
  }
  const_iterator end() const {
    const Id* a_end = main_.data() + main_.size();
    const Id* b_end = side_.data() + side_.size();
    return const_iterator(a_end, a_end, b_end, b_end);
  }

  bool contains(Id id) const {
    return std::binary_search(main_.begin(), main_.end(), id) || std::binary_search(side_.begin(), side_.end(), id);
  }
  size_t count(Id id) const { return contains(id) ? 1 : 0; }

  // Adds `id`; false when it was there already.
  bool insert(Id id) {
    if (main_.empty() || main_.back() < id) {
      main_.push_back(id);
      return true;
    }
    if (std::binary_search(main_.begin(), main_.end(), id)) return false;
    auto at = std::lower_bound(side_.begin(), side_.end(), id);
    if (at != side_.end() && *at == id) return false;
    side_.insert(at, id);
    if (side_.size() > side_limit()) settle();
    return true;
  }

  // Adds the strictly ascending `ids` in one walk: ids already present, the
  // usual case, cost a step each.
  void insert_ascending(std::span<const Id> ids) {
    if (ids.empty()) return;
    size_t at = static_cast<size_t>(std::lower_bound(main_.begin(), main_.end(), ids.front()) - main_.begin());
    std::vector<Id> missing;
    for (Id id : ids) {
      while (at < main_.size() && main_[at] < id) ++at;
      if (at == main_.size() || main_[at] != id) missing.push_back(id);
    }
    for (Id id : missing) insert(id);
  }

  // Adds every id of `other`, which is left empty.
  void merge(SortedIdSet& other) {
    if (other.empty()) return;
    if (empty()) {
      swap(other);
      return;
    }
    other.settle();
    if (side_.empty() && main_.back() < other.main_.front()) {
      main_.insert(main_.end(), other.main_.begin(), other.main_.end());
    } else {
      std::vector<Id> both;
      both.reserve(size() + other.size());
      std::set_union(begin(), end(), other.main_.begin(), other.main_.end(), std::back_inserter(both));
      main_ = std::move(both);
      side_.clear();
    }
    other.clear();
  }

  void clear() {
    main_.clear();
    side_.clear();
  }
  void swap(SortedIdSet& other) noexcept {
    main_.swap(other.main_);
    side_.swap(other.side_);
  }

  bool operator==(const SortedIdSet& o) const {
    return size() == o.size() && std::equal(begin(), end(), o.begin(), o.end());
  }

 private:
  size_t side_limit() const {
    return std::max<size_t>(64, static_cast<size_t>(std::sqrt(static_cast<double>(main_.size()))));
  }

  // Merges `side_` into `main_`.
  void settle() {
    if (side_.empty()) return;
    const auto middle = static_cast<std::ptrdiff_t>(main_.size());
    main_.insert(main_.end(), side_.begin(), side_.end());
    std::inplace_merge(main_.begin(), main_.begin() + middle, main_.end());
    side_.clear();
  }

  std::vector<Id> main_;
  std::vector<Id> side_;
};

}  // namespace zorbet
