// The HTTP client seam: one request at a time per call, never following redirects, with a time
// limit for the whole exchange and a cap on the body that is read. libcurl on Linux, WinHTTP on
// Windows; CMake compiles exactly one back end.
//
// Thread use: a client may be used from many threads at once; each send() is independent.
// Blocking: send() blocks for the exchange, at most `timeout`, and returns early when `stop`
// is requested.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace drovelin::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{15000};
  size_t maxBody = 8 * 1024 * 1024;  // bytes kept; the rest is not read
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // at most maxBody bytes
  bool truncated = false;                      // more bytes were sent than were read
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
