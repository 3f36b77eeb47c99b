/*
 * Turns a join session's records into JSON for the page, and parses and formats server addresses.
 * The two address helpers form a pair: splitHostPortDefault reads what a user or a link gives and
 * falls back to a default port when none splits off, while joinHostPort rebuilds the text with
 * brackets around any host containing a colon.
 */
#include "launcher/join.h"

#include <charconv>

#include "core/strf.h"
#include "core/timefmt.h"

namespace drovelin {

ojson JoinInfo::toJson() const {
  ojson j;
  j["name"] = name;
  j["address"] = address;
  // The id key is left out entirely when empty, rather than being sent as an empty string.
  if (!id.empty()) j["id"] = id;
  return j;
}

ojson Progress::toJson() const {
  ojson j;
  j["file"] = file;
  j["fileIndex"] = fileIndex;
  j["fileCount"] = fileCount;
  j["bytes"] = bytes;
  j["total"] = total;
  return j;
}

ojson PasswordRequest::toJson() const {
  ojson j;
  j["id"] = id;
  j["server"] = server.toJson();
  if (wrong) j["wrong"] = true;
  return j;
}

ojson ConsentMod::toJson() const {
  ojson j;
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  j["contents"] = contents.toJson();
  j["allowed"] = allowed;
  return j;
}

ojson ConsentRequest::toJson() const {
  ojson j;
  j["id"] = id;
  j["server"] = server.toJson();
  j["owner"] = owner;
  j["registered"] = registered;
  j["listed"] = listed;
  // Set to an empty array first, so a request with no mods still sends [] instead of leaving the
  // key out.
  j["mods"] = ojson::array();
  for (const auto& m : mods) j["mods"].push_back(m.toJson());
  j["total"] = total;
  j["expires"] = rfc3339(expires);
  return j;
}

namespace {

// Go's net.SplitHostPort: "host:port" or "[host]:port"; nullopt when it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& a) {
  // Bracketed form: the ']' must be followed directly by ':'. So "[::1]:80" gives ("::1", "80"),
  // while "[::1]" alone does not split and goes down the caller's default-port path.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    std::string host = a.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
    return std::make_pair(host, a.substr(close + 2));
  }
  // Unbracketed form splits at the last colon. A host that still holds a colon, as in "::1", does
  // not split. "host:" splits with an empty port, which the caller rejects.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = a.substr(0, colon);
  if (host.find(':') != std::string::npos || host.find_first_of("[]") != std::string::npos) return std::nullopt;
  return std::make_pair(host, a.substr(colon + 1));
}

}  // namespace

Result<HostPort> splitHostPortDefault(const std::string& address, int defaultPort) {
  auto split = splitHostPort(address);
  if (!split) {
    // Nothing split off, so the whole text is the host. Brackets are stripped from both ends, so
    // "[::1]" gives "::1" with the default port; "[]" ends up empty and fails.
    std::string host = address;
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    if (host.empty()) return fail(Error(strf("invalid address %q", address), ErrorKind::InvalidInput));
    return HostPort{host, defaultPort};
  }
  const std::string& digits = split->second;
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars would accept a leading '-', so the digits-only check keeps "-1" out. Together with
  // the range check, "0", "65536" and "80x" all fail.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return fail(Error(strf("invalid port in %q", address), ErrorKind::InvalidInput));
  if (split->first.empty()) return fail(Error(strf("invalid address %q", address), ErrorKind::InvalidInput));
  return HostPort{split->first, port};
}

std::string joinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return strf("[%s]:%d", host, port);
  return strf("%s:%d", host, port);
}

std::string prettyMap(const std::string& path) {
  std::string rest = path;
  // Keeps the first folder after an optional "/levels/". If that is empty, as for "/x" whose first
  // '/' is at 0, the original path comes back unchanged.
  if (rest.starts_with("/levels/")) rest = rest.substr(8);
  rest = rest.substr(0, rest.find('/'));
  return rest.empty() ? path : rest;
}

}  // namespace drovelin
