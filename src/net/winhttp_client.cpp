// HTTP client over WinHTTP (Windows).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/strf.h"
#include "net/http_client.h"
#include "platform/win32/wide.h"

namespace drovelin::net {

namespace {

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

Error transportError(const HttpRequest& req, DWORD err) {
  ErrorKind kind = ErrorKind::Network;
  const char* what = "transport failure";
  switch (err) {
    case ERROR_WINHTTP_CANNOT_CONNECT: kind = ErrorKind::ConnectionRefused; what = "connection refused"; break;
    case ERROR_WINHTTP_TIMEOUT: kind = ErrorKind::Timeout; what = "timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: what = "host name not resolved"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: what = "connection reset"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: what = "TLS failure"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: kind = ErrorKind::Canceled; what = "cancelled"; break;
    default: break;
  }
  return Error(strf("%s %s: %s (WinHTTP error %d)", req.method, req.url, what, static_cast<int64_t>(err)), kind,
               static_cast<long>(err));
}

std::wstring queryHeader(HINTERNET req, DWORD what, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, what, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(req, what, name, buf.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  buf.resize(size / sizeof(wchar_t));
  return buf;
}

// Ends a request from another thread: when the whole-request time is up or the caller asks to
// stop, it closes the request handle, which makes the blocking WinHTTP call in progress (name
// lookup, connect, send, the wait for the answer, a body read) return at once with
// ERROR_WINHTTP_OPERATION_CANCELLED. WinHTTP's own per-phase limits would otherwise let a slow
// server take up to five times the limit.
class RequestGuard {
 public:
  enum class Fired { No, Timeout, Canceled };

  RequestGuard(HINTERNET request, std::chrono::steady_clock::time_point deadline, std::stop_token stop)
      : request_(request) {
    thread_ = std::jthread([this, deadline, stop](std::stop_token finished) {
      std::unique_lock lock(mu_);
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      const bool stopped = cv_.wait_until(lock, finished, deadline, [&] { return stop.stop_requested(); });
      if (done_) return;  // the request ended first
      fired_ = stopped ? Fired::Canceled : Fired::Timeout;
      lock.unlock();
      WinHttpCloseHandle(request_);
    });
  }
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Stops the guard; afterwards the request handle belongs to the caller again, or is already
  // closed when the guard fired. Returns whether it fired.
  Fired finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }
  Fired fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  ~RequestGuard() { finish(); }

 private:
  HINTERNET request_;
  std::mutex mu_;  // guards: fired_, done_
  std::condition_variable_any cv_;
  Fired fired_ = Fired::No;
  bool done_ = false;
  std::jthread thread_;  // declared last: stopped and joined before the rest goes
};

class WinHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) override {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + req.timeout;
    if (req.stop.stop_requested()) return fail(canceled(req));
    std::wstring wurl = sys::widen(req.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc))
      return fail(Error(strf("%s %s: not a valid address", req.method, req.url), ErrorKind::InvalidInput));
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool secure = uc.nScheme == INTERNET_SCHEME_HTTPS;

    Handle session{WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) session.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) return fail(transportError(req, GetLastError()));
    // Each phase's own limit is the whole limit; the guard below holds all phases together to it.
    int ms = static_cast<int>(std::clamp<int64_t>(req.timeout.count(), 1, INT32_MAX));
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    Handle conn{WinHttpConnect(session.h, host.c_str(), uc.nPort, 0)};
    if (!conn.h) return fail(transportError(req, GetLastError()));
    std::wstring method = sys::widen(req.method);
    Handle r{WinHttpOpenRequest(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
    if (!r.h) return fail(transportError(req, GetLastError()));
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    std::wstring headers;
    for (const auto& [k, v] : req.headers) headers += sys::widen(k + ": " + v + "\r\n");

    RequestGuard guard(r.h, deadline, req.stop);
    auto result = exchange(req, r.h, guard, headers);
    if (guard.finish() != RequestGuard::Fired::No) r.h = nullptr;  // the guard closed it
    return result;
  }

 private:
  static Error canceled(const HttpRequest& req) {
    return Error(strf("%s %s: cancelled", req.method, req.url), ErrorKind::Canceled);
  }

  // The error of a failed call: the guard's reason when it ended the request.
  static Error failure(const HttpRequest& req, RequestGuard& guard, DWORD err) {
    switch (guard.fired()) {
      case RequestGuard::Fired::Timeout: return transportError(req, ERROR_WINHTTP_TIMEOUT);
      case RequestGuard::Fired::Canceled: return canceled(req);
      case RequestGuard::Fired::No: break;
    }
    return transportError(req, err);
  }

  // Send, the answer's head and the body. The guard may close `r` at any moment; a call made
  // on it afterwards fails, and the guard's reason is reported.
  static Result<HttpResponse> exchange(const HttpRequest& req, HINTERNET r, RequestGuard& guard,
                                       const std::wstring& headers) {
    if (guard.fired() != RequestGuard::Fired::No) return fail(failure(req, guard, ERROR_WINHTTP_OPERATION_CANCELLED));
    if (!WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            req.hasBody ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            static_cast<DWORD>(req.hasBody ? req.body.size() : 0),
                            static_cast<DWORD>(req.hasBody ? req.body.size() : 0), 0))
      return fail(failure(req, guard, GetLastError()));
    if (guard.fired() != RequestGuard::Fired::No || !WinHttpReceiveResponse(r, nullptr))
      return fail(failure(req, guard, GetLastError()));

    HttpResponse res;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    res.status = static_cast<int>(status);
    std::string raw = sys::narrow(queryHeader(r, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    size_t pos = raw.find("\r\n");  // skip the status line
    while (pos != std::string::npos && pos + 2 < raw.size()) {
      size_t end = raw.find("\r\n", pos + 2);
      std::string line = raw.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        res.headers[name] = value;
      }
      pos = end;
    }
    if (req.method == "HEAD") return res;
    char buf[16384];
    for (;;) {
      DWORD got = 0;
      if (guard.fired() != RequestGuard::Fired::No || !WinHttpReadData(r, buf, sizeof buf, &got))
        return fail(failure(req, guard, GetLastError()));
      if (got == 0) break;
      size_t room = req.maxBody - std::min(req.maxBody, res.body.size());
      if (got > room) {
        res.body.append(buf, room);
        res.truncated = true;
        break;
      }
      res.body.append(buf, got);
    }
    return res;
  }
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<WinHttpClient>(); }

}  // namespace drovelin::net
