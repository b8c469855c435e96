// The two tokenizers of the analyzer and its per-token lower-casing.
//
// Tokens are slices of the text they were cut from; the caller keeps that
// text alive while it uses them. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorbet {

// The pieces between White_Space characters, empty pieces left out.
// Punctuation stays inside tokens.
std::vector<std::string_view> tokenize_whitespace(std::string_view text);

// The maximal runs of Alphabetic or numeric (Nd, Nl, No) characters; every
// other character separates tokens and is dropped.
std::vector<std::string_view> tokenize_unicode_words(std::string_view text);

// The same tokens appended to `out`.
void tokenize_whitespace_into(std::string_view text, std::vector<std::string_view>& out);
void tokenize_unicode_words_into(std::string_view text, std::vector<std::string_view>& out);

// True when lower-casing could change `token`: it holds A to Z or a byte
// from 0x80 on.
bool may_change_in_lowercase(std::string_view token);

// Each character replaced by its lower-case mapping, one at a time with no
// context: utf8proc's simple mapping, except U+0130, whose full mapping is
// U+0069 U+0307. A byte that starts no well-formed character is kept.
std::string lowercase_token(std::string_view token);
// The same into `out`, which is overwritten (its capacity is reused).
void lowercase_token_into(std::string_view token, std::string& out);

}  // namespace zorbet
