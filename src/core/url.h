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
// Percent-escapes everything but unreserved characters (for a query value or a path segment).
std::string escapeComponent(std::string_view s);
// The URL with any user name and password replaced by "***", for messages and logs.
std::string redactUserinfo(std::string_view text);

}  // namespace drovelin
