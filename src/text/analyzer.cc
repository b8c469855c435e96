/*
 * Turns text into index terms in two phases. tokenize normalises the whole text, keeping the copy
 * in the caller's string only when normalisation changed it, then cuts raw tokens. filter_token
 * then passes each token through lower-casing, per-token NFC, possessive stripping, stop words,
 * stemming and the length limits, handing survivors to a sink. Both analyze overloads chain these
 * two phases, and the vector overload collects terms through a local sink. Timing goes through
 * start_of and add_elapsed, so untimed stats skip every clock read.
 */
#include "text/analyzer.h"

#include <chrono>
#include <optional>

#include "text/english_stemmer.h"
#include "text/normalize.h"
#include "text/stop_words.h"
#include "text/tokenize.h"
#include "text/unicode_props.h"

namespace zorbet {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ns(Clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// Now, when the stats are timed.
Clock::time_point start_of(const AnalyzeStats& stats) { return stats.timed ? Clock::now() : Clock::time_point{}; }

// Adds the time since `since` to `into`, when the stats are timed.
void add_elapsed(const AnalyzeStats& stats, Clock::time_point since, uint64_t& into) {
  // When untimed, `since` is a default time point that is never read.
  if (stats.timed) into += elapsed_ns(since);
}

// Lets the length filter take the byte count as the character count and skip counting code points.
bool all_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<Analyzer> Analyzer::from_desc(const AnalyzerDesc& desc) {
  // Refused here, so tokenize never meets these tokenizers.
  if (desc.tokenizer == Tokenizer::CharNgram || desc.tokenizer == Tokenizer::TokenShingle)
    return Error::unsupported(std::string("Tokenizer::") + tokenizer_name(desc.tokenizer) +
                              " is reserved for v2; v1 supports only UnicodeWords and Whitespace");
  Analyzer analyzer(desc);
  // Left null when the description names no list, which filter_token reads as no stop-word stage.
  if (desc.stop_words == StopWordList::English) analyzer.stop_words_ = &build_stop_words();
  if (desc.stemmer == StemmerLanguage::English) {
    // A stemmer that cannot be had, for lack of memory or of an English stemmer, makes from_desc
    // fail with that error.
    ZORBET_ASSIGN_OR_RETURN(analyzer.stemmer_, EnglishStemmer::get());
  }
  return analyzer;
}

std::string_view strip_possessive_suffix(std::string_view token) {
  const size_t n = token.size();
  // The shortest suffix is an apostrophe plus s, so a token needs at least two bytes.
  if (n < 2 || (token[n - 1] != 's' && token[n - 1] != 'S')) return token;
  if (token[n - 2] == '\'') return token.substr(0, n - 2);
  // The three-byte apostrophe form plus s spans four bytes, so a four-byte token made only of the
  // suffix becomes empty.
  if (n >= 4 && token.substr(n - 4, 3) == "\xE2\x80\x99") return token.substr(0, n - 4);
  return token;
}

bool Analyzer::filter_token(std::string_view token, std::string& scratch, TermSink& sink) const {
  // `token` stays a slice of the text until a stage changes it; then it
  // views `scratch`, the stemmer's buffer or a normalised copy.
  if (desc_.lowercase && may_change_in_lowercase(token)) {
    // `scratch` is shared across tokens, so a changed token's bytes are overwritten by the next
    // one; this is why the sink sees them only during its call.
    lowercase_token_into(token, scratch);
    token = scratch;
  }
  // Declared outside the branch so `token` may view it until sink.term.
  std::optional<std::string> nfc;
  if (desc_.nfc_per_token) {
    nfc = nfc_if_changed(token);
    if (nfc) token = *nfc;
  }
  if (desc_.strip_possessive) token = strip_possessive_suffix(token);
  // Only stripping can empty a token here, as "'s" does.
  if (token.empty()) return false;
  // Stop words are matched on the unstemmed form, after lower-casing and stripping.
  if (stop_words_ != nullptr && stop_words_->contains(token)) return false;
  // The stem views the thread's stemmer buffer, valid until that thread's next stem, and sink.term
  // runs before any.
  if (stemmer_ != nullptr) token = stemmer_->stem_view(token);
  // Both limits zero means no length filter, and a zero max means no upper bound; with min 2, the
  // one-character token "a" is dropped.
  if (desc_.min_token_len != 0 || desc_.max_token_len != 0) {
    const size_t chars = all_ascii(token) ? token.size() : count_code_points(token);
    if (chars < desc_.min_token_len) return false;
    if (desc_.max_token_len != 0 && chars > desc_.max_token_len) return false;
  }
  sink.term(token);
  return true;
}

void Analyzer::tokenize(std::string_view text, AnalyzeStats& stats, std::string& normalized,
                        std::vector<std::string_view>& tokens) const {
  tokens.clear();
  Clock::time_point t = start_of(stats);
  std::optional<std::string> changed;
  switch (desc_.normalization) {
    case NormalizationMode::None: break;
    case NormalizationMode::Nfc: changed = nfc_if_changed(text); break;
    case NormalizationMode::Nfkc: changed = nfkc_if_changed(text); break;
  }
  // `text` keeps viewing the input unless normalisation changed it; tokens may slice `normalized`,
  // so the caller must keep it alive while using them.
  if (changed) {
    normalized = std::move(*changed);
    text = normalized;
  }
  add_elapsed(stats, t, stats.normalize_ns);

  t = start_of(stats);
  switch (desc_.tokenizer) {
    case Tokenizer::UnicodeWords: tokenize_unicode_words_into(text, tokens); break;
    case Tokenizer::Whitespace: tokenize_whitespace_into(text, tokens); break;
    case Tokenizer::CharNgram:
    case Tokenizer::TokenShingle:
      // from_desc never builds these.
      break;
  }
  add_elapsed(stats, t, stats.tokenize_ns);
  stats.raw_tokens += static_cast<uint32_t>(tokens.size());
}

void Analyzer::analyze(std::string_view text, AnalyzeStats& stats, TermSink& sink) const {
  std::string normalized;
  std::vector<std::string_view> tokens;
  tokenize(text, stats, normalized, tokens);
  const Clock::time_point t = start_of(stats);
  std::string scratch;
  uint32_t kept = 0;
  // Each call may overwrite `scratch`, so a term must be consumed by the sink before the next
  // token.
  for (const std::string_view token : tokens) kept += filter_token(token, scratch, sink) ? 1 : 0;
  add_elapsed(stats, t, stats.filter_ns);
  stats.kept_tokens += kept;
}

std::vector<std::string> Analyzer::analyze(std::string_view text, AnalyzeStats& stats) const {
  // Copies each term, since the sink's bytes stay valid only during the call.
  struct Collect final : TermSink {
    std::vector<std::string> out;
    void term(std::string_view term) override { out.emplace_back(term); }
  } collect;
  analyze(text, stats, collect);
  return std::move(collect.out);
}

}  // namespace zorbet
