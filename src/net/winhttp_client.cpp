// HTTP client over WinHTTP (Windows).
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "core/strf.h"
#include "net/http_client.h"
#include "platform/sys.h"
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
    case ERROR_WINHTTP_TIMEOUT:
    case 10060:  // WSAETIMEDOUT: Wine's WinHTTP reports its own time limits as the socket's
      kind = ErrorKind::Timeout;
      what = "timed out";
      break;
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

// One request's meeting point between the thread that sends it and WinHTTP's callback. The
// request runs in WinHTTP's asynchronous mode: every step (name lookup and connect inside the
// send, the wait for the answer's head, each body read) is started and then waited for here
// until it completes, the whole-request deadline passes or the caller stops. A request given up
// on is closed at once; WinHTTP may still finish the step in progress on its own threads, so
// it holds a reference to this state until the handle's last callback (HANDLE_CLOSING). Buffers
// WinHTTP writes into or reads from live here for that reason.
struct Exchange {
  std::mutex mu;  // guards: completed, error, bytes
  std::condition_variable_any cv;
  bool completed = false;  // the step in progress has finished
  DWORD error = 0;         // its failure, 0 when none
  DWORD bytes = 0;         // what a body read delivered
  std::wstring headers;
  std::string body;
  char buf[16384];
};

// WinHTTP's status callback for a request: `context` is a heap-held reference to its Exchange.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* ref = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;  // WinHTTP's last word on this request
    return;
  }
  Exchange& x = **ref;
  {
    std::lock_guard lock(x.mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: x.bytes = length; break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x.bytes = (info && length >= sizeof(DWORD)) ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD err = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        x.error = err != 0 ? err : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      }
      default: return;
    }
    x.completed = true;
  }
  x.cv.notify_all();
}

// The certificate of a PEM file (its first one), or null.
PCCERT_CONTEXT loadPemCertificate(const std::string& path) {
  std::ifstream in(sys::pathFromText(path), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) return nullptr;
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return nullptr;
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
    return nullptr;
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                      reinterpret_cast<const BYTE*>(der.data()), size);
}

// With an extra CA, WinHTTP is told to accept an issuer it does not know (the name and the dates
// are still checked by it); the server's certificate must then be issued and signed by that CA,
// or else chain to the system's trusted roots as usual.
bool serverTrusted(HINTERNET r, PCCERT_CONTEXT ca) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(r, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) return false;
  bool trusted = CertCompareCertificateName(X509_ASN_ENCODING, &server->pCertInfo->Issuer, &ca->pCertInfo->Subject) &&
                 CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                   const_cast<CERT_CONTEXT*>(server), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                   const_cast<CERT_CONTEXT*>(ca), 0, nullptr);
  if (!trusted) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, server, nullptr, server->hCertStore, &para, 0, nullptr, &chain) && chain) {
      trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
      CertFreeCertificateChain(chain);
    }
  }
  CertFreeCertificateContext(server);
  return trusted;
}

struct CertHandle {
  PCCERT_CONTEXT c = nullptr;
  ~CertHandle() {
    if (c) CertFreeCertificateContext(c);
  }
};

class WinHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) override {
    using namespace std::chrono;
    const auto deadline =
        req.timeout.count() > 0 ? steady_clock::now() + req.timeout : steady_clock::now() + hours(24 * 3650);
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

    const DWORD async = WINHTTP_FLAG_ASYNC;
    Handle session{WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, async)};
    if (!session.h)
      session.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, async);
    if (!session.h) return fail(transportError(req, GetLastError()));
    // WinHTTP's own limits apply per step; each is set to the whole limit as a backstop, and
    // the waits below hold all steps together to it.
    int64_t longest = std::max({req.timeout.count(), req.headerTimeout.count(), req.idleTimeout.count()});
    int ms = req.timeout.count() > 0 ? static_cast<int>(std::clamp<int64_t>(req.timeout.count(), 1, INT32_MAX))
                                     : (longest > 0 ? static_cast<int>(std::min<int64_t>(longest, INT32_MAX)) : -1);
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    DWORD responseMs = static_cast<DWORD>(ms);
    WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs);
    Handle conn{WinHttpConnect(session.h, host.c_str(), uc.nPort, 0)};
    if (!conn.h) return fail(transportError(req, GetLastError()));
    std::wstring method = sys::widen(req.method);
    Handle r{WinHttpOpenRequest(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
    if (!r.h) return fail(transportError(req, GetLastError()));
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    CertHandle ca;
    if (!req.caFile.empty() && secure) {
      ca.c = loadPemCertificate(req.caFile);
      if (!ca.c)
        return fail(Error(strf("%s %s: cannot read the CA file %s", req.method, req.url, req.caFile),
                          ErrorKind::InvalidInput));
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(r.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }

    auto x = std::make_shared<Exchange>();
    for (const auto& [k, v] : req.headers) x->headers += sys::widen(k + ": " + v + "\r\n");
    if (req.hasBody) x->body = req.body;
    auto* ref = new std::shared_ptr<Exchange>(x);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(r.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete ref;
      return fail(transportError(req, GetLastError()));
    }
    if (WinHttpSetStatusCallback(r.h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD err = GetLastError();
      WinHttpCloseHandle(r.h);  // no callback was set: the reference is ours to drop
      r.h = nullptr;
      delete ref;
      return fail(transportError(req, err));
    }
    // From here WinHTTP owns `ref`; closing the request (the Handle, on every way out) ends a
    // step in progress and leads to HANDLE_CLOSING.
    return exchange(req, r.h, *x, deadline, context, ca.c);
  }

 private:
  static Error canceled(const HttpRequest& req) {
    return Error(strf("%s %s: cancelled", req.method, req.url), ErrorKind::Canceled);
  }

  // Starts one step and waits for it. `start` returns false when the step failed at once.
  template <class Start>
  static Outcome step(const HttpRequest& req, Exchange& x, std::chrono::steady_clock::time_point deadline,
                      Start&& start) {
    {
      std::lock_guard lock(x.mu);
      x.completed = false;
      x.error = 0;
      x.bytes = 0;
    }
    // The callback may run inside the call itself, so no lock is held across it.
    if (!start()) return fail(transportError(req, GetLastError()));
    std::unique_lock lock(x.mu);
    if (!x.cv.wait_until(lock, req.stop, deadline, [&] { return x.completed; })) {
      if (req.stop.stop_requested()) return fail(canceled(req));
      return fail(transportError(req, ERROR_WINHTTP_TIMEOUT));
    }
    if (x.error != 0) return fail(transportError(req, x.error));
    return ok();
  }

  static Result<HttpResponse> exchange(const HttpRequest& req, HINTERNET r, Exchange& x,
                                       std::chrono::steady_clock::time_point deadline, DWORD_PTR context,
                                       PCCERT_CONTEXT ca) {
    using std::chrono::steady_clock;
    // Until the head has arrived the header limit applies too; while the body flows, each wait
    // for data is bounded by the idle limit as well.
    const auto headDeadline =
        req.headerTimeout.count() > 0 ? std::min(deadline, steady_clock::now() + req.headerTimeout) : deadline;
    auto bodyDeadline = [&] {
      return req.idleTimeout.count() > 0 ? std::min(deadline, steady_clock::now() + req.idleTimeout) : deadline;
    };
    auto sent = step(req, x, headDeadline, [&] {
      return WinHttpSendRequest(r, x.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x.headers.c_str(),
                                x.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                req.hasBody ? x.body.data() : WINHTTP_NO_REQUEST_DATA,
                                static_cast<DWORD>(x.body.size()), static_cast<DWORD>(x.body.size()), context);
    });
    if (!sent) return fail(sent.error());
    if (auto head = step(req, x, headDeadline, [&] { return WinHttpReceiveResponse(r, nullptr); }); !head)
      return fail(head.error());
    if (ca && !serverTrusted(r, ca))
      return fail(transportError(req, ERROR_WINHTTP_SECURE_FAILURE));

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
    if (req.onHead && !req.onHead(res)) {
      res.stopped = true;
      return res;
    }
    if (req.method == "HEAD") return res;
    size_t read = 0;
    auto taken = [&x] {
      std::lock_guard lock(x.mu);
      return x.bytes;
    };
    for (;;) {
      // Ask what has arrived first and read no more than that: a read of more than is there
      // may fill its buffer on the calling thread (Wine's does, byte by byte from a slow
      // server), where neither a stop nor the deadline can reach it.
      if (auto avail = step(req, x, bodyDeadline(), [&] { return WinHttpQueryDataAvailable(r, nullptr); }); !avail)
        return fail(avail.error());
      DWORD ready = std::min<DWORD>(taken(), sizeof x.buf);
      if (ready == 0) break;
      if (auto got = step(req, x, bodyDeadline(), [&] { return WinHttpReadData(r, x.buf, ready, nullptr); }); !got)
        return fail(got.error());
      DWORD got = std::min<DWORD>(taken(), ready);
      if (got == 0) break;
      size_t room = req.maxBody - std::min(req.maxBody, read);
      bool over = got > room;
      std::string_view piece(x.buf, over ? room : got);
      read += piece.size();
      if (req.sink) {
        if (!req.sink(piece)) {
          res.stopped = true;
          return res;
        }
      } else {
        res.body.append(piece);
      }
      if (over) {
        res.truncated = true;
        break;
      }
    }
    // A connection that closes before the length the head announced is a failed exchange, not
    // a short answer.
    if (auto it = res.headers.find("content-length"); it != res.headers.end() && !res.truncated) {
      char* end = nullptr;
      unsigned long long want = std::strtoull(it->second.c_str(), &end, 10);
      if (end != it->second.c_str() && read < want)
        return fail(Error(strf("%s %s: the connection closed after %d of %d bytes", req.method, req.url,
                               static_cast<int64_t>(read), static_cast<int64_t>(want)),
                          ErrorKind::Network));
    }
    return res;
  }
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<WinHttpClient>(); }

}  // namespace drovelin::net
