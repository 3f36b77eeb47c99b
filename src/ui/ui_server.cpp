#include "ui/ui_server.h"

#include <httplib.h>

#include <map>

#include "build_config.h"
#include "core/build_info.h"
#include "launcher/selfupdate.h"
#include "core/digest.h"
#include "core/embedded.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "platform/platform.h"

namespace drovelin {

namespace {

// Body limit for JSON routes; the server's own payload limit is eight times this.
constexpr size_t kMaxJsonBody = 1'048'576;
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Matches the text after the last dot, so app.min.js is served as JavaScript. No dot, or an
// unknown ending, gives application/octet-stream.
std::string contentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
  };
  size_t dot = path.find_last_of('.');
  if (dot != std::string_view::npos) {
    if (auto it = types.find(path.substr(dot)); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Images may also come over https from subdomains of the build's static domain; scripts and
// connections stay on this origin.
std::string contentSecurityPolicy() {
  return strf("default-src 'self'; img-src 'self' data: blob: https://*.%s; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self'; frame-ancestors 'none'",
              build::kSteamStaticDomain);
}

// What a JSON route's operation gives back: a result to encode, nothing ({"ok":true}), or an
// error (400 with its text).
using RouteResult = Result<std::optional<ojson>>;

// dispatch enforces only PostOnly. For Any and GetOrPost every method reaches op, and ops that
// branch on POST treat any other method as a read.
enum class Methods { Any, PostOnly, GetOrPost };

struct Route {
  Methods methods;
  // Whether admit records the request as the page being used, which Activity then reports.
  bool countsAsActivity;
  // `stop` is requested when the server shuts down and the request has had its time to finish.
  std::function<RouteResult(const httplib::Request&, std::stop_token stop)> op;
};

void answerJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

// The request body as a JSON object (null counts as an empty object); only the first 1 MiB is
// read and only its first JSON value is used.
Result<json> decodeBody(const httplib::Request& req) {
  std::string_view body = req.body;
  if (body.size() > kMaxJsonBody) body = body.substr(0, kMaxJsonBody);
  auto j = parseFirstValue(body);
  // A top-level array, string, number or boolean is refused with the same error as unparsable
  // text.
  if (!j || !(j->is_object() || j->is_null())) return fail(Error("invalid request body", ErrorKind::InvalidInput));
  return j->is_null() ? json::object() : *j;
}

// null gives nullopt and leaves bad alone; a non-array or any non-string element sets bad and
// gives nullopt; [] gives an empty list.
std::optional<std::vector<std::string>> stringList(const json& v, bool& bad) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) {
    bad = true;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) {
      bad = true;
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Escapes the five characters that matter in HTML text and quoted attributes; every other byte,
// non-ASCII included, is copied unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page the browser comes back to after Steam's sign-in.
std::string steamDonePage(bool ok, const std::string& title, const std::string& message) {
  // Title and message are escaped before insertion; ok false adds the bad class, which switches
  // the card to its error style.
  return strf(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Drovelin sign-in</title>
<style>
html, body { margin: 0; height: 100%%; }
body { display: flex; align-items: center; justify-content: center; background: #0C0D0E; color: #F4F3EF;
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
.card { max-width: 420px; margin: 24px; padding: 32px 30px; background: #1A1C1F; border-top: 3px solid #FF6600;
  text-align: center; }
h1 { font-size: 22px; letter-spacing: 0.03em; text-transform: uppercase; margin: 16px 0 8px; }
.note { color: #82868D; }
.bad { border-top-color: #FF3B4E; }
.bad h1 { color: #FF3B4E; }
</style>
</head>
<body>
<div class="card%s">
<img src="/logo.svg" width="56" height="56" alt="">
<h1>%s</h1>
<p>%s</p>
<p class="note">You can close this tab.</p>
</div>
</body>
</html>
)",
              ok ? "" : " bad", htmlEscape(title), htmlEscape(message));
}

}  // namespace

// Keeps httplib out of the header; installRoutes fills routes in the constructor, before any
// request can arrive.
struct UIServer::Impl {
  httplib::Server srv;
  std::map<std::string, Route, std::less<>> routes;
};

// Up to 16 pool threads handle requests. Idle keep-alive connections close after 2 s, and httplib
// refuses payloads over 8 MiB.
UIServer::UIServer(App& app, std::string token) : app_(app), token_(std::move(token)), impl_(std::make_unique<Impl>()) {
  impl_->srv.set_socket_options([](auto sock) { os::setExclusiveBind(static_cast<intptr_t>(sock)); });
  impl_->srv.set_read_timeout(10, 0);
  impl_->srv.set_keep_alive_timeout(2);
  impl_->srv.set_tcp_nodelay(true);  // answers go out whole at once, not after a delayed ACK
  impl_->srv.set_payload_max_length(8 * kMaxJsonBody);
  impl_->srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
  installRoutes();
}

// Shutdown ends the serving first; the stop request then cuts short a pending quit delay, so
// App::Quit is not called during destruction.
UIServer::~UIServer() {
  Shutdown();
  quitThread_.request_stop();
}

// Port 0 picks a free port, and other values must lie from 1024 to 65535. The token is 24 random
// bytes as 48 lowercase hex characters, the form ResumeUIServer accepts.
Result<std::unique_ptr<UIServer>> UIServer::NewUIServer(App& app, int port) {
  if (port != 0 && (port < 1024 || port > 65535))
    return fail(errorf("UI port %d: use a port between 1024 and 65535, or 0 for a random one", port));
  std::string raw = randomBytes(24);
  std::string token = hexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  std::unique_ptr<UIServer> s(new UIServer(app, token));
  if (port == 0) {
    int got = s->impl_->srv.bind_to_any_port("127.0.0.1");
    if (got <= 0) return fail(Error("listen on 127.0.0.1: no free port", ErrorKind::Network));
    s->port_ = got;
  } else {
    if (!s->impl_->srv.bind_to_port("127.0.0.1", port))
      return fail(errorf("listen on 127.0.0.1:%d: the port is in use or not available", port));
    s->port_ = port;
  }
  return s;
}

// The handed-over token must be 48 hex characters in either case, and any port from 1 to 65535 is
// accepted. The bind is retried every 100 ms for up to 5 s while the port is still held; the sleep
// cannot be interrupted.
Result<std::unique_ptr<UIServer>> UIServer::ResumeUIServer(App& app, int port, const std::string& token) {
  bool hex = token.size() == 48 && token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex || port < 1 || port > 65535) return fail(Error("invalid UI handover", ErrorKind::InvalidInput));
  std::unique_ptr<UIServer> s(new UIServer(app, token));
  const Clock& clock = app.clock();
  SteadyTime deadline = clock.steadyNow() + std::chrono::seconds(5);
  for (;;) {
    if (s->impl_->srv.bind_to_port("127.0.0.1", port)) {
      s->port_ = port;
      return s;
    }
    if (clock.steadyNow() >= deadline)
      return fail(errorf("listen on 127.0.0.1:%d: the port is in use or not available", port));
    clock.sleepFor(std::chrono::milliseconds(100), std::stop_token());
  }
}

// serving_ is set before stopping_ is read, so a Shutdown that starts first is either seen here or
// sees serving_ and waits on served_. served_ is closed on every path, which ends those waits.
Outcome UIServer::Serve() {
  serving_.store(true);
  if (stopping_.load()) {
    served_.close();
    return ok();
  }
  // Returns after the listener is closed and every worker (so every request) has finished.
  bool stopped = !impl_->srv.listen_after_bind();
  served_.close();
  // A false return is an error only when the server is still valid and no Shutdown asked for the
  // stop.
  if (stopped && impl_->srv.is_valid() && !stopping_.load())
    return fail(Error("the UI server stopped accepting connections", ErrorKind::Network));
  return ok();
}

// Runs once; later calls return at once.
void UIServer::Shutdown() {
  if (stopping_.exchange(true)) return;
  impl_->srv.stop();
  // A Serve that has not reached its accept loop yet does not see that stop; it is stopped
  // again as soon as it runs.
  while (serving_.load() && !served_.closed() && !impl_->srv.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->srv.stop();
  // Running requests may finish on their own for up to 2 seconds; whatever still waits on the
  // network after that (a master that does not answer) is cancelled and ends at once.
  if (serving_.load() && !served_.waitFor(kShutdownGrace)) requests_.request_stop();
}

// A stored zero means no counted request yet and leaves lastSeen at its default. The acquire loads
// pair with admit's release stores.
UIServer::ActivityInfo UIServer::Activity() const {
  ActivityInfo a;
  int64_t ns = lastSeen_.load(std::memory_order_acquire);
  if (ns != 0) a.lastSeen = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
  a.hidden = hidden_.load(std::memory_order_acquire);
  return a;
}

std::string UIServer::BaseURL() const { return strf("http://127.0.0.1:%d", port_); }
// The token sits in the fragment, which browsers do not send to the server, so it never appears in
// request lines.
std::string UIServer::URL() const { return BaseURL() + "/#t=" + token_; }

// Reached from dispatch before any token check. The sign-in call gets the request cancellation
// token, so Shutdown can end a slow one.
void UIServer::handleSteamDone(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    res.set_content("method not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  auto user = app_.SteamReturn(req.get_param_value("flow"), req.get_param_value("code"), req.get_param_value("error"),
                               requests_.get_token());
  bool ok;
  std::string title, message;
  if (user) {
    ok = true;
    title = "You're signed in";
    message = "Signed in to Drovelin as " + user->username + ". Go back to the launcher to play.";
  } else if (user.error().is(kErrNoSteamSignIn) && app_.User()) {
    ok = true;
    title = "You're signed in";
    message = "This sign-in is already finished. Go back to the Drovelin launcher to play.";
  } else if (user.error().is(kErrNoSteamSignIn)) {
    ok = false;
    title = "This sign-in link has expired";
    message = "It was already used, or the launcher was restarted. Sign in again from the Drovelin launcher.";
  } else {
    ok = false;
    title = "Sign-in failed";
    message = user.error().text() + ". Go back to the Drovelin launcher and try again.";
  }
  res.status = ok ? 200 : 400;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  res.set_content(steamDonePage(ok, title, message), "text/html; charset=utf-8");
}

void UIServer::installRoutes() {
  auto& routes = impl_->routes;
  App& app = app_;

  routes["/api/ping"] = {Methods::Any, true, [](const httplib::Request&, std::stop_token) -> RouteResult {
                           ojson j;
                           j["product"] = "Drovelin";
                           j["version"] = build::version();
                           return j;
                         }};
  routes["/api/status"] = {Methods::Any, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult { return app.Status(); }};
  // after must be plain digits; a sign, trailing characters or an out-of-range value gives 0, e.g.
  // both "12x" and "-1" give 0, so every line the logger keeps is returned.
  routes["/api/logs"] = {Methods::Any, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                           uint64_t after = 0;
                           if (req.has_param("after")) {
                             const std::string v = req.get_param_value("after");
                             try {
                               size_t used = 0;
                               unsigned long long n = std::stoull(v, &used);
                               if (used == v.size() && v.find('-') == std::string::npos) after = n;
                             } catch (...) {
                               after = 0;
                             }
                           }
                           ojson lines = ojson::array();
                           for (const LogLine& l : app.logger().since(after)) {
                             ojson line;
                             line["seq"] = l.seq;
                             line["time"] = l.time;
                             line["level"] = l.level;
                             line["msg"] = l.msg;
                             lines.push_back(std::move(line));
                           }
                           ojson j;
                           j["lines"] = std::move(lines);
                           return j;
                         }};
  // Not counted as activity: ShowRunning sends it from another process, not from the page. A
  // non-empty link goes to OpenLink; an empty one only asks the app to show the window.
  routes["/api/show"] = {Methods::PostOnly, false, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                           auto body = decodeBody(req);
                           if (!body) return fail(body.error());
                           std::string link;
                           if (!readString(*body, "link", link)) return fail(Error("invalid request body"));
                           if (!link.empty()) {
                             if (auto st = app.OpenLink(link); !st) return fail(st.error());
                             return std::nullopt;
                           }
                           app.RequestShow();
                           return std::nullopt;
                         }};
  // installDir and userFolder change only when present and not null, and must then be strings;
  // favorites goes through stringList. The answer holds the settings as they are after any update.
  routes["/api/settings"] = {Methods::GetOrPost, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                               if (req.method == "POST") {
                                 auto body = decodeBody(req);
                                 if (!body) return fail(body.error());
                                 SettingsUpdate u;
                                 bool bad = false;
                                 for (const char* key : {"installDir", "userFolder"}) {
                                   const json* v = findKey(*body, key);
                                   if (!v || v->is_null()) continue;
                                   if (!v->is_string()) bad = true;
                                   else (std::string_view(key) == "installDir" ? u.installDir : u.userFolder) = v->get<std::string>();
                                 }
                                 if (const json* v = findKey(*body, "favorites")) u.favorites = stringList(*v, bad);
                                 if (bad) return fail(Error("invalid request body", ErrorKind::InvalidInput));
                                 if (auto st = app.UpdateSettings(u); !st) return fail(st.error());
                               }
                               drovelin::Settings s = app.Settings();
                               ojson j;
                               j["installDir"] = s.installDir;
                               j["userFolder"] = s.userFolder;
                               return j;
                             }};
  routes["/api/voice"] = {Methods::GetOrPost, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                            if (req.method == "POST") {
                              auto body = decodeBody(req);
                              if (!body) return fail(body.error());
                              if (auto st = app.SetVoice(*body); !st) return fail(st.error());
                            }
                            return app.Voice();
                          }};
  // Not counted as activity, so this request leaves lastSeen and hidden unchanged.
  routes["/api/voice/state"] = {Methods::Any, false, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                                  return app.VoiceEngine().State().toJson();
                                }};
  routes["/api/voice/test"] = {Methods::PostOnly, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                                 auto body = decodeBody(req);
                                 if (!body) return fail(body.error());
                                 bool on = false;
                                 if (!readBool(*body, "on", on)) return fail(Error("invalid request body"));
                                 if (auto st = app.TestVoice(on); !st) return fail(st.error());
                                 return std::nullopt;
                               }};
  // The request stop token lets Shutdown cancel a sign-in that is still waiting.
  routes["/api/steam/start"] = {Methods::PostOnly, true, [this, &app](const httplib::Request& req, std::stop_token stop) -> RouteResult {
                                 auto body = decodeBody(req);
                                 if (!body) return fail(body.error());
                                 bool remember = false;
                                 if (!readBool(*body, "remember", remember)) return fail(Error("invalid request body"));
                                 if (auto st = app.SteamSignIn(port_, remember, stop); !st) return fail(st.error());
                                 return std::nullopt;
                               }};
  routes["/api/steam/open"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                                if (auto st = app.SteamOpenAgain(); !st) return fail(st.error());
                                return std::nullopt;
                              }};
  routes["/api/steam/cancel"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                                  app.SteamCancel();
                                  return std::nullopt;
                                }};
  routes["/api/username"] = {Methods::PostOnly, true, [&app](const httplib::Request& req, std::stop_token stop) -> RouteResult {
                               auto body = decodeBody(req);
                               if (!body) return fail(body.error());
                               std::string name;
                               if (!readString(*body, "username", name)) return fail(Error("invalid request body"));
                               auto user = app.SetName(name, stop);
                               if (!user) return fail(user.error());
                               return ojson(user->toJson());
                             }};
  routes["/api/logout"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token stop) -> RouteResult {
                             app.Logout(stop);
                             return std::nullopt;
                           }};
  routes["/api/servers"] = {Methods::Any, true, [&app](const httplib::Request&, std::stop_token stop) -> RouteResult {
                              auto list = app.Servers(stop);
                              if (!list) return fail(list.error());
                              ojson servers = ojson::array();
                              for (const auto& s : *list) servers.push_back(s.toJson());
                              ojson j;
                              j["servers"] = std::move(servers);
                              return j;
                            }};
  routes["/api/detect"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                             app.RefreshGame();
                             return app.Status();
                           }};
  routes["/api/play"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                           if (auto st = app.Play(); !st) return fail(st.error());
                           return std::nullopt;
                         }};
  routes["/api/join"] = {Methods::PostOnly, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                           auto body = decodeBody(req);
                           if (!body) return fail(body.error());
                           std::string id, address, devKey;
                           bool switching = false;
                           if (!readString(*body, "serverId", id) || !readString(*body, "address", address) ||
                               !readString(*body, "devKey", devKey) || !readBool(*body, "switch", switching))
                             return fail(Error("invalid request body", ErrorKind::InvalidInput));
                           // switch picks Switch over Join with the same three values.
                           Outcome st = switching ? app.Switch(id, address, devKey) : app.Join(id, address, devKey);
                           if (!st) return fail(st.error());
                           return std::nullopt;
                         }};
  routes["/api/password"] = {Methods::PostOnly, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                               auto body = decodeBody(req);
                               if (!body) return fail(body.error());
                               int64_t id = 0;
                               std::string password;
                               if (!readInt(*body, "id", id) || !readString(*body, "password", password))
                                 return fail(Error("invalid request body", ErrorKind::InvalidInput));
                               if (auto st = app.AnswerPassword(id, password); !st) return fail(st.error());
                               return std::nullopt;
                             }};
  // The answers to the player's yes/no questions: {"id": <question>, <key>: true|false}.
  auto yesNo = [&app](const char* key, Outcome (App::*answer)(int64_t, bool)) {
    // Builds one POST route per question kind. key and the member pointer are captured by value,
    // and key points to a string literal that outlives the route.
    return Route{Methods::PostOnly, true, [&app, key, answer](const httplib::Request& req, std::stop_token) -> RouteResult {
                   auto body = decodeBody(req);
                   if (!body) return fail(body.error());
                   int64_t id = 0;
                   bool yes = false;
                   if (!readInt(*body, "id", id) || !readBool(*body, key, yes))
                     return fail(Error("invalid request body", ErrorKind::InvalidInput));
                   if (auto st = (app.*answer)(id, yes); !st) return fail(st.error());
                   return std::nullopt;
                 }};
  };
  routes["/api/link"] = yesNo("join", &App::AnswerLink);
  routes["/api/consent"] = yesNo("allow", &App::AnswerConsent);
  routes["/api/mods/forget"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                                  if (auto st = app.ForgetAllowedMods(); !st) return fail(st.error());
                                  return std::nullopt;
                                }};
  // The self-updater: GET its state (null without one), POST {"action": "check" | "restart"}.
  routes["/api/update"] = {Methods::GetOrPost, true, [&app](const httplib::Request& req, std::stop_token) -> RouteResult {
                             if (req.method == "POST") {
                               auto body = decodeBody(req);
                               if (!body) return fail(body.error());
                               std::string action;
                               if (!readString(*body, "action", action))
                                 return fail(Error("invalid request body", ErrorKind::InvalidInput));
                               if (auto st = app.UpdateAction(action); !st) return fail(st.error());
                               return std::nullopt;
                             }
                             // Null when the app has no self-updater.
                             auto s = app.selfUpdater();
                             return s ? s->Info().toJson() : ojson(nullptr);
                           }};
  routes["/api/disconnect"] = {Methods::PostOnly, true, [&app](const httplib::Request&, std::stop_token) -> RouteResult {
                                 app.Disconnect();
                                 return std::nullopt;
                               }};
  // quitStarted_ lets only the first request start the delayed quit. The 200 ms sleep ends early
  // when quitThread_ is asked to stop, and Quit is then skipped.
  routes["/api/quit"] = {Methods::PostOnly, true, [this](const httplib::Request&, std::stop_token) -> RouteResult {
                           // Quit shortly after the answer is written, so the page receives it.
                           if (!quitStarted_.exchange(true)) {
                             quitThread_ = std::jthread([this](std::stop_token stop) {
                               if (app_.clock().sleepFor(std::chrono::milliseconds(200), stop)) app_.Quit();
                             });
                           }
                           return std::nullopt;
                         }};

  auto& srv = impl_->srv;
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      res.status = 403;
      res.set_content("forbidden host\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // What every API request goes through: no caching, the token (403 without it), and, for
  // requests that count as the page being used, the time and visibility of the page. False
  // when the request was answered here.
  auto admit = [this](const httplib::Request& req, httplib::Response& res, bool countsAsActivity) {
    // no-store is set first so even the 403 carries it. The token comparison takes the same time
    // wherever the strings differ.
    res.set_header("Cache-Control", "no-store");
    if (!constantTimeEqual(req.get_header_value("X-Drovelin-Token"), token_)) {
      answerJson(res, 403, R"({"error":"forbidden"})");
      return false;
    }
    // Activity is recorded only after the token passed; X-Drovelin-Hidden equal to 1 marks the
    // page hidden, and any other value or none marks it visible.
    if (countsAsActivity) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      lastSeen_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_release);
      hidden_.store(req.get_header_value("X-Drovelin-Hidden") == "1", std::memory_order_release);
    }
    return true;
  };

  // Map pictures: the token and activity checks of the JSON routes, but the answer is the
  // picture itself (the page turns it into an object URL) and may be kept for an hour.
  auto mapPreview = [this, admit](const httplib::Request& req, httplib::Response& res) {
    // The token is checked before the method, so a wrong method without the token gets 403, not
    // 405.
    if (!admit(req, res, true)) return;
    if (req.method != "GET" && req.method != "HEAD") {
      answerJson(res, 405, R"({"error":"GET required"})");
      return;
    }
    auto pic = app_.MapPreview(req.get_param_value("name"), requests_.get_token());
    if (!pic) {
      if (pic.error().is(mappreview::kErrNoPreview)) {
        answerJson(res, 404, R"({"error":"no preview"})");
      } else {
        ojson e;
        e["error"] = pic.error().text();
        answerJson(res, 400, dumpHtmlSafe(e) + "\n");
      }
      return;
    }
    res.status = 200;
    // admit's no-store is removed first, so the answer carries a single Cache-Control.
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "private, max-age=3600");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(pic->bytes), pic->contentType);  // sets Content-Length; HEAD sends no body
  };

  auto dispatch = [this, admit, mapPreview](const httplib::Request& req, httplib::Response& res) {
    // These two paths are answered before the table lookup; /steam/done is the browser's return
    // from sign-in and carries no token header.
    if (req.path == "/steam/done") {
      handleSteamDone(req, res);
      return;
    }
    if (req.path == "/api/map/preview") {
      mapPreview(req, res);
      return;
    }
    auto it = impl_->routes.find(req.path);
    if (it == impl_->routes.end()) {
      // Static files of the embedded page.
      if (req.method != "GET" && req.method != "HEAD") {
        // OPTIONS, and POST, PUT, DELETE or PATCH through withBody, to a path with no route end
        // here.
        res.status = 405;
        res.set_content("method not allowed\n", "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy", contentSecurityPolicy());
      std::string_view path = req.path;
      // "/" maps to index.html; any other path loses its leading slash and must equal an embedded
      // file's path, e.g. /app.js looks for app.js.
      std::string name = path == "/" ? "index.html" : std::string(path.substr(1));
      for (const auto& f : embedded::web()) {
        if (f.path == name) {
          res.status = 200;
          res.set_content(std::string(f.bytes), contentTypeFor(name).c_str());
          return;
        }
      }
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    const Route& route = it->second;
    if (!admit(req, res, route.countsAsActivity)) return;
    // Checks run in this order: 403 for a bad token, 415 for a POST without JSON, then 400 for a
    // non-POST to a POST-only route, e.g. GET /api/play gets "POST required".
    if (req.method == "POST" && !req.get_header_value("Content-Type").starts_with("application/json")) {
      answerJson(res, 415, R"({"error":"json required"})");
      return;
    }
    RouteResult result = route.methods == Methods::PostOnly && req.method != "POST"
                             ? RouteResult(fail(Error("POST required", ErrorKind::InvalidInput)))
                             : route.op(req, requests_.get_token());
    // Every op error becomes 400 with its text; an op that returns nothing is answered with
    // {"ok":true}.
    if (!result) {
      ojson e;
      e["error"] = result.error().text();
      answerJson(res, 400, dumpHtmlSafe(e) + "\n");
      return;
    }
    if (!result->has_value()) {
      answerJson(res, 200, "{\"ok\":true}\n");
      return;
    }
    answerJson(res, 200, dumpHtmlSafe(**result) + "\n");
  };
  // Methods that may carry a body read it here. A request with neither a Content-Length nor a
  // Transfer-Encoding has no body (RFC 9112, section 6.3): it is answered at once instead of
  // waiting for the connection to close.
  auto withBody = [dispatch](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    // Such a request is dispatched at once with an empty body.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      dispatch(req, res);
      return;
    }
    std::string body;
    // The server's payload limit (8 MiB) bounds the body; a failed read has set the status.
    if (!reader([&body](const char* data, size_t len) {
          body.append(data, len);
          return true;
        }))
      return;
    // The request is copied so the collected body can be attached before dispatch.
    httplib::Request full = req;
    full.body = std::move(body);
    dispatch(full, res);
  };
  // Every path matches, so unknown paths reach dispatch's static-file branch; GET and OPTIONS go
  // straight to dispatch, the body-carrying methods through withBody.
  srv.Get(".*", dispatch);
  srv.Post(".*", withBody);
  srv.Put(".*", withBody);
  srv.Delete(".*", withBody);
  srv.Patch(".*", withBody);
  srv.Options(".*", dispatch);
}

}  // namespace drovelin
