// User keys: how a record of the database layer is addressed, and the tagged
// byte form in which a key is stored as its frame's metadata and used as the
// key of the in-process key index.
//
// Encoded form: one tag byte, then the value.
//
//   tag 1  Str    the UTF-8 bytes of the string (no terminator, no length;
//                 may be empty)
//   tag 2  U64    exactly 8 bytes, little-endian
//   tag 3  Bytes  the bytes themselves (may be empty)
//
// Keys are compared only as encoded bytes, so the string "1", the integer 1
// and the byte string b"1" are three different keys. Metadata whose first
// byte is any other tag (the schema documents of the hidden collection use
// 0xF5) never decodes as a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"

namespace zorbet::db {

class Key {
 public:
  // The tag byte of each variant in the encoded form.
  enum class Kind : uint8_t { Str = 1, U64 = 2, Bytes = 3 };

  // REQUIRES: `value` is valid UTF-8 (the binding makes it from a Python
  // str); nothing here checks it.
  static Key str(std::string value);
  static Key u64(uint64_t value);
  static Key bytes(zorbet::Bytes value);

  Kind kind() const { return static_cast<Kind>(value_.index() + 1); }
  // Each accessor REQUIRES the matching kind.
  const std::string& str_value() const { return std::get<0>(value_); }
  uint64_t u64_value() const { return std::get<1>(value_); }
  const zorbet::Bytes& bytes_value() const { return std::get<2>(value_); }

  // The tag byte followed by the value. Cannot fail.
  zorbet::Bytes encode() const;
  // Appends the encoded form to `out` (for callers that build keys in a
  // reused buffer).
  void encode_into(zorbet::Bytes& out) const;

  // The inverse of encode. Nothing for an empty input, an unknown tag, a
  // tag 1 whose rest is not valid UTF-8, or a tag 2 whose rest is not
  // exactly 8 bytes.
  static std::optional<Key> decode(zorbet::ByteSpan encoded);
  // True exactly when decode gives a key, without building it.
  static bool well_formed(zorbet::ByteSpan encoded);

  bool operator==(const Key&) const = default;

 private:
  // Index order matches Kind's tags minus one.
  using Value = std::variant<std::string, uint64_t, zorbet::Bytes>;

  explicit Key(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace zorbet::db
