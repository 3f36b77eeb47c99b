// Unicode facts the launcher needs to judge file names the same way on every system: general
// categories (letters, decimal digits, non-spacing marks), simple lower/upper case mappings and
// simple case folding. The tables are generated from the Unicode Character Database
// (tools/unicode/gen_tables.py), so nothing depends on the C library's locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovelin::unicode {

// General category L* (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c);
// General category Nd.
bool isDecimalDigit(char32_t c);
// General category Mn.
bool isNonSpacingMark(char32_t c);

// Simple (one code point) case mappings; code points without a mapping map to themselves.
char32_t toLower(char32_t c);
char32_t toUpper(char32_t c);
// Simple case folding (status C and S).
char32_t fold(char32_t c);

// Decodes one UTF-8 sequence at the front of `s`: the code point and its length in bytes, or
// nullopt for an invalid sequence (overlong forms, surrogates and values above U+10FFFF are
// invalid).
struct Decoded {
  char32_t cp;
  size_t len;
};
std::optional<Decoded> decodeOne(std::string_view s);
bool validUtf8(std::string_view s);
void appendUtf8(std::string& out, char32_t c);

// Whole-text forms. Bytes that are not valid UTF-8 are kept as they are.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string foldCase(std::string_view s);
// Equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace drovelin::unicode
