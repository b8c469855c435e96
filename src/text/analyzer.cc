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

bool all_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<Analyzer> Analyzer::from_desc(const AnalyzerDesc& desc) {
  if (desc.tokenizer == Tokenizer::CharNgram || desc.tokenizer == Tokenizer::TokenShingle)
    return Error::unsupported(std::string("Tokenizer::") + tokenizer_name(desc.tokenizer) +
                              " is reserved for v2; v1 supports only UnicodeWords and Whitespace");
  Analyzer analyzer(desc);
  if (desc.stop_words == StopWordList::English) analyzer.stop_words_ = &build_stop_words();
  if (desc.stemmer == StemmerLanguage::English) {
    ZORBET_ASSIGN_OR_RETURN(analyzer.stemmer_, EnglishStemmer::get());
  }
  return analyzer;
}

std::string_view strip_possessive_suffix(std::string_view token) {
  const size_t n = token.size();
  if (n < 2 || (token[n - 1] != 's' && token[n - 1] != 'S')) return token;
  if (token[n - 2] == '\'') return token.substr(0, n - 2);
  if (n >= 4 && token.substr(n - 4, 3) == "\xE2\x80\x99") return token.substr(0, n - 4);
  return token;
}

void Analyzer::filter_token(std::string_view token, std::vector<std::string>& out) const {
  // `token` stays a slice of the text until a stage changes it; only then is
  // it copied into `owned`, which it then views.
  std::string owned;
  if (desc_.lowercase && may_change_in_lowercase(token)) {
    owned = lowercase_token(token);
    token = owned;
  }
  if (desc_.nfc_per_token) {
    if (std::optional<std::string> nfc = nfc_if_changed(token)) {
      owned = std::move(*nfc);
      token = owned;
    }
  }
  if (desc_.strip_possessive) token = strip_possessive_suffix(token);
  if (token.empty()) return;
  if (stop_words_ != nullptr && stop_words_->contains(token)) return;
  if (stemmer_ != nullptr) {
    owned = stemmer_->stem(token);
    token = owned;
  }
  if (desc_.min_token_len != 0 || desc_.max_token_len != 0) {
    const size_t chars = all_ascii(token) ? token.size() : count_code_points(token);
    if (chars < desc_.min_token_len) return;
    if (desc_.max_token_len != 0 && chars > desc_.max_token_len) return;
  }
  // `token` is a prefix of `owned` when it views it (possessive stripping
  // only shortens).
  if (!owned.empty() && token.data() == owned.data()) {
    owned.resize(token.size());
    out.push_back(std::move(owned));
  } else {
    out.emplace_back(token);
  }
}

std::vector<std::string> Analyzer::analyze(std::string_view text, AnalyzeStats& stats) const {
  Clock::time_point t = Clock::now();
  std::optional<std::string> normalized;
  switch (desc_.normalization) {
    case NormalizationMode::None: break;
    case NormalizationMode::Nfc: normalized = nfc_if_changed(text); break;
    case NormalizationMode::Nfkc: normalized = nfkc_if_changed(text); break;
  }
  if (normalized) text = *normalized;
  stats.normalize_ns += elapsed_ns(t);

  t = Clock::now();
  std::vector<std::string_view> tokens;
  switch (desc_.tokenizer) {
    case Tokenizer::UnicodeWords: tokens = tokenize_unicode_words(text); break;
    case Tokenizer::Whitespace: tokens = tokenize_whitespace(text); break;
    case Tokenizer::CharNgram:
    case Tokenizer::TokenShingle:
      // from_desc never builds these.
      stats.tokenize_ns += elapsed_ns(t);
      return {};
  }
  stats.tokenize_ns += elapsed_ns(t);
  stats.raw_tokens += static_cast<uint32_t>(tokens.size());

  t = Clock::now();
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const std::string_view token : tokens) filter_token(token, out);
  stats.filter_ns += elapsed_ns(t);
  stats.kept_tokens += static_cast<uint32_t>(out.size());
  return out;
}

}  // namespace zorbet
