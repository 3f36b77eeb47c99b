// The launcher's own Unicode tables and UTF-8 handling: categories and case mappings checked for
// every code point against the Unicode Character Database itself (read here independently of
// the generator), plus decoding edge cases and the whole-text forms.

#include "core/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace drovelin::unicode {
namespace {

constexpr const char* kUcdDir = "/usr/share/unicode";

// Per code point: general category and simple mappings, from UnicodeData.txt.
struct UcdEntry {
  std::string category;
  char32_t upper = 0, lower = 0;
};

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ';')) out.push_back(field);
  if (!line.empty() && line.back() == ';') out.push_back("");
  return out;
}

std::map<char32_t, UcdEntry> readUnicodeData() {
  std::map<char32_t, UcdEntry> out;
  std::ifstream in(std::string(kUcdDir) + "/UnicodeData.txt");
  std::string line;
  char32_t rangeStart = 0;
  while (std::getline(in, line)) {
    auto f = splitFields(line);
    if (f.size() < 14) continue;
    char32_t cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    UcdEntry e;
    e.category = f[2];
    if (!f[12].empty()) e.upper = static_cast<char32_t>(std::stoul(f[12], nullptr, 16));
    if (!f[13].empty()) e.lower = static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
    if (f[1].ends_with(", First>")) {
      rangeStart = cp;
      continue;
    }
    if (f[1].ends_with(", Last>")) {
      for (char32_t c = rangeStart; c <= cp; ++c) out[c] = e;
      continue;
    }
    out[cp] = e;
  }
  return out;
}

std::map<char32_t, char32_t> readSimpleFolding() {
  std::map<char32_t, char32_t> out;
  std::ifstream in(std::string(kUcdDir) + "/CaseFolding.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = splitFields(line);
    if (f.size() < 3) continue;
    std::string status = f[1].substr(f[1].find_first_not_of(' '));
    if (status != "C" && status != "S") continue;
    out[static_cast<char32_t>(std::stoul(f[0], nullptr, 16))] = static_cast<char32_t>(std::stoul(f[2], nullptr, 16));
  }
  return out;
}

// Every code point, every table: catches a lost range, a wrong merge of neighbouring runs, the
// <First>/<Last> blocks, and any fault of the binary searches at table edges.
TEST(UnicodeTables, AgreeWithTheCharacterDatabaseForEveryCodePoint) {
  auto ucd = readUnicodeData();
  auto folds = readSimpleFolding();
  ASSERT_GT(ucd.size(), 100000u) << "install the unicode-data package (scripts/setup.sh)";
  ASSERT_GT(folds.size(), 1000u);
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 20; ++c) {
    auto it = ucd.find(c);
    const UcdEntry none{};
    const UcdEntry& e = it == ucd.end() ? none : it->second;
    bool letter = e.category.size() == 2 && e.category[0] == 'L';
    auto fit = folds.find(c);
    char32_t wantFold = fit == folds.end() ? c : fit->second;
    char32_t wantLower = e.lower ? e.lower : c;
    char32_t wantUpper = e.upper ? e.upper : c;
    if (isLetter(c) != letter || isDecimalDigit(c) != (e.category == "Nd") ||
        isNonSpacingMark(c) != (e.category == "Mn") || toLower(c) != wantLower || toUpper(c) != wantUpper ||
        fold(c) != wantFold) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "U+" << uint32_t(c) << " category " << e.category << ": letter " << isLetter(c)
                    << " digit " << isDecimalDigit(c) << " mark " << isNonSpacingMark(c) << " lower "
                    << uint32_t(toLower(c)) << " upper " << uint32_t(toUpper(c)) << " fold " << uint32_t(fold(c));
    }
  }
}

TEST(UnicodeTables, KnownCharacters) {
  struct Case {
    char32_t c;
    bool letter, digit, mark;
  };
  const Case cases[] = {
      {U'A', true, false, false},      {U'z', true, false, false},     {U'0', false, true, false},
      {U'_', false, false, false},     {0x00D7, false, false, false},  // × between two letter runs
      {0x00E9, true, false, false},    {0x0301, false, false, true},   // é, combining acute
      {0x0663, false, true, false},    {0x00B2, false, false, false},  // Arabic-Indic three, superscript two (No)
      {0x0903, false, false, false},   {0x2160, false, false, false},  // a spacing mark (Mc), Roman numeral (Nl)
      {0x4E00, true, false, false},    {0x9FFF, true, false, false},   // ends of the CJK block range
      {0xAC00, true, false, false},    {0xD7A3, true, false, false},   // Hangul syllables
      {0x20000, true, false, false},   {0x1F600, false, false, false}, // CJK extension B, an emoji
      {0xE000, false, false, false},   {0x10FFFF, false, false, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << uint32_t(t.c));
    EXPECT_EQ(isLetter(t.c), t.letter);
    EXPECT_EQ(isDecimalDigit(t.c), t.digit);
    EXPECT_EQ(isNonSpacingMark(t.c), t.mark);
  }
  EXPECT_EQ(toLower(0x0130), U'i');      // İ
  EXPECT_EQ(toUpper(0x0131), U'I');      // ı
  EXPECT_EQ(toUpper(0x017F), U'S');      // long s
  EXPECT_EQ(toLower(0x212A), U'k');      // Kelvin sign
  EXPECT_EQ(toUpper(0x00DF), 0x00DFu);   // ß has no one-letter capital
  EXPECT_EQ(toLower(0x01C5), 0x01C6u);   // title-case Dž
  EXPECT_EQ(toUpper(0x01C5), 0x01C4u);
  EXPECT_EQ(toLower(0x10400), 0x10428u); // Deseret, four UTF-8 bytes
  EXPECT_EQ(fold(0x1E9E), 0x00DFu);      // capital sharp s folds to ß (status S)
  EXPECT_EQ(fold(0x0130), 0x0130u);      // only full/Turkic folding exists for İ
  EXPECT_EQ(fold(0x03C2), 0x03C3u);      // final sigma
}

TEST(Utf8, Decoding) {
  struct Case {
    std::string bytes;
    char32_t cp;  // 0 with len 0: invalid
    size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBFtrailing", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},                // lone continuation byte
      {"\xC0\xAF", 0, 0},            // overlong "/"
      {"\xC1\xBF", 0, 0},            // overlong
      {"\xE0\x80\xAF", 0, 0},        // overlong
      {"\xF0\x80\x80\xAF", 0, 0},    // overlong
      {"\xED\xA0\x80", 0, 0},        // surrogate D800
      {"\xED\xBF\xBF", 0, 0},        // surrogate DFFF
      {"\xF4\x90\x80\x80", 0, 0},    // above 10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},            // cut short
      {"\xE2\x28\xA1", 0, 0},        // second byte is no continuation
      {"\xF0\x90\x80\x41", 0, 0},    // last byte is no continuation
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.bytes));
    auto d = decodeOne(t.bytes);
    if (t.len == 0) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->cp, t.cp);
      EXPECT_EQ(d->len, t.len);
    }
  }
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("plain ascii, \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(validUtf8("ok then \xC3"));
  EXPECT_FALSE(validUtf8("\xED\xA0\x80\xED\xB0\x80"));  // a surrogate pair written as CESU-8
}

TEST(Utf8, EncodingRoundTripsAtEveryLengthBoundary) {
  for (char32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    appendUtf8(s, c);
    auto d = decodeOne(s);
    ASSERT_TRUE(d.has_value()) << std::hex << uint32_t(c);
    EXPECT_EQ(d->cp, c);
    EXPECT_EQ(d->len, s.size());
  }
}

TEST(UnicodeText, WholeTextFormsKeepInvalidBytes) {
  EXPECT_EQ(lower("\xC3\x84" "B\xFF" "C"), "\xC3\xA4" "b\xFF" "c");  // ÄB<FF>C
  EXPECT_EQ(upper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");          // ß stays
  EXPECT_EQ(lower("\xC4\xB0"), "i");                                   // İ shrinks to one byte
  EXPECT_EQ(upper("\xC4\xB1"), "I");                                   // ı
  EXPECT_EQ(lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");           // Deseret
  EXPECT_EQ(lower("\xED\xA0\x80" "A"), "\xED\xA0\x80" "a");           // a surrogate's bytes stay as they are
  EXPECT_EQ(foldCase("\xE2\x84\xAA" "ELVIN"), "kelvin");              // Kelvin sign
  EXPECT_TRUE(equalFold("STRA\xE1\xBA\x9E" "E", "stra\xC3\x9F" "e")); // ẞ ~ ß
  EXPECT_TRUE(equalFold("\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x83"));  // Σος ~ σοσ
  EXPECT_FALSE(equalFold("STRASSE", "stra\xC3\x9F" "e"));             // only simple folding
  EXPECT_FALSE(equalFold("a", "b"));
  EXPECT_FALSE(equalFold("a\xFF", "A\xFE"));
}

}  // namespace
}  // namespace drovelin::unicode
