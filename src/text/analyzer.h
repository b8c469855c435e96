// An Analyzer turns a text into the terms a text space indexes and looks up:
// whole-text normalisation, tokenizing, then per token lower-casing,
// per-token NFC, possessive stripping, the empty-token test, the stop-word
// test, stemming and the length filter, each stage but the empty test
// switched by the analyzer description it was built from.
//
// An Analyzer is an immutable value built once per text space (from_desc)
// and shared by reference. It refers to the process-wide stop-word set and
// English stemmer, which live until the process ends, and holds nothing
// per call, so any number of threads may analyse through one Analyzer at
// once; the stemmer keeps a stemming state per thread (english_stemmer.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/catalog_records.h"

namespace zorbet {

class EnglishStemmer;
class StopWords;

// Counters of the caller's, to which every analysis adds: nanoseconds of
// the normalisation, tokenizing and per-token phases (unless `timed` is
// off, which spares the clock reads), tokens cut and tokens kept (the
// counts wrap as 32-bit values).
struct AnalyzeStats {
  bool timed = true;
  uint64_t normalize_ns = 0;
  uint64_t tokenize_ns = 0;
  uint64_t filter_ns = 0;
  uint32_t raw_tokens = 0;
  uint32_t kept_tokens = 0;
};

// Receives the terms of one analysis, in text order. A term's bytes are
// valid only during the call: they may sit in a buffer the next term
// overwrites.
class TermSink {
 public:
  virtual void term(std::string_view term) = 0;

 protected:
  ~TermSink() = default;
};

class Analyzer {
 public:
  // The analyzer of `desc`. A tokenizer reserved for a later version
  // (CharNgram, TokenShingle) is Unsupported "Tokenizer::{} is reserved for
  // v2; v1 supports only UnicodeWords and Whitespace".
  static Result<Analyzer> from_desc(const AnalyzerDesc& desc);

  // The terms of `text` in text order, duplicates kept. Never fails: any
  // text, the empty one and malformed UTF-8 included, gives a list.
  std::vector<std::string> analyze(std::string_view text, AnalyzeStats& stats) const;
  // The same terms handed to `sink` one by one, with no copy per term.
  void analyze(std::string_view text, AnalyzeStats& stats, TermSink& sink) const;

  // analyze() in two steps, for callers that memoise the second per token
  // (it depends on nothing but the token and this analyzer).
  // First the whole-text normalisation and tokenizing: replaces `tokens`
  // with the raw tokens, slices of `text` or of `normalized` (which holds
  // the text when normalising changed it). Adds the time of each step and
  // the raw token count to `stats`.
  void tokenize(std::string_view text, AnalyzeStats& stats, std::string& normalized,
                std::vector<std::string_view>& tokens) const;
  // Then the per-token stages of one raw token: hands the term to `sink`
  // and returns true when the token stays. `scratch` holds a changed token.
  // Adds nothing to any stats.
  bool filter_token(std::string_view token, std::string& scratch, TermSink& sink) const;

  // The description this analyzer was built from.
  const AnalyzerDesc& desc() const { return desc_; }

 private:
  explicit Analyzer(const AnalyzerDesc& desc) : desc_(desc) {}

  AnalyzerDesc desc_;
  const StopWords* stop_words_ = nullptr;
  const EnglishStemmer* stemmer_ = nullptr;
};

// Removes a trailing "'s", "'S", "’s" or "’S" from `token` (at most one);
// a token that is only the suffix becomes empty.
std::string_view strip_possessive_suffix(std::string_view token);

}  // namespace zorbet
