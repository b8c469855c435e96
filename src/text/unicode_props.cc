/*
 * Decodes and encodes UTF-8 and answers the character-property questions the tokenizers ask. Each
 * predicate settles ASCII inline before it searches the generated Alphabetic range table or asks
 * utf8proc for the general category. decode_utf8_at accepts only shortest-form scalar values and
 * turns any other lead byte into a one-byte U+FFFD, so callers always advance.
 */
#include "text/unicode_props.h"

#include <utf8proc.h>

#include <algorithm>

namespace zorbet {

DecodedCodePoint decode_utf8_at(std::string_view s, size_t pos) {
  constexpr DecodedCodePoint kBad{0xFFFD, 1};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  // cont checks the bound before it reads, so a sequence cut off by the end of s is bad rather
  // than read past the end; pos itself must be below s.size().
  const size_t left = s.size() - pos;
  const auto cont = [&](size_t i) { return i < left && (byte(pos + i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms. For example, C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(pos + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    const char32_t cp = (b0 & 0x0F) << 12 | (byte(pos + 1) & 0x3F) << 6 | (byte(pos + 2) & 0x3F);
    // Overlong forms and surrogates are not scalar values.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
    return {cp, 3};
  }
  // F4 is the highest lead byte that can reach U+10FFFF. F4 90 and above still exceed it and are
  // caught below, as are overlong forms under U+10000.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    const char32_t cp =
        (b0 & 0x07) << 18 | (byte(pos + 1) & 0x3F) << 12 | (byte(pos + 2) & 0x3F) << 6 | (byte(pos + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return kBad;
    return {cp, 4};
  }
  return kBad;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  // From U+0021 up to U+0084 nothing is white space, so one comparison settles most text.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  const auto ranges = alphabetic_ranges();
  // The first range that ends at or after cp; cp is in it when it starts at
  // or before cp.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                                   [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  return is_alphabetic(cp) || is_numeric(cp);
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  // Counts lead bytes only: a malformed byte that is not a continuation byte counts as one code
  // point, and a stray continuation byte counts as none.
  for (const char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace zorbet
