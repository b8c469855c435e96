// The stemming stage against Snowball's English vocabulary (Debian's
// snowball-data, installed by scripts/install-deps.sh), and one analyzer
// shared by many threads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "text/analyzer.h"
#include "text/english_stemmer.h"

namespace zorbet {
namespace {

using Tokens = std::vector<std::string>;

constexpr const char* kSnowballDir = "/usr/share/snowball/data/english/";

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Only the stemming stage: whitespace tokens, every other stage off.
AnalyzerDesc stem_only() {
  AnalyzerDesc d;
  d.id = 1;
  d.tokenizer = Tokenizer::Whitespace;
  d.stemmer = StemmerLanguage::English;
  return d;
}

TEST(EnglishStemmer, SnowballVocabulary) {
  const std::vector<std::string> voc = read_lines(std::string(kSnowballDir) + "voc.txt");
  const std::vector<std::string> out = read_lines(std::string(kSnowballDir) + "output.txt");
  if (voc.empty()) GTEST_SKIP() << kSnowballDir << " absent";
  ASSERT_EQ(voc.size(), out.size());
  auto analyzer = Analyzer::from_desc(stem_only());
  ASSERT_TRUE(analyzer.ok());
  AnalyzeStats stats;
  size_t wrong = 0;
  for (size_t i = 0; i < voc.size(); ++i) {
    const Tokens got = analyzer->analyze(voc[i], stats);
    if (got != Tokens{out[i]} && ++wrong <= 10) ADD_FAILURE() << voc[i] << " -> " << (got.empty() ? "" : got[0]);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(EnglishStemmer, KnownStems) {
  auto stemmer = EnglishStemmer::get();
  ASSERT_TRUE(stemmer.ok());
  const struct {
    const char* word;
    const char* stem;
  } cases[] = {{"running", "run"}, {"generously", "generous"}, {"ands", "and"}, {"skies", "sky"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ((*stemmer)->stem(c.word), c.stem) << c.word;
  // A long word skips the per-thread cache; it stems all the same.
  std::string repeated;
  for (int i = 0; i < 6; ++i) repeated += "connect";
  EXPECT_EQ((*stemmer)->stem(repeated + "ing"), repeated);
}

// Texts with many distinct words, so that stemming is not served from a
// cache alone: the Snowball vocabulary when present, else made-up words.
std::vector<std::string> varied_texts() {
  std::vector<std::string> words = read_lines(std::string(kSnowballDir) + "voc.txt");
  if (words.empty()) {
    const char* stems[] = {"connect", "generat", "happi", "nation", "run", "sky", "hope", "relat", "condition"};
    const char* endings[] = {"", "s", "ed", "ing", "ion", "ional", "ness", "ly", "ies", "ful", "izer"};
    for (int round = 0; round < 40; ++round) {
      for (const char* s : stems) {
        for (const char* e : endings) words.push_back(std::string(round, 'x') + s + e);
      }
    }
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < words.size(); i += 12) {
    std::string text;
    for (size_t j = i; j < words.size() && j < i + 12; ++j) text += words[j] + " ";
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(AnalyzerThreads, EightThreadsGiveTheSingleThreadResults) {
  auto built = Analyzer::from_desc(AnalyzerDesc::english(1));
  ASSERT_TRUE(built.ok());
  const Analyzer& analyzer = *built;
  const std::vector<std::string> texts = varied_texts();
  std::vector<Tokens> want;
  AnalyzeStats stats;
  for (const std::string& t : texts) want.push_back(analyzer.analyze(t, stats));

  constexpr size_t kThreads = 8;
  std::vector<std::vector<Tokens>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      AnalyzeStats own;
      // Each thread starts at a different text and walks all of them, so the
      // threads analyse different texts at any moment.
      for (size_t n = 0; n < texts.size(); ++n) {
        const size_t i = (n + k * texts.size() / kThreads) % texts.size();
        got[k].push_back(analyzer.analyze(texts[i], own));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < kThreads; ++k) {
    size_t wrong = 0;
    for (size_t n = 0; n < texts.size(); ++n) {
      const size_t i = (n + k * texts.size() / kThreads) % texts.size();
      if (got[k][n] != want[i] && ++wrong <= 3) ADD_FAILURE() << "thread " << k << ": " << texts[i];
    }
    EXPECT_EQ(wrong, 0u) << "thread " << k;
  }
}

}  // namespace
}  // namespace zorbet
