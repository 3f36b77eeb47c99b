/*
 * Reads absolute URLs and RFC 3986 URL references into the Url struct, resolves a reference
 * against a base URL, and writes a Url back as text. parseUrl splits the text from the outside in:
 * scheme, then fragment, query, authority and path. parseUrlReference checks the raw text first,
 * then either hands it to parseUrl or splits the relative parts itself, calling parseUrl only to
 * read a "//host" authority. resolveUrl combines a base and a reference and runs removeDotSegments
 * on each path it takes from the reference. escapeComponent and redactUserinfo work on plain text
 * and share no state with the rest.
 */
#include "core/url.h"

#include <cctype>

namespace drovelin {

std::optional<Url> parseUrl(std::string_view s) {
  Url u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    // The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
    // Each one is stored lower-cased, so "HTTP:" gives the scheme "http".
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = s.substr(colon + 1);
  // The fragment is cut off before the query, so a '?' after '#' stays in the fragment: "a:b#c?d"
  // gives fragment "c?d" and no query. The has-flags tell an empty "?" or "#" apart from an absent
  // one.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    u.path = rest;
    return u;  // no authority (e.g. "mailto:x")
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  // substr with npos keeps the whole remainder, so "//host" alone gives the authority "host" and
  // an empty path.
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The split is at the last '@', so an '@' inside a password stays in the userinfo.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  // A bracketed IPv6 literal keeps its colons. Only a ':' directly after ']' may start a port; any
  // other text after the bracket refuses the URL.
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.port = after.substr(1);
    }
  } else {
    // Without brackets the last ':' starts the port, so "h:8080" gives host "h" and port "8080".
    // "h:" gives an empty port, which passes the digit check below.
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      u.host = hostport.substr(0, c);
      u.port = hostport.substr(c + 1);
    } else {
      u.host = hostport;
    }
  }
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  for (char c : u.host)
    if (c == ' ' || c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  return u;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Each turn either moves one leading segment of `in` to `out` or drops it, and a ".." also
  // removes the last segment already in `out`. Example: "/a/b/../c/./d" gives "/a", then "/a/b",
  // then "/a" with "/c/./d" left, then "/a/c", and finally "/a/c/d".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at index 1 so that the segment's own leading '/' is not taken as its
      // end; that '/' is copied along with the segment.
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::optional<UrlRef> parseUrlReference(std::string_view text) {
  // A control byte, or a '%' not followed by two hex digits, refuses the whole reference before
  // any splitting.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  size_t colon = text.find(':');
  size_t firstDelim = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (firstDelim == std::string_view::npos || colon < firstDelim)) {
    // A colon before any '/', '?' or '#' names a scheme; a relative path may not begin like that.
    auto u = parseUrl(text);
    if (!u) return std::nullopt;
    // hasAuthority records whether the text after the scheme starts with "//", which is when
    // parseUrl read an authority.
    return UrlRef{std::move(*u), false, text.substr(colon + 1).starts_with("//")};
  }
  UrlRef ref;
  ref.relative = true;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    ref.url.fragment = rest.substr(hash + 1);
    ref.url.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    ref.url.query = rest.substr(q + 1);
    ref.url.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    // Borrow the absolute reader for the authority part.
    auto u = parseUrl(std::string("x:") + std::string(rest));
    if (!u) return std::nullopt;
    ref.url.userinfo = u->userinfo;
    ref.url.hasUserinfo = u->hasUserinfo;
    ref.url.host = u->host;
    ref.url.port = u->port;
    ref.url.path = u->path;
    ref.hasAuthority = true;
    return ref;
  }
  ref.url.path = rest;
  return ref;
}

Url resolveUrl(const Url& base, const UrlRef& ref) {
  if (!ref.relative) {
    Url t = ref.url;
    t.path = removeDotSegments(t.path);
    return t;
  }
  // A relative reference takes the base's scheme. It also takes the base's authority unless it
  // names one of its own (RFC 3986 section 5.2.2).
  Url t;
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.userinfo = ref.url.userinfo;
    t.hasUserinfo = ref.url.hasUserinfo;
    t.host = ref.url.host;
    t.port = ref.url.port;
    t.path = removeDotSegments(ref.url.path);
    t.query = ref.url.query;
    t.hasQuery = ref.url.hasQuery;
  } else {
    t.userinfo = base.userinfo;
    t.hasUserinfo = base.hasUserinfo;
    t.host = base.host;
    t.port = base.port;
    if (ref.url.path.empty()) {
      t.path = base.path;
      t.query = ref.url.hasQuery ? ref.url.query : base.query;
      t.hasQuery = ref.url.hasQuery || base.hasQuery;
    } else {
      if (ref.url.path.starts_with("/")) {
        t.path = removeDotSegments(ref.url.path);
      } else {
        // Merge (section 5.2.3): the base path up to its last '/', then the reference.
        std::string merged;
        if (!base.host.empty() && base.path.empty()) {
          merged = "/" + ref.url.path;
        } else {
          // Otherwise everything after the base path's last '/' is replaced: "c" against "/a/b"
          // gives "/a/c". A base path without any '/' adds nothing.
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.url.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.query = ref.url.query;
      t.hasQuery = ref.url.hasQuery;
    }
  }
  // The fragment always comes from the reference, never from the base.
  t.fragment = ref.url.fragment;
  t.hasFragment = ref.url.hasFragment;
  return t;
}

std::string formatUrl(const Url& u) {
  std::string out = u.scheme + ":";
  // "//" and the authority are written only when there is a host, userinfo or port. With none of
  // them the URL prints as scheme:path.
  if (!u.host.empty() || u.hasUserinfo || !u.port.empty()) {
    out += "//";
    if (u.hasUserinfo) out += u.userinfo + "@";
    // A host containing ':' is taken to be an IPv6 literal and is put back in the brackets that
    // parseUrl removed.
    out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) out += ":" + u.port;
  }
  out += u.path;
  if (u.hasQuery) out += "?" + u.query;
  if (u.hasFragment) out += "#" + u.fragment;
  return out;
}

std::string escapeComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Only unreserved bytes pass through. Every other byte, including each byte of a multi-byte
    // UTF-8 sequence, becomes %XX with upper-case hex; a space gives "%20".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redactUserinfo(std::string_view text) {
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  size_t start = scheme + 3;
  // The authority runs from just after "://" to the first '/', '?' or '#', so an '@' in the path
  // or query is left alone.
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***@";
  out += text.substr(start + at + 1);
  return out;
}

}  // namespace drovelin
