/*
 * Checks the text analyzer's stages (normalisation, the two tokenizers, possessive stripping, stop
 * words, stemming, lower-casing and token length limits) through a table of descriptions, texts
 * and expected tokens, then tests the normalisation quick checks and helper functions directly.
 * Descriptions start from plain(), which sets only tokenizer and normalisation, or from the
 * english and raw presets, and with() copies one and changes a single stage, so most cases vary
 * one stage against a known base. analyze() builds an Analyzer from a description and runs one
 * text with fresh stats; StatsAreAddedTo instead reuses one stats object to show that counts
 * accumulate and wrap.
 */
#include "text/analyzer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "text/normalize.h"
#include "text/tokenize.h"

namespace zorbet {
namespace {

using namespace std::string_literals;
using Tokens = std::vector<std::string>;

// Every stage off: the text cut by `tokenizer` after `norm`, nothing else.
AnalyzerDesc plain(Tokenizer tokenizer, NormalizationMode norm = NormalizationMode::None) {
  // Only the id, tokenizer and normalisation are set; every other field keeps its default.
  AnalyzerDesc d;
  d.id = 1;
  d.tokenizer = tokenizer;
  d.normalization = norm;
  return d;
}

// Takes the description by value, so the base constant is never changed by a derived one.
AnalyzerDesc with(AnalyzerDesc d, const std::function<void(AnalyzerDesc&)>& change) {
  change(d);
  return d;
}

const AnalyzerDesc kEnglish = AnalyzerDesc::english(1);
const AnalyzerDesc kRaw = AnalyzerDesc::raw(1);
const AnalyzerDesc kWords = plain(Tokenizer::UnicodeWords);
const AnalyzerDesc kSpace = plain(Tokenizer::Whitespace);
const AnalyzerDesc kSpacePossessive = with(kSpace, [](AnalyzerDesc& d) { d.strip_possessive = true; });
const AnalyzerDesc kSpaceStop = with(kSpace, [](AnalyzerDesc& d) { d.stop_words = StopWordList::English; });
const AnalyzerDesc kSpaceLower = with(kSpace, [](AnalyzerDesc& d) { d.lowercase = true; });

// Each call gets fresh AnalyzeStats, so no counts carry over between cases.
Tokens analyze(const AnalyzerDesc& desc, std::string_view text) {
  auto built = Analyzer::from_desc(desc);
  EXPECT_TRUE(built.ok()) << built.error().to_string();
  AnalyzeStats stats;
  return built->analyze(text, stats);
}

struct Case {
  const char* name;
  AnalyzerDesc desc;
  std::string text;
  Tokens want;
};

TEST(Analyzer, Table) {
  // Worked length case: 65 x's exceed the 64-character limit and are dropped, while exactly 64 b's
  // are kept, so the limit is inclusive.
  const std::vector<Case> cases = {
      {"empty text", kEnglish, "", {}},
      {"only separators", kEnglish, " ,;-- '\t\n", {}},
      {"only white space", kRaw, " \t\u3000\u2028 ", {}},
      {"english: stop word and plurals", kEnglish, "The Cats' toys", {"cat", "toy"}},
      {"english: the apostrophe cuts before the possessive rule", kEnglish, "John's", {"john", "s"}},
      {"english: NFKC then lower-case then stem", kEnglish, "\uFB01shing Ｂoats", {"fish", "boat"}},
      {"english: length limit of 64 after stemming",
       kEnglish,
       std::string(65, 'x') + " " + std::string(64, 'b'),
       {std::string(64, 'b')}},
      {"raw keeps punctuation", kRaw, "Hello, World!", {"Hello,", "World!"}},
      {"unicode words cut at punctuation", kWords, "don't x_1 a-b", {"don", "t", "x", "1", "a", "b"}},
      {"unicode words keep letters and numbers of any script",
       kWords,
       "caf\u00e9 \u0661\u0662 \u2167x",
       {"caf\u00e9", "\u0661\u0662", "\u2167x"}},
      {"whitespace cuts at every White_Space character",
       kSpace,
       "a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k\x0bl\x0cm\rn",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}},
      {"whitespace keeps a zero-width space inside", kSpace, "a\u200bb", {"a\u200bb"}},
      {"possessive: apostrophe s", kSpacePossessive, "John's", {"John"}},
      {"possessive: right quotation mark s", kSpacePossessive, "John\u2019s", {"John"}},
      {"possessive: capital S without lower-casing", kSpacePossessive, "JOHN'S", {"JOHN"}},
      {"possessive: the suffix alone empties the token", kSpacePossessive, "'s 'S \u2019s \u2019S", {}},
      {"possessive: no apostrophe, nothing stripped", kSpacePossessive, "boss is s", {"boss", "is", "s"}},
      {"possessive: only one suffix", kSpacePossessive, "a's's", {"a's"}},
      {"stop words: exact bytes, no lower-casing", kSpaceStop, "The the THESE these", {"The", "THESE"}},
      {"stop words: tested before stemming",
       with(kSpaceStop, [](AnalyzerDesc& d) { d.stemmer = StemmerLanguage::English; }),
       "these ands thing",
       {"and", "thing"}},
      {"length: characters, not bytes",
       with(kSpace, [](AnalyzerDesc& d) { d.min_token_len = 2; }),
       "\u00e9 h\u00e9 x",
       {"h\u00e9"}},
      {"length: counted after stemming",
       with(kSpace,
            [](AnalyzerDesc& d) {
              // With stemming before the limit of 3, cats and dogs become three letters and pass,
              // while horse's stem is longer and is dropped.
              d.stemmer = StemmerLanguage::English;
              d.max_token_len = 3;
            }),
       "cats dogs horse",
       {"cat", "dog"}},
      {"length: no limits keep every length", kSpace, std::string(300, 'z') + " q", {std::string(300, 'z'), "q"}},
      {"lower-case: U+0130 takes its full mapping", kSpaceLower, "\u0130STANBUL", {"i\u0307stanbul"}},
      {"lower-case: a final capital sigma is plain sigma",
       kSpaceLower,
       "\u039f\u0394\u039f\u03a3",
       {"\u03bf\u03b4\u03bf\u03c3"}},
      {"lower-case: ASCII and Latin-1 letters", kSpaceLower, "AbC\u00c9\u00de \u00bf!", {"abc\u00e9\u00fe", "\u00bf!"}},
      {"nfc: nothing after a NUL is lost",
       plain(Tokenizer::UnicodeWords, NormalizationMode::Nfc),
       "a\0e\u0301"s,
       {"a", "\u00e9"}},
      {"nfc: composes e and U+0301",
       plain(Tokenizer::Whitespace, NormalizationMode::Nfc),
       "caf"
       "e\u0301",
       {"caf\u00e9"}},
      {"nfkc: composes e and U+0301",
       plain(Tokenizer::Whitespace, NormalizationMode::Nfkc),
       "caf"
       "e\u0301",
       {"caf\u00e9"}},
      {"none: e and U+0301 stay two code points",
       kSpace,
       "caf"
       "e\u0301",
       {"cafe\u0301"}},
      {"none: per-token NFC composes",
       with(kSpace, [](AnalyzerDesc& d) { d.nfc_per_token = true; }),
       "caf"
       "e\u0301",
       {"caf\u00e9"}},
      {"none: U+0301 is not Alphabetic and cuts a word",
       kWords,
       "caf"
       "e\u0301s",
       {"cafe", "s"}},
      {"nfkc: ligature fi", plain(Tokenizer::UnicodeWords, NormalizationMode::Nfkc), "\ufb01ne", {"fine"}},
      {"nfkc: superscript two", plain(Tokenizer::UnicodeWords, NormalizationMode::Nfkc), "x\u00b2", {"x2"}},
      {"none: superscript two is a number (No)", kWords, "x\u00b2", {"x\u00b2"}},
      {"devanagari: cut at the virama, vowel signs kept",
       kWords,
       "\u0928\u092e\u0938\u094d\u0924\u0947",
       {"\u0928\u092e\u0938", "\u0924\u0947"}},
      {"U+0345 stays inside a word", kWords, "\u03b1\u0345\u03b2", {"\u03b1\u0345\u03b2"}},
      {"malformed UTF-8 separates words",
       kWords,
       "ab\xff"
       "cd\xc3",
       {"ab", "cd"}},
      {"malformed UTF-8 stays inside a whitespace token",
       kSpaceLower,
       "A\xff"
       "B",
       {"a\xff"
        "b"}},
  };
  // EXPECT rather than ASSERT, so every case runs and each failure is labelled with its case name.
  for (const Case& c : cases) EXPECT_EQ(analyze(c.desc, c.text), c.want) << c.name;
}

TEST(Analyzer, NfcOfNfcTextGivesTheTokensOfNone) {
  // Texts already in NFC, past the below-U+0300 quick path too: Devanagari,
  // Greek, a precomposed Hangul syllable.
  const std::vector<std::string> texts = {"plain ascii words", "caf\u00e9 na\u00efve \u00fcber",
                                          "\u0928\u092e\u0938\u094d\u0924\u0947 \u03b1\u03b2\u03b3 \uac00"};
  // Runs under both tokenizers, so NFC leaves the tokens unchanged however the text is cut.
  for (Tokenizer t : {Tokenizer::UnicodeWords, Tokenizer::Whitespace}) {
    for (const std::string& text : texts) {
      EXPECT_EQ(analyze(plain(t, NormalizationMode::Nfc), text), analyze(plain(t, NormalizationMode::None), text))
          << text;
    }
  }
  // Not NFC: the Angstrom sign becomes U+00C5, conjoining jamo compose.
  EXPECT_EQ(analyze(plain(Tokenizer::Whitespace, NormalizationMode::Nfc), "\u212b \u1100\u1161"),
            (Tokens{"\u00c5", "\uac00"}));
}

TEST(Analyzer, ReservedTokenizersAreRefusedByName) {
  const struct {
    Tokenizer tokenizer;
    const char* message;
  } cases[] = {
      {Tokenizer::CharNgram, "Tokenizer::CharNgram is reserved for v2; v1 supports only UnicodeWords and Whitespace"},
      {Tokenizer::TokenShingle,
       "Tokenizer::TokenShingle is reserved for v2; v1 supports only UnicodeWords and Whitespace"},
  };
  for (const auto& c : cases) {
    // Only the tokenizer differs from the english preset, so the refusal comes from the tokenizer
    // alone.
    auto built = Analyzer::from_desc(with(kEnglish, [&](AnalyzerDesc& d) { d.tokenizer = c.tokenizer; }));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), Error::unsupported(c.message));
  }
  // The two supported tokenizers build from the same description.
  for (Tokenizer t : {Tokenizer::UnicodeWords, Tokenizer::Whitespace}) {
    EXPECT_TRUE(Analyzer::from_desc(with(kEnglish, [&](AnalyzerDesc& d) { d.tokenizer = t; })).ok());
  }
}

TEST(Analyzer, StatsAreAddedTo) {
  auto built = Analyzer::from_desc(kEnglish);
  ASSERT_TRUE(built.ok());
  AnalyzeStats stats;
  stats.raw_tokens = 10;
  stats.kept_tokens = 20;
  stats.normalize_ns = stats.tokenize_ns = stats.filter_ns = 1;
  // Five raw tokens and two kept ones (the and and are stop words), so 10 + 5 = 15 and 20 + 2 =
  // 22. The timers are added to, so each stays at least its starting 1.
  EXPECT_EQ(built->analyze("The cats and the dogs", stats), (Tokens{"cat", "dog"}));
  EXPECT_EQ(stats.raw_tokens, 15u);
  EXPECT_EQ(stats.kept_tokens, 22u);
  EXPECT_GE(stats.normalize_ns, 1u);
  EXPECT_GE(stats.tokenize_ns, 1u);
  EXPECT_GE(stats.filter_ns, 1u);
  // Empty and separator-only texts yield no raw tokens, so both counts stay at 15 and 22.
  EXPECT_TRUE(built->analyze("", stats).empty());
  EXPECT_TRUE(built->analyze(" -- ", stats).empty());
  EXPECT_EQ(stats.raw_tokens, 15u);
  EXPECT_EQ(stats.kept_tokens, 22u);
  // The counts wrap as 32-bit values.
  stats.raw_tokens = 0xFFFFFFFF;
  // One raw token added to 0xFFFFFFFF wraps the count to 0.
  built->analyze("cats", stats);
  EXPECT_EQ(stats.raw_tokens, 0u);
}

TEST(Analyzer, CopiesKeepTheDescription) {
  auto built = Analyzer::from_desc(kEnglish);
  ASSERT_TRUE(built.ok());
  const Analyzer copy = *built;
  EXPECT_EQ(copy.desc(), kEnglish);
  AnalyzeStats stats;
  // Lower-casing runs before stemming, so Running becomes run in the copy just as in the original.
  EXPECT_EQ(copy.analyze("Running dogs", stats), (Tokens{"run", "dog"}));
}

TEST(Analyzer, PossessiveSuffixBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},     {"s", "s"},      {"'s", ""},        {"x's", "x"},
      {"x'S", "x"}, {"\u2019s", ""}, {"x\u2019S", "x"}, {"\x80\x99s", "\x80\x99s"},
      {"ss", "ss"}, {"x'", "x'"},
  };
  // An apostrophe or U+2019 followed by s or S is removed even with nothing before it. Strings
  // without that full suffix, such as ss or x', come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(strip_possessive_suffix(c.in), c.out) << c.in;
}

TEST(Analyzer, LowercaseTokenOnlyWhenItMayChange) {
  // ASCII with no capital letter cannot change. Any capital does, and so does non-ASCII even if
  // already lower-case, such as é.
  EXPECT_FALSE(may_change_in_lowercase("abc-12_!"));
  EXPECT_TRUE(may_change_in_lowercase("abC"));
  EXPECT_TRUE(may_change_in_lowercase("\u00e9"));
  // Full mapping: U+0130 becomes two code points, i and U+0307, so the token grows.
  EXPECT_EQ(lowercase_token("\u0130\u00c0\u0410Z"), "i\u0307\u00e0\u0430z");
}

TEST(Normalize, QuickTests) {
  const struct {
    std::string text;
    bool nfc_yes;
    bool nfkc_yes;
  } cases[] = {
      {"", true, true},         {"plain", true, true},     {"Stra\u00dfe \u00e9t\u00e9 \u0159", true, true},
      {"x\u00b2", true, false}, {"a\u00a0b", true, false}, {"\u0133", true, false},
      {"\u02b0", true, false},  {"e\u0301", false, false}, {"\u212b", false, false},
      {"\u3042", false, false}, {"a\0b"s, true, true},     {"\xc3", true, false},
  };
  // A true answer means the text is already in that form, so superscript two, no-break space,
  // U+0133 and U+02B0 are NFC yet change under NFKC.
  for (const auto& c : cases) {
    EXPECT_EQ(nfc_quick_yes(c.text), c.nfc_yes) << c.text;
    EXPECT_EQ(nfkc_quick_yes(c.text), c.nfkc_yes) << c.text;
  }
  // NFKC folds compatibility forms: superscript two to 2 and U+0133 to the two letters ij.
  EXPECT_EQ(to_nfkc("x\u00b2 \u0133"), "x2 ij");
  // U+212B is not in NFC even alone; it maps to U+00C5.
  EXPECT_EQ(to_nfc("\u212b"), "\u00c5");
}

}  // namespace
}  // namespace zorbet
