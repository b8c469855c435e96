// `EntryLog`: the values a builder object copies in, in call order, back to
// back in one buffer. Each entry is a field name, a one-byte tag whose
// meaning the builder gives, and a value's bytes (a text's UTF-8 or a
// vector's float32s).
//
// A builder is often made for one record or one search and dropped: the
// buffer a log lets go of (when it grows, or dies) is kept in a small stock
// that the next log takes its buffer from, so such a builder allocates
// nothing once the stock holds a buffer of its size. The stock is touched
// only with the interpreter lock held, as every log is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace zorbet::py {

class EntryLog {
 public:
  struct Entry {
    uint8_t tag = 0;
    std::string_view field;
    // The value's bytes; for a vector, `floats()` reads them.
    std::string_view value;

    std::span<const float> floats() const {
      return {reinterpret_cast<const float*>(value.data()), value.size() / sizeof(float)};
    }
  };

  class Iterator {
   public:
    Entry operator*() const {
      Header header = header_at(at_);
      return Entry{header.tag, std::string_view(at_ + sizeof(Header), header.field_size),
                   std::string_view(at_ + value_offset(header.field_size), header.value_size)};
    }
    Iterator& operator++() {
      Header header = header_at(at_);
      at_ += entry_size(header.field_size, header.value_size);
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class EntryLog;
    explicit Iterator(const char* at) : at_(at) {}
    const char* at_;
  };

  EntryLog() = default;
  EntryLog(const EntryLog&) = delete;
  EntryLog& operator=(const EntryLog&) = delete;
  ~EntryLog();

  // Appends an entry whose `value_size` bytes `fill(char* out)` writes; a
  // vector's bytes start aligned for float. Throws std::bad_alloc with the
  // log unchanged; `fill` must not throw.
  template <class Fill>
  void append(uint8_t tag, std::string_view field, size_t value_size, Fill&& fill) {
    char* at = reserve(entry_size(field.size(), value_size));
    Header header{tag, field.size(), value_size};
    std::memcpy(at, &header, sizeof(Header));
    if (!field.empty()) std::memcpy(at + sizeof(Header), field.data(), field.size());
    fill(at + value_offset(field.size()));
    size_ += entry_size(field.size(), value_size);
    ++count_;
  }

  size_t count() const { return count_; }
  Iterator begin() const { return Iterator(data_); }
  Iterator end() const { return Iterator(data_ + size_); }

 private:
  struct Header {
    uint8_t tag;
    size_t field_size;
    size_t value_size;
  };
  static Header header_at(const char* at) {
    Header header;
    std::memcpy(&header, at, sizeof(Header));
    return header;
  }
  static constexpr size_t kAlign = alignof(Header);
  static constexpr size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
  static constexpr size_t value_offset(size_t field_size) { return round_up(sizeof(Header) + field_size); }
  static constexpr size_t entry_size(size_t field_size, size_t value_size) {
    return value_offset(field_size) + round_up(value_size);
  }

  // Room for `n` more bytes at the end, which stays where it was; the buffer
  // may move.
  char* reserve(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

}  // namespace zorbet::py
