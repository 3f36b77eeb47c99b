// A small reader of absolute URLs (scheme://[user@]host[:port]/path?query#fragment) and the
// escaping used when building request paths and queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovelin {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // empty when absent
  bool hasUserinfo = false;
  std::string host;      // without brackets for IPv6 literals
  std::string port;      // empty when absent
  std::string path;
  std::string query;     // without '?'
  bool hasQuery = false;
  std::string fragment;  // without '#'
  bool hasFragment = false;
};

// Parses an absolute URL; nullopt when it has no scheme or is malformed.
std::optional<Url> parseUrl(std::string_view text);
// Reads a URL reference (RFC 3986 section 4.1): an absolute URL or a relative one such as
// "file.bin", "../x?y" or "//host/p". Refused: control characters, a bad percent escape, and a
// colon in the first segment of a relative path (it would read as a scheme).
// `relative` tells which kind was read; for a relative reference only the path, query, fragment
// and (for "//host" references) the authority fields are set.
struct UrlRef {
  Url url;
  bool relative = false;
  bool hasAuthority = false;
};
std::optional<UrlRef> parseUrlReference(std::string_view text);
// Resolves `ref` against the absolute `base` (RFC 3986 section 5.2, dot segments removed).
Url resolveUrl(const Url& base, const UrlRef& ref);
// The URL as text: scheme://[userinfo@]host[:port]path[?query][#fragment].
std::string formatUrl(const Url& u);
// Percent-escapes everything but unreserved characters (for a query value or a path segment).
std::string escapeComponent(std::string_view s);
// The URL with any user name and password replaced by "***", for messages and logs.
std::string redactUserinfo(std::string_view text);

}  // namespace drovelin
