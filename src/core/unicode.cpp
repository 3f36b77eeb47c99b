/*
 * Classifies and case-maps Unicode code points through the tables in unicode_tables.inc, and
 * decodes and encodes UTF-8. Lookups are binary searches, so each table must be sorted ascending
 * (ranges by end, mappings by source) and ranges must not overlap. The string functions decode one
 * code point at a time with decodeOne, map it, and re-encode it with appendUtf8. Any byte that
 * does not start a valid sequence is copied unchanged.
 */
#include "core/unicode.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace drovelin::unicode {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "core/unicode_tables.inc"

bool inRanges(std::span<const CodeRange> ranges, char32_t c) {
  // The first range whose end is not below c; c is inside when that range starts at or before it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const CodeRange& r, char32_t v) { return r.last < v; });
  // Example: with ranges [0x41,0x5A] and [0x61,0x7A], c = 0x5F finds the second range, which
  // starts after c, so c is outside.
  return it != ranges.end() && it->first <= c;
}

char32_t mapped(std::span<const CaseMapping> map, char32_t c) {
  auto it = std::lower_bound(map.begin(), map.end(), c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
  // Code points with no entry map to themselves.
  return it != map.end() && it->from == c ? it->to : c;
}

template <class F>
std::string mapText(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto d = decodeOne(s.substr(i));
    if (!d) {
      // An invalid byte is copied as is and the scan advances by one byte, so malformed text
      // passes through unchanged.
      out += s[i];
      ++i;
      continue;
    }
    appendUtf8(out, f(d->cp));
    i += d->len;
  }
  return out;
}

}  // namespace

bool isLetter(char32_t c) { return inRanges(kLetterRanges, c); }
bool isDecimalDigit(char32_t c) { return inRanges(kDecimalDigitRanges, c); }
bool isNonSpacingMark(char32_t c) { return inRanges(kNonSpacingMarkRanges, c); }

char32_t toLower(char32_t c) { return mapped(kLowerMap, c); }
char32_t toUpper(char32_t c) { return mapped(kUpperMap, c); }
char32_t fold(char32_t c) { return mapped(kFoldMap, c); }

std::optional<Decoded> decodeOne(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return Decoded{c, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Each length's minimum rejects overlong forms, e.g. E0 80 80 decodes to 0, which is below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = decodeOne(s.substr(i));
    if (!d) return false;
    i += d->len;
  }
  return true;
}

// Picks the encoded length from the value's size: one byte below 0x80, two below 0x800, three
// below 0x10000, otherwise four. Example: U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower(std::string_view s) { return mapText(s, toLower); }
std::string upper(std::string_view s) { return mapText(s, toUpper); }
std::string foldCase(std::string_view s) { return mapText(s, fold); }

// Compares the fully folded texts rather than checking the input lengths first, so the two inputs
// need not have the same byte length.
bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

}  // namespace drovelin::unicode
