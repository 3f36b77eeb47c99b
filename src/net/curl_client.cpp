// HTTP client over libcurl (Linux).
#include <curl/curl.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/strf.h"
#include "net/http_client.h"

namespace drovelin::net {

namespace {

// Per-call state that send() keeps on its stack and passes to the body, header and progress
// callbacks as their user pointer. It lives only while curl_easy_perform runs.
struct Transfer {
  HttpResponse res;
  const HttpRequest* req;
  size_t read = 0;  // body bytes taken so far
  bool headDone = false;
  bool headTimedOut = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Hands a piece to the sink or the body; false when reading should stop.
bool take(Transfer* t, const char* data, size_t len) {
  std::string_view piece(data, len);
  if (t->req->sink) {
    if (!t->req->sink(piece)) {
      t->res.stopped = true;
      return false;
    }
  } else {
    t->res.body.append(piece);
  }
  t->read += len;
  return true;
}

// The room is computed so it can never go below zero once `read` reaches maxBody. For example,
// with maxBody 100, read 90 and a 30-byte piece, room is 10: ten bytes are taken and the piece is
// cut short. Returning less than the piece length makes libcurl end with CURLE_WRITE_ERROR, which
// send() turns back into success.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->req->maxBody - std::min(t->req->maxBody, t->read);
  if (len > room) {
    take(t, data, room);
    t->res.truncated = true;
    return 0;  // stop reading: the caller does not want more
  }
  return take(t, data, len) ? len : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new head, so headers from an interim 1xx response are dropped.
  if (line.starts_with("HTTP/")) {
    t->res.headers.clear();  // a new response (after 100 Continue)
    size_t sp = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404.
    t->res.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // The blank line ends a head, but only a final one (status 200 or above), so onHead never sees a
  // 1xx head. Returning 0 from here aborts the transfer with a write error, which send() treats as
  // a deliberate stop.
  if ((line == "\r\n" || line == "\n") && t->res.status >= 200) {
    t->headDone = true;
    if (t->req->onHead && !t->req->onHead(t->res)) {
      t->res.stopped = true;
      return 0;
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // Header names are lower-cased, and a repeated header keeps only its last value.
    t->res.headers[name] = std::string(value);
  }
  return size * n;
}

// libcurl calls this repeatedly during the transfer; a nonzero return aborts with
// CURLE_ABORTED_BY_CALLBACK. `headTimedOut` lets send() tell the header timeout apart from a stop
// request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) return 1;
  if (!t->headDone && t->req->headerTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - t->started > t->req->headerTimeout) {
    t->headTimedOut = true;
    return 1;
  }
  return 0;
}

// Adds the request's CA file to the trust store that libcurl's OpenSSL context already holds.
CURLcode onSslContext(CURL*, void* ctx, void* user) {
  const auto* req = static_cast<const HttpRequest*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
  return X509_STORE_load_locations(store, req->caFile.c_str(), nullptr) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() {
    static std::once_flag once;
    // curl_global_init must run once per process before any handle is used, whichever thread
    // builds the first client.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    CURL* c = curl_easy_init();
    if (!c) return fail(Error("http: cannot create a transfer", ErrorKind::Network));
    // `t` must outlive curl_easy_perform, because every callback writes through its address.
    Transfer t{{}, &req};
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
    // Without signals, libcurl's timeouts do not rely on SIGALRM, so several threads can send at
    // once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));  // 0: none
    if (req.idleTimeout.count() > 0) {
      // Less than one byte a second for the whole limit (whole seconds, rounded up) ends it.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // For example, an idleTimeout of 1500 ms becomes 2 seconds.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((req.idleTimeout.count() + 999) / 1000));
    }
    // A streamed body is taken in pieces of up to 64 KiB (libcurl's default is 16 KiB).
    if (req.sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    if (!req.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &req);
    }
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
    // The status is read before curl_easy_cleanup frees the handle.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // Truncation by maxBody, or a refusal from onHead or the sink, surfaces from libcurl as a
    // write error. It is reported as a normal response with `truncated` or `stopped` set.
    if (rc == CURLE_WRITE_ERROR && (t.res.truncated || t.res.stopped)) rc = CURLE_OK;  // stopped on purpose
    // An abort caused by the header timeout is reported as Timeout rather than Canceled.
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.headTimedOut) rc = CURLE_OPERATION_TIMEDOUT;
    if (rc != CURLE_OK) {
      ErrorKind kind = ErrorKind::Network;
      if (rc == CURLE_COULDNT_CONNECT) kind = ErrorKind::ConnectionRefused;
      else if (rc == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::Timeout;
      else if (rc == CURLE_ABORTED_BY_CALLBACK) kind = ErrorKind::Canceled;
      return fail(Error(strf("%s %s: %s", req.method, req.url, curl_easy_strerror(rc)), kind, rc));
    }
    // libcurl's final response code replaces the value parsed in onHeader.
    t.res.status = static_cast<int>(status);
    return std::move(t.res);
  }
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<CurlClient>(); }

}  // namespace drovelin::net
