/*
 * Checks the text parser of each option. Every listed spelling must parse to its value as written,
 * fully upper-cased, and with alternate letters upper-cased. Any other text must fail with a
 * Format error naming the option and the text lower-cased in ASCII. Each parser returns its own
 * Result type; as_int turns each into Result<int>, so one table of OptionCase rows drives both
 * tests.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorbet::py {
namespace {

// Each spelling in a mixed case of its own must give its value; each refused
// text gives the option's message with the text lower-cased in ASCII.
struct OptionCase {
  // The option's name, printed with each failing assertion.
  const char* option;
  // Returns the parsed value as an int, or the error's message.
  std::function<Result<int>(std::string_view)> parse;
  // Each accepted spelling with the value it parses to as an int; several spellings can share one
  // value, as "fsync" and "full_sync" both give 1.
  std::vector<std::pair<const char*, int>> spellings;
  // A message template whose "{}" is replaced by the lower-cased refused text.
  const char* message;
};

// Wraps a parser returning Result<T>: an error passes through unchanged and a value is cast to
// int, so an enum value compares as its integer.
template <class T>
std::function<Result<int>(std::string_view)> as_int(Result<T> (*parse)(std::string_view)) {
  return [parse](std::string_view text) -> Result<int> {
    Result<T> r = parse(text);
    if (!r.ok()) return r.error();
    return static_cast<int>(r.value());
  };
}

std::vector<OptionCase> option_cases() {
  return {
      {"durability",
       as_int(parse_durability),
       {{"buffered", 2}, {"full_sync", 1}, {"fullsync", 1}, {"fsync", 1}, {"sync_all", 0}, {"syncall", 0}, {"sync", 0}},
       "unknown durability '{}' (expected buffered, full_sync, or sync_all)"},
      {"scorer",
       as_int(parse_scorer),
       {{"bm25", 0},
        {"tfidf_cosine", 1},
        {"tfidfcosine", 1},
        {"count_cosine", 2},
        {"countcosine", 2},
        {"tfidf_cosine_approx", 3},
        {"count_cosine_approx", 4},
        {"dice", 5},
        {"overlap", 6},
        {"containment", 7}},
       "unknown text scorer '{}' (expected bm25, tfidf_cosine, tfidf_cosine_approx, count_cosine, "
       "count_cosine_approx, dice, overlap, or containment)"},
      {"tf_mode", as_int(parse_tf_mode), {{"raw", 0}, {"log", 1}}, "unknown tf_mode '{}' (expected raw or log)"},
      {"rerank",
       as_int(parse_rerank),
       {{"fast", 0}, {"accurate", 1}},
       "unknown rerank '{}' (expected fast or accurate)"},
      {"by",
       as_int(parse_partition_period),
       {{"day", 0}, {"month", 1}},
       "unknown partition period '{}' (expected day or month)"},
      {"lang",
       as_int(parse_lang),
       {{"english", 0}, {"en", 0}, {"raw", 1}},
       "unknown lang '{}' (expected english or raw)"},
      {"metric",
       as_int(parse_metric),
       {{"cosine", 0}, {"dot", 1}, {"ip", 1}, {"inner", 1}, {"l2", 2}, {"euclidean", 2}},
       "unknown metric '{}' (expected cosine, dot, or l2)"},
      {"codec_family",
       as_int(parse_codec_family),
       {{"qam", static_cast<int>(CodecFamily::Qam)}, {"upq", static_cast<int>(CodecFamily::Upq)}},
       "unknown codec family '{}' (expected qam or upq)"},
      {"upq_design",
       as_int(parse_upq_design),
       {{"empirical", 0}, {"rayleigh", 1}},
       "unknown UPQ design '{}' (expected empirical or rayleigh)"},
      {"cal_mode",
       as_int(parse_cal_mode),
       {{"auto", static_cast<int>(CalMode::Auto)}, {"now", static_cast<int>(CalMode::Now)}},
       "unknown calibrate mode '{}' (expected auto or now)"},
  };
}

// Upper-cases ASCII letters at even positions only, e.g. "sync_all" becomes "SyNc_aLl"; other
// characters are kept.
std::string mixed_case(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); i += 2) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  }
  return out;
}

// Replaces the first "{}" with the given text; each template in option_cases holds exactly one.
std::string filled(std::string message, std::string_view with) {
  size_t at = message.find("{}");
  return message.replace(at, 2, with);
}

TEST(Options, EverySpellingInAnyCaseGivesItsValue) {
  for (const OptionCase& c : option_cases()) {
    for (const auto& [spelling, value] : c.spellings) {
      std::string upper(spelling);
      // The cast to unsigned char keeps std::toupper defined for bytes above 127.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& text : {std::string(spelling), upper, mixed_case(spelling)}) {
        Result<int> r = c.parse(text);
        ASSERT_TRUE(r.ok()) << c.option << " " << text << ": " << r.error().message();
        EXPECT_EQ(r.value(), value) << c.option << " " << text;
      }
    }
  }
}

TEST(Options, OtherTextsFailWithTheLowerCasedInput) {
  // Blanks, hyphens, prefixes and full-width letters are other texts: no
  // trimming, no partial match, no Unicode folding.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"bm 25", "bm 25"},
      {"full-sync", "full-sync"},
      {"cos", "cos"},
      {"", ""},
      {"bm25 ", "bm25 "},
      {"\xef\xbc\xa2\xef\xbc\xad", "\xef\xbc\xa2\xef\xbc\xad"},
      {"Full-Sync", "full-sync"},
      {"RAYLEIGH!", "rayleigh!"},
      {"AUTO\xc3\x89", "auto\xc3\x89"},
  };
  // Every refused text must fail for every option, since none is a spelling of any of them.
  // Lower-casing changes only ASCII letters, so "Full-Sync" becomes "full-sync" while non-ASCII
  // bytes appear in the message as given.
  for (const OptionCase& c : option_cases()) {
    for (const auto& [text, lowered] : refused) {
      Result<int> r = c.parse(text);
      ASSERT_FALSE(r.ok()) << c.option << " '" << text << "'";
      EXPECT_EQ(r.error().kind(), ErrorKind::Format);
      // Matched against the option's template filled with the expected lowered text.
      EXPECT_EQ(r.error().message(), filled(c.message, lowered)) << c.option;
    }
  }
}

}  // namespace
}  // namespace zorbet::py
