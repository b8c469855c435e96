// The Unicode character properties the analyzer cuts and counts text by:
// White_Space (a fixed list of 25 code points), Alphabetic (a range table
// generated from the Unicode data, see scripts/gen_alphabetic_table.py) and
// the numeric general categories Nd, Nl and No (from utf8proc), plus the
// UTF-8 decoding step they are applied through.
//
// Pure functions over constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorbet {

// One inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The generated table (alphabetic_table.cc): sorted, disjoint, adjacent
// ranges merged.
extern const CodePointRange kAlphabeticRanges[];
extern const size_t kAlphabeticRangeCount;
extern const char kAlphabeticTableUnicodeVersion[];

inline std::span<const CodePointRange> alphabetic_ranges() { return {kAlphabeticRanges, kAlphabeticRangeCount}; }

// One code point read from UTF-8: its value and how many bytes it took. A
// byte that starts no well-formed sequence reads as U+FFFD of length 1, so a
// scan always moves on.
struct DecodedCodePoint {
  char32_t cp;
  uint32_t len;
};
DecodedCodePoint decode_utf8_at(std::string_view s, size_t pos);

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append_utf8(char32_t cp, std::string& out);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// The Unicode Alphabetic property (Other_Alphabetic included).
bool is_alphabetic(char32_t cp);

// General category Nd, Nl or No.
bool is_numeric(char32_t cp);

// What a word of the Unicode-words tokenizer is made of: Alphabetic or
// numeric (ASCII letters and digits among them).
bool is_word_char(char32_t cp);

// Number of code points in `s` (every byte that is not a continuation byte
// starts one).
size_t count_code_points(std::string_view s);

}  // namespace zorbet
