/*
 * Reads JSON text one token at a time on demand. peek_type classifies the next value by its first
 * byte, and the caller then calls the matching begin_object/next_key, begin_array/next_element or
 * read_* method, or skip_value/read_value for a whole value. Every method shares the cursor pos_,
 * and only skip_whitespace advances line_ and line_start_, so any reported position is computed
 * from them without rescanning. A stack of flags, one per open container, decides whether a comma
 * must come before the next member. Each failure returns a Format error with line and column, and
 * pos_ stays where the failure was found.
 */
#include "db/json_reader.h"

#include <charconv>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "text/unicode_props.h"

namespace zorbet::db {

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

Error JsonReader::error_at(JsonPosition at, std::string_view what) {
  std::string message(what);
  message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  return Error::format(std::move(message));
}

// The column is the byte offset from line_start_ plus one: with the line starting at offset 10,
// offset 14 is column 5.
JsonPosition JsonReader::position_of(size_t offset) const {
  // Line breaks occur only in whitespace, which skip_whitespace counts, so
  // every offset still to be reported lies on the current line.
  return JsonPosition{line_, offset - line_start_ + 1};
}

// Skipping first means the reported place is the next token's, and the skip itself moves pos_.
JsonPosition JsonReader::position() {
  skip_whitespace();
  return position_of(pos_);
}

// Only '\n' starts a new line; '\r' is plain whitespace, so a CRLF pair counts as one line break.
void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const uint8_t c = text_[pos_];
    if (c == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++pos_;
  }
}

// Only the first byte is looked at, so "nope" is reported as Null here and refused later by
// read_null through take_literal.
Result<JsonType> JsonReader::peek_type() {
  skip_whitespace();
  if (pos_ == text_.size()) return error_here("unexpected end of text where a value was expected");
  const uint8_t c = text_[pos_];
  switch (c) {
    case '{': return JsonType::Object;
    case '[': return JsonType::Array;
    case '"': return JsonType::String;
    case 't':
    case 'f': return JsonType::Bool;
    case 'n': return JsonType::Null;
    default:
      if (c == '-' || is_digit(c)) return JsonType::Number;
      return error_here("expected a value");
  }
}

Result<std::string> JsonReader::describe_next() {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, peek_type());
  switch (type) {
    case JsonType::Object: return std::string("an object");
    case JsonType::Array: return std::string("an array");
    case JsonType::String: return std::string("a string");
    case JsonType::Bool: return std::string("a boolean");
    case JsonType::Null: return std::string("null");
    case JsonType::Number: break;
  }
  // peek_type already skipped whitespace, so rewinding to start after reading the number leaves
  // the reader exactly where it was; a number holds no line break, so line_ needs no rewind.
  const size_t start = pos_;
  ZORBET_ASSIGN_OR_RETURN(JsonNumber number, read_number());
  pos_ = start;
  return "the number " + number.text;
}

Status JsonReader::take_literal(std::string_view literal) {
  skip_whitespace();
  // The length test comes first so the comparison never reads past the end: "tru" at the end of
  // the text fails here.
  if (literal.size() > text_.size() - pos_ ||
      std::string_view(reinterpret_cast<const char*>(text_.data()) + pos_, literal.size()) != literal) {
    return error_here("expected a value");
  }
  pos_ += literal.size();
  return ok_status();
}

Status JsonReader::open(uint8_t bracket) {
  skip_whitespace();
  if (pos_ == text_.size() || text_[pos_] != bracket) {
    return error_here(bracket == '{' ? "expected an object" : "expected an array");
  }
  // The depth test comes before the bracket is consumed; it also bounds the recursion of
  // skip_value and read_value to kMaxDepth levels.
  if (open_has_member_.size() == kMaxDepth) {
    return error_here("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  ++pos_;
  open_has_member_.push_back(false);
  return ok_status();
}

Status JsonReader::begin_object() { return open('{'); }
Status JsonReader::begin_array() { return open('['); }

// open_has_member_.back() decides whether a ',' is required: for "[1,2]" the first call sees '1'
// with the flag false and just sets it, the second requires the ',' before '2', and the third
// consumes ']' and pops the flag.
Result<bool> JsonReader::next_member(uint8_t close) {
  ZORBET_CHECK(!open_has_member_.empty(), "JsonReader: no open container");
  skip_whitespace();
  if (pos_ == text_.size()) return error_here("unexpected end of text inside an object or array");
  if (text_[pos_] == close) {
    ++pos_;
    open_has_member_.pop_back();
    return false;
  }
  // No comma is checked before the first member, so "[,1]" passes here and fails afterwards in
  // peek_type at the ','.
  if (open_has_member_.back()) {
    if (text_[pos_] != ',') {
      return error_here(close == '}' ? "expected ',' or '}' after an object member"
                                     : "expected ',' or ']' after an array element");
    }
    ++pos_;
    skip_whitespace();
    // A trailing comma: the closing bracket right after it is refused.
    if (pos_ < text_.size() && text_[pos_] == close) return error_here("trailing comma");
  }
  open_has_member_.back() = true;
  return true;
}

// The key and its ':' are consumed but the value is not; the caller must read or skip it before
// the next call.
Result<std::optional<std::string>> JsonReader::next_key() {
  ZORBET_ASSIGN_OR_RETURN(bool more, next_member('}'));
  if (!more) return std::optional<std::string>();
  skip_whitespace();
  if (pos_ == text_.size() || text_[pos_] != '"') return error_here("expected a string key");
  ZORBET_ASSIGN_OR_RETURN(std::string key, read_string());
  skip_whitespace();
  if (pos_ == text_.size() || text_[pos_] != ':') return error_here("expected ':' after an object key");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

Result<bool> JsonReader::next_element() { return next_member(']'); }

// Exactly four hex digits in either case: "00e9" gives 0xE9. On a bad digit pos_ is left on it, so
// the error points there.
Status JsonReader::read_hex4(uint32_t& out) {
  if (text_.size() - pos_ < 4) return error_here("unexpected end of text inside a \\u escape");
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const uint8_t c = text_[pos_];
    uint32_t digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return error_here("invalid hexadecimal digit in a \\u escape");
    }
    out = out * 16 + digit;
    ++pos_;
  }
  return ok_status();
}

Result<std::string> JsonReader::read_string() {
  skip_whitespace();
  if (pos_ == text_.size() || text_[pos_] != '"') return error_here("expected a string");
  ++pos_;
  std::string out;
  // Plain bytes are not copied one at a time: run marks where the uncopied stretch began, and
  // flush_run appends it in one step.
  size_t run = pos_;  // start of the raw bytes not yet copied
  // Raw bytes are copied run by run, each checked as UTF-8 on its own: a
  // sequence can never straddle an escape or the closing quote.
  auto flush_run = [&]() -> Status {
    // The stretch ends at pos_, just before the quote or backslash, so escape bytes are never part
    // of it.
    const ByteSpan raw = text_.subspan(run, pos_ - run);
    if (std::optional<Utf8Fault> fault = first_utf8_fault(raw)) {
      // The fault's offset inside the stretch is added to run, so the column points at the bad
      // byte itself.
      return error_at(position_of(run + fault->index), "invalid UTF-8 in a string");
    }
    out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
    return ok_status();
  };
  while (true) {
    if (pos_ == text_.size()) return error_here("unexpected end of text inside a string");
    const uint8_t c = text_[pos_];
    if (c == '"') {
      ZORBET_TRY(flush_run());
      ++pos_;
      return out;
    }
    // A raw newline is one of the refused bytes, which keeps every string on a single line, as
    // position_of relies on.
    if (c < 0x20) return error_here("control character in a string");
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ZORBET_TRY(flush_run());
    // Errors about an escape point at its backslash, not at the byte that broke it.
    const size_t escape_at = pos_;
    ++pos_;
    if (pos_ == text_.size()) return error_here("unexpected end of text inside a string");
    const uint8_t e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/': out.push_back(static_cast<char>(e)); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp;
        ZORBET_TRY(read_hex4(cp));
        // A low surrogate is only valid right after a high one, which the branch below consumes.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return error_at(position_of(escape_at), "lone trailing surrogate in a \\u escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error_at(position_of(escape_at), "lone leading surrogate in a \\u escape");
          }
          pos_ += 2;
          uint32_t low;
          ZORBET_TRY(read_hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return error_at(position_of(escape_at), "lone leading surrogate in a \\u escape");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(static_cast<char32_t>(cp), out);
        break;
      }
      default: return error_at(position_of(escape_at), "invalid escape in a string");
    }
    // The next raw stretch starts after the escape just decoded.
    run = pos_;
  }
}

// The grammar is scanned with the local p, and pos_ moves only on success, so a failed read leaves
// the cursor at the number's start.
Result<JsonNumber> JsonReader::read_number() {
  skip_whitespace();
  const size_t start = pos_;
  size_t p = pos_;
  const size_t n = text_.size();
  bool negative = false;
  if (p < n && text_[p] == '-') {
    negative = true;
    ++p;
  }
  if (p == n || !is_digit(text_[p])) return error_at(position_of(p), "expected a digit in a number");
  // A lone "0" and "0.5" pass, but in "01" the error points at the '1'.
  if (text_[p] == '0') {
    ++p;
    if (p < n && is_digit(text_[p])) return error_at(position_of(p), "leading zero in a number");
  } else {
    while (p < n && is_digit(text_[p])) ++p;
  }
  bool integral = true;
  if (p < n && text_[p] == '.') {
    integral = false;
    ++p;
    if (p == n || !is_digit(text_[p])) return error_at(position_of(p), "expected a digit after the decimal point");
    while (p < n && is_digit(text_[p])) ++p;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    integral = false;
    ++p;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (p == n || !is_digit(text_[p])) return error_at(position_of(p), "expected a digit in an exponent");
    while (p < n && is_digit(text_[p])) ++p;
  }
  const char* first = reinterpret_cast<const char*>(text_.data()) + start;
  const char* last = reinterpret_cast<const char*>(text_.data()) + p;
  JsonNumber number;
  number.text.assign(first, last);
  // Integers are tried exactly first; from_chars fails with out-of-range for
  // "18446744073709551616", which then falls through to a double.
  if (integral) {
    if (!negative) {
      auto [end, ec] = std::from_chars(first, last, number.u);
      if (ec == std::errc() && end == last) {
        number.kind = JsonNumber::Kind::Unsigned;
        pos_ = p;
        return number;
      }
    } else {
      auto [end, ec] = std::from_chars(first, last, number.i);
      if (ec == std::errc() && end == last) {
        // "-0" is the integer 0.
        number.kind = number.i == 0 ? JsonNumber::Kind::Unsigned : JsonNumber::Kind::Signed;
        pos_ = p;
        return number;
      }
    }
    // An integer beyond 64 bits is read as a double.
  }
  auto [end, ec] = std::from_chars(first, last, number.f);
  // A double outside the finite range, such as "1e400", fails from_chars and is refused with the
  // number's starting position.
  if (ec != std::errc() || end != last) return error_at(position_of(start), "number out of range");
  number.kind = JsonNumber::Kind::Float;
  pos_ = p;
  return number;
}

Result<bool> JsonReader::read_bool() {
  skip_whitespace();
  // Any byte but 't' is tried as "false", so an unexpected byte here is reported as "expected a
  // value".
  if (pos_ < text_.size() && text_[pos_] == 't') {
    ZORBET_TRY(take_literal("true"));
    return true;
  }
  ZORBET_TRY(take_literal("false"));
  return false;
}

Status JsonReader::read_null() { return take_literal("null"); }

Status JsonReader::skip_value() {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, peek_type());
  switch (type) {
    case JsonType::Object:
      // next_key consumes each key and its ':', so only the value is left for the recursive skip;
      // the loop ends once '}' is consumed.
      ZORBET_TRY(begin_object());
      while (true) {
        ZORBET_ASSIGN_OR_RETURN(std::optional<std::string> key, next_key());
        if (!key) return ok_status();
        ZORBET_TRY(skip_value());
      }
    case JsonType::Array:
      ZORBET_TRY(begin_array());
      while (true) {
        ZORBET_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return ok_status();
        ZORBET_TRY(skip_value());
      }
    case JsonType::String: ZORBET_TRY(read_string()); return ok_status();
    case JsonType::Number: ZORBET_TRY(read_number()); return ok_status();
    case JsonType::Bool: ZORBET_TRY(read_bool()); return ok_status();
    case JsonType::Null: return read_null();
  }
  return ok_status();
}

Result<nlohmann::json> JsonReader::read_value() {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, peek_type());
  switch (type) {
    case JsonType::Object: {
      ZORBET_TRY(begin_object());
      nlohmann::json object = nlohmann::json::object();
      while (true) {
        ZORBET_ASSIGN_OR_RETURN(std::optional<std::string> key, next_key());
        if (!key) return object;
        ZORBET_ASSIGN_OR_RETURN(nlohmann::json value, read_value());
        // Assigning by key replaces an earlier value, so in {"a":1,"a":2} "a" ends as 2.
        object[*key] = std::move(value);
      }
    }
    case JsonType::Array: {
      ZORBET_TRY(begin_array());
      nlohmann::json array = nlohmann::json::array();
      while (true) {
        ZORBET_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return array;
        ZORBET_ASSIGN_OR_RETURN(nlohmann::json value, read_value());
        array.push_back(std::move(value));
      }
    }
    case JsonType::String: {
      ZORBET_ASSIGN_OR_RETURN(std::string s, read_string());
      return nlohmann::json(std::move(s));
    }
    case JsonType::Number: {
      ZORBET_ASSIGN_OR_RETURN(JsonNumber number, read_number());
      switch (number.kind) {
        // A Signed kind always holds a negative number, since "-0" and the non-negative integers
        // become Unsigned in read_number.
        case JsonNumber::Kind::Unsigned: return nlohmann::json(number.u);
        case JsonNumber::Kind::Signed: return nlohmann::json(number.i);
        case JsonNumber::Kind::Float: return nlohmann::json(number.f);
      }
      return nlohmann::json();
    }
    case JsonType::Bool: {
      ZORBET_ASSIGN_OR_RETURN(bool b, read_bool());
      return nlohmann::json(b);
    }
    case JsonType::Null: ZORBET_TRY(read_null()); return nlohmann::json();
  }
  return nlohmann::json();
}

// Meant to follow the top-level value, so that text after it is refused rather than ignored.
Status JsonReader::expect_end() {
  skip_whitespace();
  if (pos_ != text_.size()) return error_here("trailing characters after the value");
  return ok_status();
}

}  // namespace zorbet::db
