// The UI server: the page's static files and its JSON API over HTTP on 127.0.0.1.
//
// Access rules, checked on every request: the listener is bound to 127.0.0.1 only and owns its
// port alone; the Host header must name this server (127.0.0.1:<port> or localhost:<port>);
// every JSON route needs the per-run token in X-Drovelin-Token (compared in constant time).
//
// Thread use: Serve blocks its caller until Shutdown; each request runs on a worker thread of
// the server; Shutdown, Activity and the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/sync.h"
#include "core/timefmt.h"
#include "launcher/app.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace drovelin {

class UIServer {
 public:
  // Listens on 127.0.0.1:<port> (0: a port the system picks) with a fresh random token.
  static Result<std::unique_ptr<UIServer>> NewUIServer(App& app, int port);
  // Takes over the previous launcher's address and token, retrying the port every 100 ms for
  // up to 5 seconds while the previous version still holds it.
  static Result<std::unique_ptr<UIServer>> ResumeUIServer(App& app, int port, const std::string& token);
  ~UIServer();

  // Serves until Shutdown; an orderly shutdown is no error.
  Outcome Serve();
  // Stops accepting and gives running requests at most 2 seconds to finish; then their network
  // waits are cancelled (they end with an error) and Serve returns once they have. Idle
  // keep-alive connections end within 2 seconds too. Blocks for at most those 2 seconds; the
  // caller joins the serving thread afterwards. Idempotent.
  void Shutdown();

  struct ActivityInfo {
    SysTime lastSeen;  // zero time when nothing authorised arrived yet
    bool hidden = false;
  };
  ActivityInfo Activity() const;
  SysTime LastSeen() const { return Activity().lastSeen; }

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  std::string BaseURL() const;
  std::string URL() const;

 private:
  struct Impl;
  UIServer(App& app, std::string token);
  void installRoutes();
  void handleSteamDone(const httplib::Request& req, httplib::Response& res);

  App& app_;
  const std::string token_;
  int port_ = 0;
  std::atomic<int64_t> lastSeen_{0};  // nanoseconds since 1970, 0 = never
  std::atomic<bool> hidden_{false};
  std::atomic<bool> quitStarted_{false};
  std::atomic<bool> serving_{false};   // Serve was called
  std::atomic<bool> stopping_{false};  // Shutdown was called
  Signal served_;                      // Serve has returned: every request has finished
  std::stop_source requests_;          // cancels the network waits of running requests
  std::unique_ptr<Impl> impl_;
  std::jthread quitThread_;  // delayed Quit after answering /api/quit; declared last: joined first
};

}  // namespace drovelin
