// The HTTP client seam: one request at a time per call, never following redirects, with time
// limits (the whole exchange, the wait for the answer's head, the longest stretch without data)
// and a cap on the body that is read. The body is either kept in the response or streamed into a
// sink as it arrives. libcurl on Linux, WinHTTP on Windows; CMake compiles exactly one back end.
//
// Thread use: a client may be used from many threads at once; each send() is independent.
// Blocking: send() blocks for the exchange, within its time limits, and returns early when `stop`
// is requested. `onHead` and `sink` run on the calling thread, inside send(), never after it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace drovelin::net {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{15000};        // the whole exchange; zero: no such limit
  std::chrono::milliseconds headerTimeout{0};     // until the answer's head has arrived; zero: none
  std::chrono::milliseconds idleTimeout{0};       // longest stretch without data; zero: none
  size_t maxBody = 8 * 1024 * 1024;  // bytes read; the rest is not read
  std::stop_token stop;
  // Called once with the status and headers before any of the body; false ends the exchange
  // there (the response comes back with `stopped` set and no body read).
  std::function<bool(const HttpResponse&)> onHead;
  // When set, the body goes here piece by piece instead of into `body`; false ends the exchange
  // (the response comes back with `stopped` set). A piece is valid only during the call.
  std::function<bool(std::string_view)> sink;
  // A PEM file of one more certificate authority to trust besides the system's (test peers with
  // a CA of their own); empty: the system's trust only.
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // at most maxBody bytes
  bool truncated = false;                      // more bytes were sent than were read
  bool stopped = false;                        // onHead or the sink ended the exchange
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures come back as errors of kind ConnectionRefused, Timeout, Canceled or
  // Network; any HTTP answer, whatever its status, is a response.
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;
};

std::shared_ptr<HttpClient> makeHttpClient();

// The standard reason phrase of an HTTP status ("Not Found"); "HTTP <status>" ("HTTP 422") for a
// status without one, so that a message built from it is never empty.
std::string reasonPhrase(int status);

}  // namespace drovelin::net
