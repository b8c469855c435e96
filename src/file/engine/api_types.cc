/*
 * Builds the text forms of VectorId and ReadVectorResult. render wraps a list of items in
 * `name(...)`, either inline or with one item per line, and a per-item formatter turns each item
 * into text: std::to_string for ids and bytes, float_text for floats. float_text takes the
 * shortest round-trip digits of a float and lays them out in plain or exponent notation, chosen by
 * magnitude. ReadVectorResult picks its form by which variant alternative it holds.
 */
#include "file/engine/api_types.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zorbet {
namespace {

// `name(items)`, with `items` a bracketed list when `bracketed`; the pretty
// form gives the wrapped value and each list element a line of its own.
template <class T, class Text>
std::string render(const char* name, const std::vector<T>& items, bool bracketed, bool pretty, Text text) {
  std::string out = name;
  out += '(';
  if (!pretty) {
    if (bracketed) out += "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += text(items[i]);
    }
    if (bracketed) out += "]";
    return out + ")";
  }
  out += "\n";
  // Unbracketed pretty form: each item gets its own indented line with a trailing comma, e.g.
  // `VectorId(\n    7,\n)`.
  if (!bracketed) {
    for (const T& item : items) {
      out += "    ";
      out += text(item);
      out += ",\n";
    }
    return out + ")";
  }
  // An empty bracketed pretty list still keeps a bracket line of its own: `name(\n    [],\n)`.
  if (items.empty()) return out + "    [],\n)";
  out += "    [\n";
  for (const T& item : items) {
    out += "        ";
    out += text(item);
    out += ",\n";
  }
  return out + "    ],\n)";
}

// std::to_string receives the byte promoted to an integer, so bytes print as decimal numbers such
// as 3, not as characters.
std::string byte_text(uint8_t b) { return std::to_string(b); }

}  // namespace

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, as d.ddde<exp>.
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that round-trip, e.g.
  // 0.5f gives "5e-01" and -125.0f gives "-1.25e+02".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  const std::string text(buf, end);
  const size_t e = text.find('e');
  std::string digits;
  bool negative = false;
  // Collects the mantissa digits before 'e', dropping the sign and point: "-1.25e+02" gives digits
  // "125" and negative set.
  for (size_t i = 0; i < e; ++i) {
    if (text[i] == '-') negative = true;
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // stoi accepts the leading sign, so "+02" gives 2 and "-03" gives -3.
  const int exponent = std::stoi(text.substr(e + 1));
  std::string out;
  if (negative) out += '-';

  const float magnitude = std::fabs(value);
  // Zero always takes plain notation; 1e20f has digits "1" and exponent 20, so it becomes "1e20".
  if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  // Plain notation: the point goes `exponent + 1` digits into `digits`.
  const int point = exponent + 1;
  // Pure fractions: 0.00125f is "1.25e-03", so exponent -3 and point -2 give "0." then "00" then
  // "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
    return out;
  }
  const auto whole = static_cast<size_t>(point);
  // Whole numbers are zero-padded and get ".0": 1.0f (digits "1", point 1) gives "1.0"; 100.0f
  // (point 3) gives "100.0".
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
    return out;
  }
  // The point falls inside the digits: 12.5f has digits "125" and point 2, giving "12.5".
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole, std::string::npos);
  return out;
}

std::string VectorId::to_string() const {
  // A one-item list without brackets, so the plain form of id 7 is "VectorId(7)".
  return render<uint64_t>("VectorId", {value}, false, false, [](uint64_t v) { return std::to_string(v); });
}

std::string VectorId::to_pretty_string() const {
  return render<uint64_t>("VectorId", {value}, false, true, [](uint64_t v) { return std::to_string(v); });
}

Result<std::vector<float>> ReadVectorResult::expect_f32() && {
  // Moves the floats out of this rvalue instead of copying them.
  if (auto* values = std::get_if<std::vector<float>>(&value_)) return std::move(*values);
  return Error::bug("ReadVectorResult::expect_f32: got StoredBytes variant");
}

std::string ReadVectorResult::to_string() const {
  // A null floats() means the variant holds Bytes, its only other alternative, so bytes() is
  // non-null here.
  if (const auto* values = floats()) return render("F32Vector", *values, true, false, float_text);
  return render("StoredBytes", *bytes(), true, false, byte_text);
}

std::string ReadVectorResult::to_pretty_string() const {
  if (const auto* values = floats()) return render("F32Vector", *values, true, true, float_text);
  return render("StoredBytes", *bytes(), true, true, byte_text);
}

}  // namespace zorbet
