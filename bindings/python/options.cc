/*
 * Parses the option strings the binding takes into engine enums, ignoring ASCII case. Each option
 * has a table of lower-case spellings, several of which may name one value. `parse_option` scans
 * the table in order and returns the first match; otherwise it returns a format Error whose
 * message has the lower-cased input put where "{}" stood. Each `parse_*` function pairs one table
 * with its message.
 */
#include "options.h"

#include <string>

namespace zorbet::py {

namespace {

// Each `text` must be lower case: `same_lowered` lowers only the input side.
template <class T>
struct Spelling {
  std::string_view text;
  T value;
};

// Only 'A' to 'Z' change; every other byte, non-ASCII ones included, passes as it is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `text` lower-cased in ASCII is `spelling` (itself lower case).
bool same_lowered(std::string_view text, std::string_view spelling) {
  if (text.size() != spelling.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char s = spelling[i];
    // A character matches when equal, or when the spelling's is a lower-case letter and the
    // input's is its upper case: "BM25" matches "bm25" since 'B' is 'b' - 32. Digits and '_' must
    // be equal.
    if (text[i] != s && !(s >= 'a' && s <= 'z' && text[i] == s - ('a' - 'A'))) return false;
  }
  return true;
}

// `message` holds one "{}", where the lower-cased input goes.
template <class T, size_t N>
Result<T> parse_option(std::string_view text, const Spelling<T> (&spellings)[N], std::string_view message) {
  // Compared in place: an option parsed on every call (a default among
  // them) makes no string.
  for (const Spelling<T>& s : spellings) {
    if (same_lowered(text, s.text)) return s.value;
  }
  // The lower-cased copy is made only once no spelling matched.
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  // Worked example: for tf_mode "LOG2" the message becomes "unknown tf_mode 'log2' (expected raw
  // or log)".
  size_t at = message.find("{}");
  std::string filled(message.substr(0, at));
  filled += lowered;
  filled += message.substr(at + 2);
  return Error::format(std::move(filled));
}

// "fsync", "fullsync" and "full_sync" all give FullSync, and "sync", "syncall" and "sync_all" give
// SyncAll; the error text lists only the underscored names.
constexpr Spelling<Durability> kDurability[] = {
    {"buffered", Durability::Buffered}, {"full_sync", Durability::FullSync}, {"fullsync", Durability::FullSync},
    {"fsync", Durability::FullSync},    {"sync_all", Durability::SyncAll},   {"syncall", Durability::SyncAll},
    {"sync", Durability::SyncAll},
};

// The approx scorers have no spelling without underscores, so "tfidfcosineapprox" is rejected
// while "tfidfcosine" is accepted.
constexpr Spelling<ScorerName> kScorer[] = {
    {"bm25", ScorerName::Bm25},
    {"tfidf_cosine", ScorerName::TfidfCosine},
    {"tfidfcosine", ScorerName::TfidfCosine},
    {"count_cosine", ScorerName::CountCosine},
    {"countcosine", ScorerName::CountCosine},
    {"tfidf_cosine_approx", ScorerName::TfidfCosineApprox},
    {"count_cosine_approx", ScorerName::CountCosineApprox},
    {"dice", ScorerName::Dice},
    {"overlap", ScorerName::Overlap},
    {"containment", ScorerName::Containment},
};

constexpr Spelling<TfMode> kTfMode[] = {{"raw", TfMode::Raw}, {"log", TfMode::Log}};

constexpr Spelling<Rerank> kRerank[] = {{"fast", Rerank::Fast}, {"accurate", Rerank::Accurate}};

constexpr Spelling<db::PartitionPeriod> kPeriod[] = {{"day", db::PartitionPeriod::ByDay},
                                                     {"month", db::PartitionPeriod::ByMonth}};

// "en" is accepted as English though the error text names only english and raw.
constexpr Spelling<db::Lang> kLang[] = {
    {"english", db::Lang::English}, {"en", db::Lang::English}, {"raw", db::Lang::Raw}};

// "ip" and "inner" give Dot, and "euclidean" gives L2.
constexpr Spelling<Metric> kMetric[] = {
    {"cosine", Metric::Cosine}, {"dot", Metric::Dot}, {"ip", Metric::Dot},
    {"inner", Metric::Dot},     {"l2", Metric::L2},   {"euclidean", Metric::L2},
};

constexpr Spelling<CodecFamily> kCodecFamily[] = {{"qam", CodecFamily::Qam}, {"upq", CodecFamily::Upq}};

constexpr Spelling<db::UpqDesignSource> kUpqDesign[] = {{"empirical", db::UpqDesignSource::Empirical},
                                                        {"rayleigh", db::UpqDesignSource::Rayleigh}};

constexpr Spelling<CalMode> kCalMode[] = {{"auto", CalMode::Auto}, {"now", CalMode::Now}};

}  // namespace

Result<Durability> parse_durability(std::string_view text) {
  return parse_option(text, kDurability, "unknown durability '{}' (expected buffered, full_sync, or sync_all)");
}

Result<ScorerName> parse_scorer(std::string_view text) {
  return parse_option(text, kScorer,
                      "unknown text scorer '{}' (expected bm25, tfidf_cosine, tfidf_cosine_approx, count_cosine, "
                      "count_cosine_approx, dice, overlap, or containment)");
}

Result<TfMode> parse_tf_mode(std::string_view text) {
  return parse_option(text, kTfMode, "unknown tf_mode '{}' (expected raw or log)");
}

Result<Rerank> parse_rerank(std::string_view text) {
  return parse_option(text, kRerank, "unknown rerank '{}' (expected fast or accurate)");
}

Result<db::PartitionPeriod> parse_partition_period(std::string_view text) {
  return parse_option(text, kPeriod, "unknown partition period '{}' (expected day or month)");
}

Result<db::Lang> parse_lang(std::string_view text) {
  return parse_option(text, kLang, "unknown lang '{}' (expected english or raw)");
}

Result<Metric> parse_metric(std::string_view text) {
  return parse_option(text, kMetric, "unknown metric '{}' (expected cosine, dot, or l2)");
}

Result<CodecFamily> parse_codec_family(std::string_view text) {
  return parse_option(text, kCodecFamily, "unknown codec family '{}' (expected qam or upq)");
}

Result<db::UpqDesignSource> parse_upq_design(std::string_view text) {
  return parse_option(text, kUpqDesign, "unknown UPQ design '{}' (expected empirical or rayleigh)");
}

Result<CalMode> parse_cal_mode(std::string_view text) {
  return parse_option(text, kCalMode, "unknown calibrate mode '{}' (expected auto or now)");
}

}  // namespace zorbet::py
