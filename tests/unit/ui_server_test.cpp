// The UI server over real loopback HTTP: access rules, the JSON wrapper's answers, static
// files, activity, quitting, and port handling.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "fake_platform.h"
#include "test_util.h"
#include "ui/instance.h"
#include "ui/ui_server.h"

using namespace drovelin;
using namespace std::chrono_literals;

namespace {

// One running UI server per test: an App on a fresh temporary data folder with the fake platform,
// started, and a UIServer on a random port served on its own thread. Members are destroyed in
// reverse order, so the temporary folder goes last.
struct Server {
  drovelin::testing::TempDir dir;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(1000);
  std::unique_ptr<App> app;
  std::unique_ptr<UIServer> ui;
  std::jthread serving;

  // The clock and HTTP client go to the App as given; most tests pass neither.
  explicit Server(const Clock* clock = nullptr, std::shared_ptr<net::HttpClient> http = nullptr) {
    Options o;
    o.DataDir = dir / "data";
    o.Platform = std::make_shared<drovelin::testing::FakePlatform>();
    o.Logger = log;
    o.Clock = clock;
    o.Http = std::move(http);
    // App::Start's result is ignored; the tests below check the server, not the start.
    app = std::move(*App::NewApp(std::move(o)));
    (void)app->Start();
    // Port 0 asks for a random free port, read back later with Port().
    auto s = UIServer::NewUIServer(*app, 0);
    EXPECT_TRUE(s) << s.error().text();
    ui = std::move(*s);
    // Serve runs until Shutdown; the destructor therefore shuts down before it joins.
    serving = std::jthread([this] { (void)ui->Serve(); });
  }
  ~Server() {
    ui->Shutdown();
    // Tests that join `serving` themselves (the shutdown test) leave it unjoinable, hence the
    // check.
    if (serving.joinable()) serving.join();
  }

  httplib::Result request(const std::string& method, const std::string& path, httplib::Headers headers = {},
                          const std::string& body = "", const std::string& type = "application/json") {
    // A fresh client per call, with a 5-second read limit, so a hanging answer fails the test
    // instead of stalling it.
    httplib::Client cli("127.0.0.1", ui->Port());
    cli.set_read_timeout(5, 0);
    // Adds the Host value the server accepts unless the caller supplies one, which is how the host
    // checks are tested.
    if (!headers.count("Host")) headers.emplace("Host", "127.0.0.1:" + std::to_string(ui->Port()));
    if (method == "GET") return cli.Get(path, headers);
    if (method == "HEAD") return cli.Head(path, headers);
    if (method == "PUT") return cli.Put(path, headers, body, type);
    // Every method other than GET, HEAD and PUT is sent as POST.
    return cli.Post(path, headers, body, type);
  }
  // The header that carries the server's token on API calls.
  httplib::Headers auth() { return {{"X-Drovelin-Token", ui->Token()}}; }
};

// A master that takes every request and answers none: each request waits until its caller
// stops it (or 20 s pass). `started` counts the requests that are waiting.
class SilentMaster final : public net::HttpClient {
 public:
  std::atomic<int> started{0};
  // The predicate never holds, so the wait ends only when the request's stop token is triggered or
  // 20 seconds pass; either way the answer is a Canceled error.
  Result<net::HttpResponse> send(const net::HttpRequest& req) override {
    started.fetch_add(1);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, req.stop, std::chrono::seconds(20), [] { return false; });
    return fail(Error(req.method + " " + req.url + ": cancelled", ErrorKind::Canceled));
  }
};

// One raw HTTP exchange: sends `request` as it is and reads until the server closes or
// `limit` passes. Returns the answer and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> rawExchange(int port, const std::string& request,
                                                                        std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  // If the connection is refused the answer stays empty and only the elapsed time is returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::write(fd, request.data(), request.size());
    // With SO_RCVTIMEO, a read that waits longer than `limit` fails, which ends the loop below.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 means the server closed the connection; a negative value means the read limit passed.
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos) {
        // Whole once the announced body is there.
        size_t cl = answer.find("Content-Length: ");
        size_t head = answer.find("\r\n\r\n") + 4;
        // Stops as soon as the body named by Content-Length has arrived, e.g. "Content-Length: 12"
        // ends the loop once 12 bytes follow the blank line; stoul reads the digits after the
        // 16-character label and stops at "\r". Without Content-Length, reading goes on until
        // close or the limit.
        if (cl != std::string::npos && answer.size() >= head + std::stoul(answer.substr(cl + 16))) break;
      }
    }
  }
  ::close(fd);
  // The duration starts before connect, so it covers the whole exchange.
  return {answer, std::chrono::steady_clock::now() - start};
}

// A listening socket on 127.0.0.1 held by "another program".
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    // Port 0 in the zeroed address lets the system pick a free port; getsockname then reads which
    // one was given.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Setting fd to -1 makes a second release, and the destructor after release, do nothing.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
};

}  // namespace

TEST(UIServer, HostAndTokenChecks) {
  Server s;
  const std::string port = std::to_string(s.ui->Port());
  std::string lastDigitOff = s.ui->Token();
  // Changes only the last character, so the token keeps its length and differs in one place.
  lastDigitOff.back() = lastDigitOff.back() == '0' ? '1' : '0';
  struct Case {
    std::string path, host, token;
    int status;
    std::string body;
  } cases[] = {
      {"/api/status", "evil.example:" + port, s.ui->Token(), 403, "forbidden host\n"},
      {"/index.html", "evil.example:" + port, "", 403, "forbidden host\n"},
      {"/api/status", "127.0.0.1:1", s.ui->Token(), 403, "forbidden host\n"},
      {"/api/status", "127.0.0.1:" + port, "", 403, R"({"error":"forbidden"})"},
      {"/api/status", "127.0.0.1:" + port, lastDigitOff, 403, R"({"error":"forbidden"})"},
      {"/api/status", "127.0.0.1:" + port, s.ui->Token() + "0", 403, R"({"error":"forbidden"})"},
      {"/api/ping", "localhost:" + port, s.ui->Token(), 200, ""},
  };
  // The host is checked first and answered in plain text, even for static files; a right host with
  // a wrong port fails too; only then is the token checked, answered as JSON. Both 403 bodies end
  // without a newline, and "localhost" is an accepted host name.
  for (const Case& c : cases) {
    httplib::Headers h{{"Host", c.host}};
    // An empty token in a case means no token header is sent at all.
    if (!c.token.empty()) h.emplace("X-Drovelin-Token", c.token);
    auto res = s.request("GET", c.path, h);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.host;
    // An empty expected body means only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  auto ping = s.request("GET", "/api/ping", s.auth());
  // The ping answer names the product and the same version that App::Status reports, ending with a
  // newline.
  EXPECT_EQ(ping->body, std::string(R"({"product":"Drovelin","version":")") + s.app->Status()["version"].get<std::string>() + "\"}\n");
  EXPECT_EQ(ping->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
}

TEST(UIServer, JsonWrapperAnswers) {
  Server s;
  auto h = s.auth();
  struct Case {
    std::string method, path, body, type;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/show", R"({"link":""})", "text/plain", 415, R"({"error":"json required"})"},
      {"GET", "/api/quit", "", "", 400, "{\"error\":\"POST required\"}\n"},
      {"POST", "/api/show", "not json", "application/json", 400, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/show", "[1,2]", "application/json", 400, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/show", R"({"link":5})", "application/json", 400, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/show", R"({"link":""} trailing junk)", "application/json; charset=utf-8", 200, "{\"ok\":true}\n"},
      {"POST", "/api/settings", R"({"favorites":"x"})", "application/json", 400, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/settings", "{\"Favorites\":[\"a<b>&c\"],\"installDir\":null}", "application/json", 200,
       "{\"installDir\":\"\",\"userFolder\":\"\"}\n"},
      // A path under /api/ that is not a route is a static file: no token asked.
      {"GET", "/api/status/", "", "", 404, ""},
      {"POST", "/api/status/", "{}", "application/json", 405, "method not allowed\n"},
      {"PUT", "/index.html", "{}", "application/json", 405, "method not allowed\n"},
  };
  // A non-JSON content type gets 415 and a GET to a POST route gets 400; a body that is not a JSON
  // object, or a field of the wrong type, gives "invalid request body"; trailing text after a
  // valid object and a charset parameter are both accepted. The capitalised "Favorites" key still
  // sets favorites, as checked at the end, and a null installDir is answered as "".
  for (const Case& c : cases) {
    auto res = s.request(c.method, c.path, h, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer) << c.method << " " << c.path << " " << c.body;
    }
  }
  // The oversized body is cut at 1 MiB, which leaves invalid JSON.
  std::string big = R"({"link":")" + std::string(1 << 20, 'a') + "\"}";
  // The cut drops the closing quote and brace, so parsing fails.
  auto res = s.request("POST", "/api/show", h, big);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid request body\"}\n");
  // Strings in answers cannot be read as markup.
  auto st = s.request("GET", "/api/status", h);
  EXPECT_NE(st->body.find("\"favorites\":[\"a\\u003cb\\u003e\\u0026c\"]"), std::string::npos) << st->body;
  EXPECT_EQ(s.app->Settings().favorites, std::vector<std::string>{"a<b>&c"});
}

TEST(UIServer, StaticFilesCarryTheirHeaders) {
  Server s;
  // No token is sent: static files are served without one.
  auto res = s.request("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<title>Drovelin</title>"), std::string::npos);
  // starts_with allows a charset parameter after the type.
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/html"));
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob: https://*.steamstatic.com; style-src 'self' "
            "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'");
  EXPECT_TRUE(s.request("GET", "/app.js")->get_header_value("Content-Type").starts_with("text/javascript"));
  EXPECT_EQ(s.request("HEAD", "/app.css")->status, 200);
  EXPECT_EQ(s.request("GET", "/missing.png")->status, 404);
}

TEST(UIServer, LogsAndActivity) {
  Server s;
  for (int i = 0; i < 3; ++i) s.log->logf("line %d", i);
  uint64_t last = s.log->lastSeq();
  // A non-number for "after" returns every line; their count equals the last sequence number, so
  // numbering starts at 1 with no gaps.
  auto all = json::parse(s.request("GET", "/api/logs?after=abc", s.auth())->body);
  EXPECT_EQ(all["lines"].size(), last);
  // "after" is exclusive: after last − 1 yields only the last line, after last yields an empty
  // array.
  auto some = json::parse(s.request("GET", "/api/logs?after=" + std::to_string(last - 1), s.auth())->body);
  ASSERT_EQ(some["lines"].size(), 1u);
  EXPECT_EQ(some["lines"][0]["msg"], "line 2");
  EXPECT_EQ(some["lines"][0]["seq"], last);
  auto none = json::parse(s.request("GET", "/api/logs?after=" + std::to_string(last), s.auth())->body);
  EXPECT_EQ(none["lines"], json::array());

  // /api/show comes from a second start, not from the page: it is not UI activity.
  UIServer::ActivityInfo a0 = s.ui->Activity();
  ASSERT_EQ(s.request("POST", "/api/show", s.auth(), R"({"link":""})")->status, 200);
  EXPECT_EQ(s.ui->Activity().lastSeen, a0.lastSeen);
  // The show request was still queued for the App.
  EXPECT_TRUE(s.app->ShowRequests().tryTake());
  auto h = s.auth();
  // X-Drovelin-Hidden: 1 marks the page as hidden; the next authorised request without the header
  // clears it again.
  h.emplace("X-Drovelin-Hidden", "1");
  s.request("GET", "/api/status", h);
  UIServer::ActivityInfo a1 = s.ui->Activity();
  EXPECT_GT(a1.lastSeen, a0.lastSeen);
  EXPECT_TRUE(a1.hidden);
  s.request("GET", "/api/ping", s.auth());
  EXPECT_FALSE(s.ui->Activity().hidden);
  // A request without the token is not activity either.
  SysTime before = s.ui->Activity().lastSeen;
  // No token header here.
  s.request("GET", "/api/status");
  EXPECT_EQ(s.ui->Activity().lastSeen, before);
}

TEST(UIServer, QuitAnswersFirstThenQuits) {
  Server s;
  auto t0 = std::chrono::steady_clock::now();
  // Empty body: quit needs no fields.
  auto res = s.request("POST", "/api/quit", s.auth(), "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  // The answer arrives before the quit takes effect; the channel closes within 5 seconds and no
  // sooner than 190 ms after the request was sent.
  EXPECT_FALSE(s.app->Quitting().closed());
  EXPECT_TRUE(s.app->Quitting().waitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
}

TEST(UIServer, PortRules) {
  drovelin::testing::TempDir dir;
  Options o;
  o.DataDir = dir / "data";
  o.Platform = std::make_shared<drovelin::testing::FakePlatform>();
  auto app = std::move(*App::NewApp(std::move(o)));
  auto low = UIServer::NewUIServer(*app, 80);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().text(), "UI port 80: use a port between 1024 and 65535, or 0 for a random one");
  // 70000 is above the 65535 limit named in the message above.
  EXPECT_FALSE(UIServer::NewUIServer(*app, 70000));
  // A port that is held by another listener cannot be shared.
  auto first = UIServer::NewUIServer(*app, 0);
  ASSERT_TRUE(first);
  EXPECT_GE((*first)->Port(), 1024);
  // A second server on a port the first one listens on fails; so does a port held by a plain
  // socket.
  auto second = UIServer::NewUIServer(*app, (*first)->Port());
  EXPECT_FALSE(second);
  PortHolder held;
  EXPECT_FALSE(UIServer::NewUIServer(*app, held.port));
  // The token travels in the URL's fragment after "#t=".
  EXPECT_EQ((*first)->URL(), (*first)->BaseURL() + "/#t=" + (*first)->Token());
  EXPECT_EQ((*first)->Token().size(), 48u);
  // Each new server gets its own token.
  EXPECT_NE((*first)->Token(), (*UIServer::NewUIServer(*app, 0))->Token());
}

TEST(UIServer, ResumeWaitsForThePreviousVersionToLetGo) {
  FakeClock clock;
  drovelin::testing::TempDir dir;
  Options o;
  o.DataDir = dir / "data";
  o.Platform = std::make_shared<drovelin::testing::FakePlatform>();
  o.Clock = &clock;
  auto app = std::move(*App::NewApp(std::move(o)));
  const std::string token(48, 'a');
  EXPECT_EQ(UIServer::ResumeUIServer(*app, 5000, "abc").error().text(), "invalid UI handover");
  EXPECT_EQ(UIServer::ResumeUIServer(*app, 0, token).error().text(), "invalid UI handover");
  // Rejected: a short token, port 0, and a 48-character token of "g"s; the same length in "a"s is
  // accepted below.
  EXPECT_EQ(UIServer::ResumeUIServer(*app, 5000, std::string(48, 'g')).error().text(), "invalid UI handover");

  // With the port held for 3 s of fake time the resume succeeds; held for 6 s it gives up first.
  for (auto [heldFor, wantOk] : {std::pair{3s, true}, std::pair{6s, false}}) {
    PortHolder held;
    // Starts as a failure so it holds a value before the thread assigns it.
    Result<std::unique_ptr<UIServer>> result = fail(Error("not run"));
    std::atomic<bool> done{false};
    std::jthread resume([&] {
      result = UIServer::ResumeUIServer(*app, held.port, token);
      done = true;
    });
    // Drive the clock in 100 ms steps while the other program holds the port.
    auto elapsed = 0ms;
    uint64_t seen = 0;
    for (;;) {
      while (!done && clock.sleepsStarted() == seen) std::this_thread::yield();
      if (done) break;
      seen = clock.sleepsStarted();
      clock.advance(100ms);
      elapsed += 100ms;
      // The "other program" lets go once the fake time reaches heldFor.
      if (elapsed >= heldFor) held.release();
    }
    resume.join();
    EXPECT_EQ(bool(result), wantOk) << heldFor.count();
    if (wantOk) {
      EXPECT_EQ((*result)->Token(), token);
      // The resumed server keeps the handed-over token and port.
      EXPECT_EQ((*result)->Port(), held.port);
      EXPECT_GE(elapsed, 3s);
    } else {
      // Retrying ends between 5 and 6 seconds of fake time.
      EXPECT_GE(elapsed, 5s);
      EXPECT_LT(elapsed, 6s);
    }
  }
}

TEST(Instance, FileAndHandOffRequests) {
  Server s;
  auto path = s.dir / "instance.json";
  // A missing file, an empty base address and unparsable text all read as no instance.
  EXPECT_FALSE(readInstance(path));
  drovelin::testing::writeText(path, "{\"pid\":1,\"baseUrl\":\"\"}");
  EXPECT_FALSE(readInstance(path));  // an empty address counts as no instance
  drovelin::testing::writeText(path, "garbage");
  EXPECT_FALSE(readInstance(path));
  ASSERT_TRUE(writeInstance(path, {42, s.ui->URL(), s.ui->BaseURL(), s.ui->Token()}));
  // Fields come in the order pid, url, baseUrl, token, with no trailing newline.
  EXPECT_EQ(drovelin::testing::readText(path),
            "{\"pid\":42,\"url\":\"" + s.ui->URL() + "\",\"baseUrl\":\"" + s.ui->BaseURL() + "\",\"token\":\"" +
                s.ui->Token() + "\"}");
  // Only the owner may read or write the file, since it holds the token.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto running = runningInstance(path);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, 42);

  // The show request carries the token to the running server, which queues it for the App.
  ASSERT_TRUE(ShowRunning(s.ui->BaseURL(), s.ui->Token(), ""));
  EXPECT_TRUE(s.app->ShowRequests().tryTake());
  auto wrong = ShowRunning(s.ui->BaseURL(), "nope", "");
  ASSERT_FALSE(wrong);
  // The running server's "forbidden" answer is wrapped into the error text.
  EXPECT_EQ(wrong.error().text(), "the running Drovelin launcher answered: forbidden");

  // A stale file (nobody listens any more) is not a running instance.
  PortHolder gone;
  int port = gone.port;
  // The port was free a moment ago and nothing listens on it now.
  gone.release();
  ASSERT_TRUE(writeInstance(path, {42, "", "http://127.0.0.1:" + std::to_string(port), s.ui->Token()}));
  // runningInstance checks that the base address answers, not just that the file parses.
  EXPECT_FALSE(runningInstance(path));
}

// A request that says nothing about a body (no Content-Length, no Transfer-Encoding) has none:
// it is answered at once, as an empty body, instead of after the 10-second read limit.
TEST(UIServer, PostWithoutLengthIsAnEmptyBody) {
  Server s;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.ui->Port()) + "\r\n";
  const std::string token = "X-Drovelin-Token: " + s.ui->Token() + "\r\n";
  struct Case {
    std::string path;
    std::string status;  // the status line's start
    std::string body;
  } cases[] = {
      {"/api/steam/cancel", "HTTP/1.1 200", "{\"ok\":true}\n"},
      {"/api/show", "HTTP/1.1 400", "{\"error\":\"invalid request body\"}\n"},
      {"/api/join", "HTTP/1.1 400", "{\"error\":\"invalid request body\"}\n"},
  };
  for (const Case& c : cases) {
    auto [answer, took] = rawExchange(
        s.ui->Port(), "POST " + c.path + " HTTP/1.1\r\n" + host + token + "Content-Type: application/json\r\n\r\n", 15s);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.path << ": " << answer;
    // The body is the last thing sent, right after the header block.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.path << ": " << answer;
    EXPECT_LT(took, 2s) << c.path;
  }
  // A chunked body is still read whole.
  auto [answer, took] = rawExchange(s.ui->Port(),
                                    "POST /api/show HTTP/1.1\r\n" + host + token +
                                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "b\r\n{\"link\":\"\"}\r\n0\r\n\r\n",
                                    15s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("{\"ok\":true}\n")) << answer;
}

// Shutdown gives running requests 2 seconds, then cancels what still waits on the network: a
// request stuck on a master that never answers is answered with an error and the server ends.
TEST(UIServer, ShutdownWaitsAtMostTwoSecondsForRunningRequests) {
  auto master = std::make_shared<SilentMaster>();
  Server s(nullptr, master);
  int stuckStatus = 0;
  std::jthread client([&] {
    auto res = s.request("GET", "/api/servers", s.auth());
    // A request that gets no answer at all leaves the status at 0.
    if (res) stuckStatus = res->status;
  });
  // Waits up to 2 seconds for the request to reach the master.
  for (int i = 0; i < 200 && master->started.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(master->started.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // The stuck request gets the 2-second grace, then its stop token fires, SilentMaster returns
  // Canceled and the server answers 400.
  s.ui->Shutdown();
  // Joined here so that the elapsed time covers the whole shutdown.
  s.serving.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  client.join();
  EXPECT_EQ(stuckStatus, 400);
  // Without running requests, shutting down takes no time at all.
  Server idle;
  auto t1 = std::chrono::steady_clock::now();
  idle.ui->Shutdown();
  idle.serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);
}
