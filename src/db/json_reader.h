// A pull reader of JSON text that knows where it is.
//
// The schema documents need three things a DOM parser does not give: the
// line and column of every problem, a refusal of repeated keys where the
// document's structure forbids them (a DOM keeps the last), and structures
// read key by key with unknown keys skipped. So the caller walks the text
// value by value: it asks for the next value's type, opens objects and
// arrays, takes keys, strings and numbers, skips what it does not know, or
// reads a whole value into a DOM when it wants one.
//
// What it accepts is RFC 8259 JSON: UTF-8 text (checked, also inside
// strings), no byte-order mark, escapes with surrogate pairs, numbers
// without leading zeros. Objects and arrays nest at most 128 levels deep.
// Integers that fit are read exactly (unsigned 64-bit, or signed 64-bit
// when negative); other numbers as doubles, and a double out of range is
// refused.
//
// Every failure is a Format error whose message describes the problem and
// ends with " at line L column C" (both from 1; the column counts bytes).
// After a failure the reader is left where it stopped; callers give up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet::db {

enum class JsonType : uint8_t { Object, Array, String, Number, Bool, Null };

struct JsonNumber {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;    // Unsigned
  int64_t i = 0;     // Signed (always negative)
  double f = 0.0;    // Float
  std::string text;  // as written, for descriptions
};

// A place in the text, for descriptions.
struct JsonPosition {
  size_t line = 1;
  size_t column = 1;
};

class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 128;

  explicit JsonReader(ByteSpan text) : text_(text) {}

  // Where the next token starts (whitespace is skipped first).
  JsonPosition position();
  // A Format error "{what} at line L column C".
  static Error error_at(JsonPosition at, std::string_view what);

  // The type of the next value; an error at the end of the text or at a
  // byte that starts no value.
  Result<JsonType> peek_type();
  // What the next value is, for "expected X, found Y": "an object", "an
  // array", "a string", "the number 1.5", "a boolean", "null". Reads
  // nothing but a number's text.
  Result<std::string> describe_next();

  // Opens the object whose '{' comes next.
  Status begin_object();
  // The next key of the innermost open object, with its ':' consumed, or
  // nothing when its '}' came (consumed, the object closed).
  Result<std::optional<std::string>> next_key();
  // Opens the array whose '[' comes next.
  Status begin_array();
  // True when another element of the innermost open array follows, false
  // when its ']' came (consumed, the array closed).
  Result<bool> next_element();

  Result<std::string> read_string();
  Result<JsonNumber> read_number();
  Result<bool> read_bool();
  Status read_null();
  // Checks and passes over one whole value.
  Status skip_value();
  // One whole value as a DOM; a repeated key keeps its last value.
  Result<nlohmann::json> read_value();
  // Only whitespace may remain.
  Status expect_end();

 private:
  void skip_whitespace();
  JsonPosition position_of(size_t offset) const;
  Error error_here(std::string_view what) const { return error_at(position_of(pos_), what); }
  // Consumes `literal` ("true", "false", "null").
  Status take_literal(std::string_view literal);
  Status open(uint8_t bracket);
  // The separator before the next member or element of the innermost
  // container: nothing for the first, ','; or its closing bracket.
  Result<bool> next_member(uint8_t close);
  Status read_hex4(uint32_t& out);

  ByteSpan text_;
  size_t pos_ = 0;
  // Line number and offset of the start of the line that pos_ is on.
  size_t line_ = 1;
  size_t line_start_ = 0;
  // One entry per open container: whether a member or element was read.
  std::vector<bool> open_has_member_;
};

}  // namespace zorbet::db
