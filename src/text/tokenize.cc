/*
 * Cuts text into slices by two rules and lower-cases single tokens. Both tokenizers walk the UTF-8
 * directly, take ASCII bytes as they are, and decode the rest with decode_utf8_at. They push views
 * of the input, so tokens share its lifetime. The vector-returning forms only reserve a guessed
 * capacity and delegate to the appending _into forms.
 */
#include "text/tokenize.h"

#include <utf8proc.h>

#include "text/unicode_props.h"

namespace zorbet {

std::vector<std::string_view> tokenize_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  tokens.reserve(4);
  tokenize_whitespace_into(text, tokens);
  return tokens;
}

std::vector<std::string_view> tokenize_unicode_words(std::string_view text) {
  std::vector<std::string_view> tokens;
  // A guess of one token per six bytes, plus one so empty text still reserves a slot; the vector
  // grows past it when needed.
  tokens.reserve(text.size() / 6 + 1);
  tokenize_unicode_words_into(text, tokens);
  return tokens;
}

void tokenize_whitespace_into(std::string_view text, std::vector<std::string_view>& tokens) {
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[pos]);
    // An ASCII byte is its own code point. A malformed byte decodes to U+FFFD of length 1, which
    // is not white space, so it stays inside its token.
    DecodedCodePoint d{b, 1};
    if (b >= 0x80) d = decode_utf8_at(text, pos);
    if (is_white_space(d.cp)) {
      if (pos > start) tokens.push_back(text.substr(start, pos - start));
      start = pos + d.len;
    }
    pos += d.len;
  }
  if (pos > start) tokens.push_back(text.substr(start, pos - start));
}

namespace {

// ASCII letters and digits.
bool ascii_word_byte(uint8_t b) { return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z'); }

}  // namespace

void tokenize_unicode_words_into(std::string_view text, std::vector<std::string_view>& tokens) {
  const size_t n = text.size();
  size_t start = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < n) {
    const uint8_t b = static_cast<uint8_t>(text[pos]);
    bool word;
    uint32_t len = 1;
    if (b < 0x80) {
      word = ascii_word_byte(b);
      if (word) {
        if (!in_word) {
          start = pos;
          in_word = true;
        }
        // The rest of an ASCII run of the word in one tight loop.
        ++pos;
        while (pos < n && ascii_word_byte(static_cast<uint8_t>(text[pos]))) ++pos;
        // Skips the transition code below. pos now rests on the first byte that is no ASCII letter
        // or digit; a non-ASCII word character there, as in "café", continues the same token.
        continue;
      }
    } else {
      const DecodedCodePoint d = decode_utf8_at(text, pos);
      len = d.len;
      // A malformed byte reads as U+FFFD, which is no word character.
      word = is_word_char(d.cp);
    }
    if (word && !in_word) {
      start = pos;
      in_word = true;
    } else if (!word && in_word) {
      tokens.push_back(text.substr(start, pos - start));
      in_word = false;
    }
    pos += len;
  }
  if (in_word) tokens.push_back(text.substr(start));
}

bool may_change_in_lowercase(std::string_view token) {
  for (const char c : token) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) return true;
  }
  return false;
}

std::string lowercase_token(std::string_view token) {
  std::string out;
  lowercase_token_into(token, out);
  return out;
}

void lowercase_token_into(std::string_view token, std::string& out) {
  out.clear();
  // Room for the usual case: one U+0130, two bytes in and three out, still fits. Longer outputs
  // simply grow the string.
  out.reserve(token.size() + 1);
  size_t pos = 0;
  while (pos < token.size()) {
    const uint8_t b = static_cast<uint8_t>(token[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++pos;
      continue;
    }
    const DecodedCodePoint d = decode_utf8_at(token, pos);
    // A byte that starts no well-formed character is copied as it is rather than written as
    // U+FFFD, so the output keeps the input's bytes.
    if (d.cp == 0xFFFD && d.len == 1) {
      out.push_back(static_cast<char>(b));
    } else if (d.cp == 0x0130) {
      // LATIN CAPITAL LETTER I WITH DOT ABOVE: the one unconditional full
      // mapping that differs from the simple one.
      out.append("i\xCC\x87");
    } else {
      append_utf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))), out);
    }
    pos += d.len;
  }
}

}  // namespace zorbet
