// The analyzer's Unicode stages against the Unicode data files of Debian's
// unicode-data (scripts/install-deps.sh installs it); each test skips when
// its file is absent.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/normalize.h"
#include "text/unicode_props.h"

namespace zorbet {
namespace {

// Where Debian's unicode-data places its files; a test whose file is absent skips instead of
// failing.
constexpr const char* kUnicodeDir = "/usr/share/unicode/";

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Encodes each code point with append_utf8 and joins the bytes.
std::string utf8_of(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(cp, out);
  return out;
}

// "0044 0307" -> the code points.
std::vector<char32_t> parse_code_points(const std::string& field) {
  // Fields are whitespace-separated hex numbers; an empty field gives an empty vector.
  std::vector<char32_t> out;
  std::istringstream in(field);
  std::string hex;
  while (in >> hex) out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

// The code points a property file gives `property`: lines "XXXX[..YYYY] ; property # ...".
std::vector<bool> read_property(const std::string& path, const std::string& property) {
  // One flag per code point in the whole Unicode range.
  std::vector<bool> has(0x110000, false);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t semi = line.find(';');
    if (line.empty() || line[0] == '#' || semi == std::string::npos) continue;
    // The name lies between the semicolon and any '#', trimmed of spaces; with no '#', find gives
    // npos and substr runs to the end of the line.
    std::string name = line.substr(semi + 1, line.find('#') - semi - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != property) continue;
    const std::string range = line.substr(0, semi);
    const size_t dots = range.find("..");
    // stoul stops at the first non-hex character. So for "0041..005A ; Alphabetic" first is 0x41,
    // last is 0x5A, and all 26 flags are set.
    const unsigned long first = std::stoul(range, nullptr, 16);
    const unsigned long last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (unsigned long cp = first; cp <= last; ++cp) has[cp] = true;
  }
  return has;
}

TEST(UnicodeData, AlphabeticTableMatchesDerivedCoreProperties) {
  const std::string path = std::string(kUnicodeDir) + "DerivedCoreProperties.txt";
  if (!exists(path)) GTEST_SKIP() << path << " absent";
  const std::vector<bool> want = read_property(path, "Alphabetic");
  size_t mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Counts every mismatch but reports only the first ten, so a wrong table does not flood the
    // log.
    if (is_alphabetic(cp) != want[cp] && ++mismatches <= 10) ADD_FAILURE() << std::hex << "U+" << uint32_t{cp};
  }
  EXPECT_EQ(mismatches, 0u);
  // The ranges are sorted, disjoint and merged, as the lookup assumes.
  const auto ranges = alphabetic_ranges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last);
    if (i > 0) {
      // Each range must start at least two past the previous end, so ranges neither overlap nor
      // touch; touching ones would have been merged.
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);
    }
  }
}

TEST(UnicodeData, TableAndLibraryShareOneUnicodeVersion) {
  // The Alphabetic table and utf8proc's categories, case mappings and
  // normalisation must describe the same characters.
  EXPECT_STREQ(kAlphabeticTableUnicodeVersion, utf8proc_unicode_version());
}

TEST(UnicodeData, WhiteSpaceMatchesPropList) {
  const std::string path = std::string(kUnicodeDir) + "PropList.txt";
  if (!exists(path)) GTEST_SKIP() << path << " absent";
  const std::vector<bool> want = read_property(path, "White_Space");
  size_t count = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Every code point is checked, and the total must be exactly 25.
    EXPECT_EQ(is_white_space(cp), want[cp]) << std::hex << "U+" << uint32_t{cp};
    count += is_white_space(cp);
  }
  EXPECT_EQ(count, 25u);
}

struct NormalizationLine {
  // The five columns, each converted to UTF-8.
  std::vector<std::string> c;  // c1..c5
  std::string text;
};

// Decompresses through a bzip2 pipe into memory and returns no lines if the pipe cannot be opened.
// `part1` receives the code point of each Part 1 line.
std::vector<NormalizationLine> read_normalization_test(const std::string& path, std::set<char32_t>& part1) {
  std::vector<NormalizationLine> lines;
  const std::string cmd = "bzip2 -dc '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return lines;
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) all.append(buf, n);
  std::istringstream in(all);
  std::string line;
  bool in_part1 = false;
  while (std::getline(in, line)) {
    // Every "@Part" header resets the flag, which is true only under "@Part1".
    if (line.rfind("@Part", 0) == 0) in_part1 = line.rfind("@Part1", 0) == 0;
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    NormalizationLine l;
    l.text = line;
    size_t pos = 0;
    // Five semicolon-separated columns, each a list of hex code points.
    for (int i = 0; i < 5; ++i) {
      const size_t semi = line.find(';', pos);
      l.c.push_back(utf8_of(parse_code_points(line.substr(pos, semi - pos))));
      pos = semi + 1;
    }
    if (in_part1) part1.insert(parse_code_points(line.substr(0, line.find(';')))[0]);
    lines.push_back(std::move(l));
  }
  return lines;
}

TEST(UnicodeData, NormalizationTestThroughNfcAndNfkc) {
  const std::string path = std::string(kUnicodeDir) + "NormalizationTest.txt.bz2";
  if (!exists(path)) GTEST_SKIP() << path << " absent";
  std::set<char32_t> part1;
  const std::vector<NormalizationLine> lines = read_normalization_test(path, part1);
  // Also catches a pipe that opened but produced nothing; the message names the command to try by
  // hand.
  ASSERT_GT(lines.size(), 18000u) << "bzip2 -dc " << path;
  size_t quick = 0;
  for (const NormalizationLine& l : lines) {
    // NFC: c2 == NFC(c1) == NFC(c2) == NFC(c3); c4 == NFC(c4) == NFC(c5).
    // NFKC: c4 == NFKC(c1..c5).
    for (int i : {0, 1, 2}) EXPECT_EQ(to_nfc(l.c[i]), l.c[1]) << l.text;
    for (int i : {3, 4}) EXPECT_EQ(to_nfc(l.c[i]), l.c[3]) << l.text;
    for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(to_nfkc(l.c[i]), l.c[3]) << l.text;
    // What the quick tests let through must be NFC (NFKC) already.
    for (int i : {0, 1, 2, 3, 4}) {
      if (nfc_quick_yes(l.c[i])) {
        ++quick;
        // Maps each column to its NFC column: c1 and c3 to c2 (index 1), c5 to c4 (index 3), and
        // c2 and c4 to themselves.
        EXPECT_EQ(l.c[i], l.c[i == 0 || i == 2 ? 1 : (i == 4 ? 3 : i)]) << l.text;
      }
      if (nfkc_quick_yes(l.c[i])) {
        ++quick;
        EXPECT_EQ(l.c[i], l.c[3]) << l.text;
      }
    }
    // A NUL before the text costs nothing after it.
    EXPECT_EQ(to_nfc(std::string(1, '\0') + l.c[0]), std::string(1, '\0') + l.c[1]) << l.text;
  }
  // Makes sure the quick tests accepted something, so the checks above were not vacuous.
  EXPECT_GT(quick, 0u);
  // Every code point Part 1 does not list is its own NFC and NFKC.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are skipped since they are not scalar values that UTF-8 can encode.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || part1.count(cp) != 0) continue;
    const std::string s = utf8_of({cp});
    // A code point absent from Part 1 must come back unchanged from both to_nfc and to_nfkc.
    if (to_nfc(s) != s || to_nfkc(s) != s) ADD_FAILURE() << std::hex << "U+" << uint32_t{cp};
  }
}

}  // namespace
}  // namespace zorbet
