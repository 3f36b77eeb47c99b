/*
 * Reads and writes the instance file as JSON with pid, url, baseUrl and token, and sends a second
 * start's requests to the launcher that file names, over loopback HTTP. runningInstance chains the
 * two: it reads the file, then pings the address with the token, so a file left behind by a
 * launcher that no longer answers yields nothing. Every request carries the token in the
 * X-Drovelin-Token header and uses a fresh client without keep-alive.
 */
#include "ui/instance.h"

#include <httplib.h>

#include "core/jsonutil.h"
#include "core/strf.h"

namespace drovelin {

// An unreadable file, unparsable JSON, or any of the four fields missing or of the wrong type
// gives nullopt.
std::optional<InstanceInfo> readInstance(const fs::path& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  InstanceInfo info;
  try {
    json j = json::parse(*data);
    if (!readInt(j, "pid", info.pid) || !readString(j, "url", info.url) || !readString(j, "baseUrl", info.baseUrl) ||
        !readString(j, "token", info.token))
      return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (info.baseUrl.empty()) return std::nullopt;
  return info;
}

Outcome writeInstance(const fs::path& path, const InstanceInfo& info) {
  ojson j;
  j["pid"] = info.pid;
  j["url"] = info.url;
  j["baseUrl"] = info.baseUrl;
  j["token"] = info.token;
  return writeFileAtomicStrict(path, j.dump(), 0600);
}

namespace {
// Reason phrases for a few statuses, used only in error text; any other status gives an empty
// phrase.
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// One limit serves connect, read and write. It is split into whole seconds and microseconds, e.g.
// 1500 ms gives 1 s and 500000 us.
std::unique_ptr<httplib::Client> loopbackClient(const std::string& baseUrl, std::chrono::milliseconds limit) {
  auto cli = std::make_unique<httplib::Client>(baseUrl);
  auto secs = static_cast<time_t>(limit.count() / 1000);
  auto usecs = static_cast<time_t>((limit.count() % 1000) * 1000);
  cli->set_connection_timeout(secs, usecs);
  cli->set_read_timeout(secs, usecs);
  cli->set_write_timeout(secs, usecs);
  cli->set_keep_alive(false);
  cli->set_tcp_nodelay(true);
  return cli;
}
}  // namespace

// A 200 from the ping shows the address belongs to a server that accepts this token, which is more
// than the file existing.
std::optional<InstanceInfo> runningInstance(const fs::path& path) {
  auto info = readInstance(path);
  if (!info) return std::nullopt;
  auto cli = loopbackClient(info->baseUrl, std::chrono::milliseconds(1500));
  if (!cli->is_valid()) return std::nullopt;
  auto res = cli->Get("/api/ping", httplib::Headers{{"X-Drovelin-Token", info->token}});
  if (!res || res->status != 200) return std::nullopt;
  return info;
}

Outcome ShowRunning(const std::string& baseUrl, const std::string& token, const std::string& link) {
  auto cli = loopbackClient(baseUrl, std::chrono::seconds(5));
  if (!cli->is_valid()) return fail(errorf("invalid launcher address %q", baseUrl));
  json body;
  body["link"] = link;
  // Invalid UTF-8 in the link is replaced while encoding instead of making dump throw.
  auto res = cli->Post("/api/show", httplib::Headers{{"X-Drovelin-Token", token}}, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  if (!res) return fail(Error(strf("POST %s/api/show: %s", baseUrl, httplib::to_string(res.error())), ErrorKind::Network));
  if (res->status == 200) return ok();
  // Only the first 4096 bytes of the answer are examined. A non-empty error field in its JSON is
  // preferred; otherwise the status and phrase are used, e.g. "answered 403 Forbidden".
  std::string text = res->body.substr(0, 4096);
  try {
    json j = json::parse(text);
    std::string err;
    if (readString(j, "error", err) && !err.empty())
      return fail(errorf("the running Drovelin launcher answered: %s", err));
  } catch (const json::exception&) {
  }
  return fail(errorf("the running Drovelin launcher answered %d %s", res->status, statusText(res->status)));
}

void quitRunning(const std::string& baseUrl, const std::string& token) {
  auto cli = loopbackClient(baseUrl, std::chrono::seconds(5));
  if (!cli->is_valid()) return;
  // The answer is read and dropped: only the launcher's end, seen by the caller, counts.
  (void)cli->Post("/api/quit", httplib::Headers{{"X-Drovelin-Token", token}}, "{}", "application/json");
}

}  // namespace drovelin
