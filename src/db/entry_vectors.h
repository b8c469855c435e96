// The (embedding space id, vector id) pairs of one key index entry: a list
// that holds one pair in place and more on the heap.
//
// Nearly every record has at most one vector, and a rebuild makes a million
// entries at an open; a std::vector there costs an allocation per entry (and
// its free at close). This keeps the common case allocation-free in the same
// 24 bytes, with the std::vector calls the index uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace zorbet::db {

class EntryVectors {
 public:
  using value_type = std::pair<uint32_t, uint64_t>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using size_type = size_t;

  EntryVectors() = default;
  EntryVectors(std::initializer_list<value_type> items) { assign(items.begin(), items.end()); }
  explicit EntryVectors(const std::vector<value_type>& items) { assign(items.data(), items.data() + items.size()); }
  EntryVectors(const EntryVectors& other) { assign(other.begin(), other.end()); }
  EntryVectors(EntryVectors&& other) noexcept { take(other); }
  EntryVectors& operator=(const EntryVectors& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  EntryVectors& operator=(EntryVectors&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~EntryVectors() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  value_type& operator[](size_t i) { return data()[i]; }
  const value_type& operator[](size_t i) const { return data()[i]; }
  value_type& front() { return data()[0]; }
  const value_type& front() const { return data()[0]; }
  value_type& back() { return data()[size_ - 1]; }
  const value_type& back() const { return data()[size_ - 1]; }

  void push_back(const value_type& item) {
    if (size_ == capacity_) grow();
    data()[size_++] = item;
  }
  void emplace_back(uint32_t space, uint64_t vector) { push_back(value_type(space, vector)); }
  // Room for `n` pairs: the pushes up to that many allocate nothing.
  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }

  friend bool operator==(const EntryVectors& a, const EntryVectors& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const EntryVectors& a, const std::vector<value_type>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const { return capacity_ > 1; }
  value_type* data() { return on_heap() ? heap_ : &one_; }
  const value_type* data() const { return on_heap() ? heap_ : &one_; }

  // REQUIRES: empty.
  void assign(const value_type* first, const value_type* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n > capacity_) reallocate(n);
    std::copy(first, last, data());
    size_ = static_cast<uint32_t>(n);
  }
  void grow() { reallocate(capacity_ == 1 ? 4 : 2 * static_cast<size_t>(capacity_)); }
  void reallocate(size_t capacity) {
    auto* moved = new value_type[capacity];
    std::copy(begin(), end(), moved);
    release();
    heap_ = moved;
    capacity_ = static_cast<uint32_t>(capacity);
  }
  void release() {
    if (on_heap()) delete[] heap_;
    capacity_ = 1;
  }
  // REQUIRES: this holds nothing of its own.
  void take(EntryVectors& other) {
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      one_ = other.one_;
    }
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = 0;
    other.capacity_ = 1;
  }

  union {
    value_type one_{};
    value_type* heap_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = 1;  // 1: the pair in place
};

}  // namespace zorbet::db
