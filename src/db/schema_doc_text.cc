/*
 * Writes a SchemaDoc or any JSON value as compact text, and parses such text back with a streaming
 * JsonReader. Encoding appends to one string, checks the UTF-8 of every string and key first, and
 * escapes only the quotation mark, the reverse solidus and control bytes. Parsing runs twice over
 * the same bytes. probe_version reads only the version and confirms the whole text is one value;
 * only for version 1 does a fresh reader run read_v1. Both passes describe structures as Part
 * tables given to read_struct, whose lambdas write straight into caller-owned variables.
 */
#include "db/schema_doc_text.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "db/json_reader.h"

namespace zorbet::db {

namespace {

using Json = nlohmann::json;

// ---- The text form -------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// Refuses what no parser would read back.
Status check_utf8(std::string_view s, const std::string& what) {
  // The fault's index is the byte offset of the first bad sequence, quoted in the message so the
  // bad string can be found.
  if (std::optional<Utf8Fault> fault = first_utf8_fault(as_bytes(s))) {
    return Error::format("schema doc encode: " + what + " is not valid UTF-8 (at byte " + std::to_string(fault->index) +
                         ")");
  }
  return ok_status();
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // The cast keeps bytes 0x80 and above from comparing as negative and falling below 0x20, so
    // they are copied as raw UTF-8.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

Status put_checked_string(std::string& out, std::string_view s, const std::string& what) {
  // On failure the error is returned and `out` may already hold partial text; encode_schema_doc
  // then drops its local string.
  ZORBET_TRY(check_utf8(s, what));
  put_string(out, s);
  return ok_status();
}

// Any JSON value; object keys come in the DOM's order, which is ascending
// byte order. `what` names the value in errors.
Status put_value(std::string& out, const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return ok_status();
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return ok_status();
    // Unsigned and signed integers are stored separately by the DOM; both print as plain decimal.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get_ref<const Json::number_unsigned_t&>());
      return ok_status();
    case Json::value_t::number_integer:
      out += std::to_string(value.get_ref<const Json::number_integer_t&>());
      return ok_status();
    case Json::value_t::number_float: {
      const double f = value.get_ref<const Json::number_float_t&>();
      // NaN and infinities have no JSON spelling, so they are refused with a Format error.
      if (!std::isfinite(f)) return Error::format("schema doc encode: " + what + " holds a non-finite number");
      char buf[64];
      // to_chars without a precision gives the shortest text that reads back to the same double;
      // 64 bytes is more than that needs.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
      if (ec != std::errc()) return Error::bug("schema doc encode: to_chars failed");
      const std::string_view text(buf, static_cast<size_t>(end - buf));
      out += text;
      // Keeps a whole float a float when read back.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return ok_status();
    }
    case Json::value_t::string: return put_checked_string(out, value.get_ref<const Json::string_t&>(), what);
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        ZORBET_TRY(put_value(out, element, what));
      }
      out.push_back(']');
      return ok_status();
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Keys pass the same UTF-8 check as string values.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        ZORBET_TRY(put_checked_string(out, it.key(), what));
        out.push_back(':');
        ZORBET_TRY(put_value(out, it.value(), what));
      }
      out.push_back('}');
      return ok_status();
    }
    // Binary and discarded values fall through to the Format error below.
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return Error::format("schema doc encode: " + what + " holds a value JSON cannot express");
}

// ---- Reading -------------------------------------------------------------

constexpr std::string_view kInvalidJson = "schema doc: invalid JSON: ";
constexpr std::string_view kMalformed = "schema doc: malformed v1 doc: ";

// Gives "1 element" but "0 elements" or "3 elements".
std::string with_count(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// "{expected}, found {what comes next}" at the next value; `expected`
// reads "expected ..." or "key `k`: expected ...".
Error wrong_type(JsonReader& r, std::string_view expected) {
  // The position is taken before describe_next so the error points at the start of the offending
  // value.
  const JsonPosition at = r.position();
  Result<std::string> found = r.describe_next();
  // If the next value cannot even be described, that reader error is returned instead.
  if (!found.ok()) return std::move(found).error();
  return JsonReader::error_at(at, std::string(expected) + ", found " + *found);
}

// An unsigned integer of at most `bits` bits under `key`.
Result<uint64_t> read_unsigned(JsonReader& r, std::string_view key, int bits) {
  const JsonPosition at = r.position();
  const std::string expected =
      "key `" + std::string(key) + "`: expected an unsigned " + std::to_string(bits) + "-bit integer";
  ZORBET_ASSIGN_OR_RETURN(JsonType type, r.peek_type());
  if (type != JsonType::Number) return wrong_type(r, expected);
  ZORBET_ASSIGN_OR_RETURN(JsonNumber number, r.read_number());
  // 64 is handled apart because shifting 1 by 64 bits is undefined; for 32 the maximum is
  // 4294967295.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // Negative, fractional and too-large numbers all give the same message, ending with the number's
  // own text, such as "-1".
  if (number.kind != JsonNumber::Kind::Unsigned || number.u > max) {
    return JsonReader::error_at(at, expected + ", found the number " + number.text);
  }
  return number.u;
}

Result<std::string> read_string_key(JsonReader& r, std::string_view key) {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, r.peek_type());
  if (type != JsonType::String) return wrong_type(r, "key `" + std::string(key) + "`: expected a string");
  return r.read_string();
}

// One part of a structure: its key, whether it must be present, and how its
// value is read.
struct Part {
  std::string_view key;
  bool required;
  // Each read must consume exactly the value under its key, leaving the reader at the next key or
  // element.
  std::function<Status()> read;
};

// A required string under `key`.
Part string_part(JsonReader& r, std::string_view key, std::string& out) {
  // r and out are captured by reference, so the Part must be used while both still live; every
  // caller uses its table within the same scope.
  return Part{key, true, [&r, key, &out]() -> Status {
                ZORBET_ASSIGN_OR_RETURN(out, read_string_key(r, key));
                return ok_status();
              }};
}

// The version, an unsigned 32-bit integer under "zorbet_schema".
Part version_part(JsonReader& r, bool required, uint64_t& out) {
  return Part{"zorbet_schema", required, [&r, &out]() -> Status {
                ZORBET_ASSIGN_OR_RETURN(out, read_unsigned(r, "zorbet_schema", 32));
                return ok_status();
              }};
}

// A structure as an object (parts by key; unknown keys skipped; a repeated
// known key refused) or as an array of exactly its parts in order.
Status read_struct(JsonReader& r, std::string_view structure, std::span<Part> parts) {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, r.peek_type());
  // In array form every part is read in table order, required or not; too few or too many elements
  // are refused with the expected count.
  if (type == JsonType::Array) {
    const std::string shape = std::string(structure) + " with " + with_count(parts.size());
    ZORBET_TRY(r.begin_array());
    for (size_t i = 0; i < parts.size(); ++i) {
      const JsonPosition at = r.position();
      ZORBET_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return JsonReader::error_at(at, "array of " + with_count(i) + " where " + shape + " was expected");
      ZORBET_TRY(parts[i].read());
    }
    const JsonPosition at = r.position();
    ZORBET_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (more) return JsonReader::error_at(at, "array longer than " + shape);
    return ok_status();
  }
  if (type != JsonType::Object) return wrong_type(r, "expected " + std::string(structure));
  ZORBET_TRY(r.begin_object());
  std::vector<bool> seen(parts.size(), false);
  while (true) {
    const JsonPosition at = r.position();
    ZORBET_ASSIGN_OR_RETURN(std::optional<std::string> key, r.next_key());
    // The end of the object is reached; only now can missing required keys be reported.
    if (!key) {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].required && !seen[i]) {
          return JsonReader::error_at(at,
                                      "missing key `" + std::string(parts[i].key) + "` in " + std::string(structure));
        }
      }
      return ok_status();
    }
    size_t i = 0;
    while (i < parts.size() && parts[i].key != *key) ++i;
    if (i == parts.size()) {
      // An unknown key's whole value is skipped, nested content included, so it still has to be
      // well-formed JSON.
      ZORBET_TRY(r.skip_value());
      continue;
    }
    // A repeat is refused even for an optional key such as "spec".
    if (seen[i]) return JsonReader::error_at(at, "duplicate key `" + *key + "` in " + std::string(structure));
    seen[i] = true;
    ZORBET_TRY(parts[i].read());
  }
}

// The first pass: the version, 0 when the text names none.
Result<uint32_t> probe_version(JsonReader& r) {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, r.peek_type());
  uint64_t version = 0;
  // An empty array gives version 0; otherwise its first element must be an unsigned 32-bit
  // integer, and any second element is refused.
  if (type == JsonType::Array) {
    ZORBET_TRY(r.begin_array());
    ZORBET_ASSIGN_OR_RETURN(bool any, r.next_element());
    if (any) {
      ZORBET_ASSIGN_OR_RETURN(version, read_unsigned(r, "zorbet_schema", 32));
      const JsonPosition at = r.position();
      ZORBET_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (more) return JsonReader::error_at(at, "array longer than struct Probe with 1 element");
    }
  } else if (type == JsonType::Object) {
    // Optional here: an object without "zorbet_schema" gives version 0, and all other keys are
    // skipped.
    Part parts[] = {version_part(r, false, version)};
    ZORBET_TRY(read_struct(r, "struct Probe", parts));
  } else {
    return wrong_type(r, "expected struct Probe");
  }
  // Anything after the single top-level value fails the probe.
  ZORBET_TRY(r.expect_end());
  // read_unsigned already bounded the value to 32 bits, so this cast loses nothing.
  return static_cast<uint32_t>(version);
}

Status read_field(JsonReader& r, FieldDoc& field) {
  Part parts[] = {
      string_part(r, "name", field.name),
      string_part(r, "kind", field.kind),
      string_part(r, "space", field.space),
      {"spec", false,
       [&]() -> Status {
         // The spec is taken whole into the DOM without checks; an absent spec leaves options
         // null.
         ZORBET_ASSIGN_OR_RETURN(field.options, r.read_value());
         return ok_status();
       }},
  };
  return read_struct(r, "struct FieldDoc", parts);
}

Status read_fields(JsonReader& r, std::vector<FieldDoc>& fields) {
  ZORBET_ASSIGN_OR_RETURN(JsonType type, r.peek_type());
  if (type != JsonType::Array) return wrong_type(r, "key `fields`: expected an array");
  ZORBET_TRY(r.begin_array());
  // Cleared so the result holds only the fields this array lists.
  fields.clear();
  while (true) {
    ZORBET_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return ok_status();
    FieldDoc field;
    // One bad field stops the whole read; no partial list is returned.
    ZORBET_TRY(read_field(r, field));
    fields.push_back(std::move(field));
  }
}

// The second pass.
Result<SchemaDoc> read_v1(JsonReader& r) {
  SchemaDoc doc;
  uint64_t version = 0;
  // Unlike the probe, this pass requires the version key.
  Part parts[] = {
      version_part(r, true, version),
      {"fields", true, [&]() { return read_fields(r, doc.fields); }},
  };
  ZORBET_TRY(read_struct(r, "struct SchemaDoc", parts));
  ZORBET_TRY(r.expect_end());
  doc.zorbet_schema = static_cast<uint32_t>(version);
  return doc;
}

}  // namespace

Result<std::string> encode_schema_doc(const SchemaDoc& doc) {
  // The document and field keys are written by hand to fix their order; only the spec goes through
  // put_value.
  std::string out = "{\"zorbet_schema\":" + std::to_string(doc.zorbet_schema) + ",\"fields\":[";
  for (size_t i = 0; i < doc.fields.size(); ++i) {
    const FieldDoc& field = doc.fields[i];
    // Gives errors such as "the name of field 2".
    const std::string of_field = " of field " + std::to_string(i);
    if (i > 0) out.push_back(',');
    out += "{\"name\":";
    ZORBET_TRY(put_checked_string(out, field.name, "the name" + of_field));
    out += ",\"kind\":";
    ZORBET_TRY(put_checked_string(out, field.kind, "the kind" + of_field));
    out += ",\"space\":";
    ZORBET_TRY(put_checked_string(out, field.space, "the space" + of_field));
    out += ",\"spec\":";
    ZORBET_TRY(put_value(out, field.options, "the options object" + of_field));
    out.push_back('}');
  }
  out += "]}";
  return out;
}

Result<std::string> encode_json_value(const Json& value) {
  std::string out;
  ZORBET_TRY(put_value(out, value, "the value"));
  return out;
}

Result<std::optional<SchemaDoc>> parse_schema_doc(ByteSpan text) {
  // The probe's reader lives only in this block and is gone before the second reader starts from
  // the beginning of the text.
  uint32_t version;
  {
    JsonReader r(text);
    Result<uint32_t> probed = probe_version(r);
    // Probe errors keep the reader's message, prefixed with kInvalidJson.
    if (!probed.ok()) return probed.error().with_message(std::string(kInvalidJson) + probed.error().message());
    version = *probed;
  }
  // A well-formed document of version 0 or 2, for example, gives an empty optional, not an error.
  if (version != kSchemaDocVersion) return std::optional<SchemaDoc>();
  JsonReader r(text);
  Result<SchemaDoc> doc = read_v1(r);
  // Second-pass errors get the kMalformed prefix instead.
  if (!doc.ok()) return doc.error().with_message(std::string(kMalformed) + doc.error().message());
  return std::optional<SchemaDoc>(std::move(doc).value());
}

}  // namespace zorbet::db
