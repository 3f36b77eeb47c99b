// HTTP client over libcurl (Linux).
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/strf.h"
#include "net/http_client.h"

namespace drovelin::net {

namespace {

struct Transfer {
  HttpResponse res;
  size_t maxBody;
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->maxBody - std::min(t->maxBody, t->res.body.size());
  if (len > room) {
    t->res.body.append(data, room);
    t->res.truncated = true;
    return 0;  // stop reading: the caller does not want more
  }
  t->res.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->res.headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->res.headers[name] = std::string(value);
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    CURL* c = curl_easy_init();
    if (!c) return fail(Error("http: cannot create a transfer", ErrorKind::Network));
    Transfer t{{}, req.maxBody, req.stop};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (req.hasBody) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc == CURLE_WRITE_ERROR && t.res.truncated) rc = CURLE_OK;  // we stopped reading on purpose
    if (rc != CURLE_OK) {
      ErrorKind kind = ErrorKind::Network;
      if (rc == CURLE_COULDNT_CONNECT) kind = ErrorKind::ConnectionRefused;
      else if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
      else if (rc == CURLE_ABORTED_BY_CALLBACK) kind = ErrorKind::Canceled;
      return fail(Error(strf("%s %s: %s", req.method, req.url, curl_easy_strerror(rc)), kind, rc));
    }
    t.res.status = static_cast<int>(status);
    return std::move(t.res);
  }
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<CurlClient>(); }

}  // namespace drovelin::net
