/*
 * Recognises join links and parses them into a JoinTarget that carries only an address. ParseLink
 * trims blanks and checks the scheme in any letter case. It skips slashes after the scheme, cuts
 * off any query or fragment and requires the verb "join". It then percent-decodes the rest and
 * splits it with the shared host:port splitter, defaulting the port, and finally checks the host
 * against a plain-name character set.
 */
#include "launcher/links.h"

#include <optional>

#include "core/strf.h"
#include "core/unicode.h"

namespace drovelin {

namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool hasScheme(std::string_view s) {
  // The scheme plus its ':' is 9 characters, and the character right after the scheme must be ':'.
  // "Drovelin:x" qualifies, but "drovelinx:" does not.
  const size_t n = kLinkScheme.size() + 1;
  if (s.size() < n || s[n - 1] != ':') return false;
  return unicode::equalFold(s.substr(0, n - 1), kLinkScheme);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" → "A"; nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Needs two more characters after the '%', so a trailing "%4" or "%" fails the whole decode.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validHost(std::string_view h) {
  // Letters, digits, '.' and '-', up to 253 characters, with no leading '.' or '-' and no trailing
  // '-'. Colons are refused, so bracketed IPv6 hosts never pass.
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '.' || h.front() == '-' || h.back() == '-') return false;
  for (char c : h) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

}  // namespace

bool IsLink(std::string_view text) { return hasScheme(trimBlanks(text)); }

Result<JoinTarget> ParseLink(std::string_view text) {
  std::string_view s = trimBlanks(text);
  if (!hasScheme(s)) return fail(Error("not a Drovelin link", ErrorKind::InvalidInput));
  // The length limit applies to the trimmed text before decoding.
  if (s.size() > kMaxLinkLength) return fail(Error("the Drovelin link is too long", ErrorKind::InvalidInput));
  std::string_view rest = s.substr(kLinkScheme.size() + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  size_t slash = rest.find('/');
  std::string_view verb = rest.substr(0, slash);
  if (!unicode::equalFold(verb, "join"))
    return fail(Error(strf("unknown Drovelin link (expected %s://join/<host>:<port>)", kLinkScheme),
                      ErrorKind::InvalidInput));
  // A link with no '/' after the verb has an empty address, which the splitter rejects.
  std::string_view addr = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  // Decoding comes after cutting at '?' and '#', so an encoded "%3A" can supply the port separator
  // without being mistaken for a delimiter.
  auto decoded = percentDecode(addr);
  if (!decoded) return fail(Error("the Drovelin link is not a valid address", ErrorKind::InvalidInput));
  auto hp = splitHostPortDefault(*decoded, kDefaultServerPort);
  // A bad port keeps the splitter's own message ("invalid port in ..."), which names the fault.
  if (!hp && hp.error().text().starts_with("invalid port")) return fail(hp.error());
  if (!hp || !validHost(hp->host))
    return fail(Error(strf("the Drovelin link has no valid server address (%q)", *decoded), ErrorKind::InvalidInput));
  // Hosts have passed validHost and hold no ':', so plain "host:port" needs no brackets.
  return JoinTarget{"", strf("%s:%d", hp->host, hp->port), ""};
}

}  // namespace drovelin
