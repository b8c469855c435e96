/*
 * Keeps the 33 fixed stop words as a hash set of views into a constant table of literals, built
 * once as a function-local static and afterwards only read.
 */
#include "text/stop_words.h"

#include <algorithm>
#include <array>

namespace zorbet {

namespace {

constexpr std::array<std::string_view, 33> kEnglishStopWords = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with",
};

}  // namespace

StopWords::StopWords() : words_(kEnglishStopWords.begin(), kEnglishStopWords.end()) {
  for (const std::string_view w : kEnglishStopWords) longest_ = std::max(longest_, w.size());
}

// A token longer than the longest word (five bytes, as in "there") is refused before it is hashed.
bool StopWords::contains(std::string_view token) const { return token.size() <= longest_ && words_.count(token) != 0; }

const StopWords& build_stop_words() {
  static const StopWords words;
  return words;
}

}  // namespace zorbet
