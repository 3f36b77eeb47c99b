// Sign-in rules that need control over time and over the master's timing: the start-up check
// racing a newer sign-in, the Steam window's expiry, and refused Steam pages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_platform.h"
#include "launcher/app.h"
#include "test_util.h"

using namespace drovelin;
using namespace std::chrono_literals;

namespace {

// An HTTP client whose answers a test scripts.
class ScriptedHttp final : public net::HttpClient {
 public:
  // Called for every request the App sends, on whichever thread sends it. Each test sets it before
  // make, so the App never reaches a real server.
  std::function<Result<net::HttpResponse>(const net::HttpRequest&)> answer;
  Result<net::HttpResponse> send(const net::HttpRequest& req) override { return answer(req); }
};

// Builds a response with only the status and body set.
net::HttpResponse jsonAnswer(int status, const std::string& body) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

// Like the application fixture, but with a scripted HTTP client and a fixed master address. make
// dereferences NewApp's result without checking it.
struct Fixture {
  drovelin::testing::TempDir dir;
  FakeClock clock;
  std::shared_ptr<drovelin::testing::FakePlatform> plat = std::make_shared<drovelin::testing::FakePlatform>();
  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(1000, clock);
  std::unique_ptr<App> app;

  void make() {
    Options o;
    o.DataDir = dir / "data";
    o.Platform = plat;
    o.Logger = log;
    o.Clock = &clock;
    o.Http = http;
    o.MasterURL = "https://master.example.test";
    o.BridgePort = drovelin::testing::freeTcpPort();
    app = std::move(*App::NewApp(std::move(o)));
  }
  // Searches every log line since the start for the text as a substring.
  bool logged(const std::string& text) {
    for (const auto& l : log->since(0))
      if (l.msg.find(text) != std::string::npos) return true;
    return false;
  }
};

// The master's answer to a successful sign-in, a token plus the user record; tests return it for
// any request they don't script otherwise.
const char* kAuth = R"({"token":"fresh-token","user":{"id":7,"username":"ana","role":"player"}})";

}  // namespace

TEST(SignIn, StartupCheckNeverUndoesANewerSignIn) {
  Fixture f;
  fs::create_directories(f.dir / "data");
  drovelin::testing::writeText(f.dir / "data/launcher.json", R"({"token":"old-token"})");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, sessionAsked = false;
  // The /me answer blocks until the test releases it, which holds the start-up check of old-token
  // in flight while a new sign-in completes. Its 401 then arrives after the newer token is already
  // in place.
  f.http->answer = [&](const net::HttpRequest& req) -> Result<net::HttpResponse> {
    if (req.url.ends_with("/api/v1/me")) {
      std::unique_lock lock(m);
      sessionAsked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return jsonAnswer(401, R"({"error":"expired"})");  // about the old token
    }
    return jsonAnswer(200, kAuth);
  };
  f.make();
  ASSERT_TRUE(f.app->Start());
  {
    // Waits until the check has reached the master, so the signingIn flag below is set and the
    // race is real.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return sessionAsked; });
  }
  EXPECT_TRUE(f.app->Status()["signingIn"].get<bool>());
  // A sign-in finishes while the check still waits for the master.
  ASSERT_TRUE(f.app->Login("ana", "pw", true));
  {
    std::lock_guard lock(m);
    release = true;
  }
  // Notifying after the lock is released lets the blocked answer return its 401.
  cv.notify_all();
  // Waits up to 5 s for the start-up check to finish, so the checks below see its final effect.
  f.app->waitLoginCheck(5s);
  ojson st = f.app->Status();
  EXPECT_EQ(st["user"]["username"], "ana");
  EXPECT_FALSE(st.contains("authNote"));
  // The late 401 must not sign ana out, add a note, or bring back old-token; the fresh token stays
  // in both the client and the settings.
  EXPECT_FALSE(st.contains("signingIn"));
  EXPECT_EQ(f.app->masterClient().Token(), "fresh-token");
  EXPECT_EQ(f.app->Settings().token, "fresh-token");
  f.app->Stop();
}

TEST(SignIn, SteamWindowAndExpiry) {
  // Each pair is the master's expiresIn in seconds and the pending window the App is expected to
  // use: 0 gives 600 s, 7200 is cut to 1800 s, and 120 is kept as 120 s.
  for (auto [expiresIn, window] : {std::pair{0, 600s}, std::pair{7200, 1800s}, std::pair{120, 120s}}) {
    Fixture f;
    f.http->answer = [expiresIn = expiresIn](const net::HttpRequest&) -> Result<net::HttpResponse> {
      return jsonAnswer(200, R"({"flow":"f1","url":"https://steamcommunity.com/openid/login?x=1","expiresIn":)" +
                                 std::to_string(expiresIn) + "}");
    };
    f.make();
    ASSERT_TRUE(f.app->SteamSignIn(5555, true));
    EXPECT_EQ(f.plat->opened, std::vector<std::string>{"https://steamcommunity.com/openid/login?x=1"});
    // One second before the window ends the sign-in is still pending; two seconds later the window
    // has passed.
    f.clock.advance(window - 1s);
    EXPECT_TRUE(f.app->Status().contains("steamPending")) << expiresIn;
    f.clock.advance(2s);
    ojson st = f.app->Status();
    EXPECT_FALSE(st.contains("steamPending")) << expiresIn;
    EXPECT_EQ(st["authNote"], "The Steam sign-in timed out. Please try again.");
    // A return that arrives after expiry is refused with kErrNoSteamSignIn, since the flow is
    // gone.
    auto late = f.app->SteamReturn("f1", "code", "");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(kErrNoSteamSignIn));
  }
}

TEST(SignIn, SteamStartRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, R"({"flow":"f","url":"https://evil.example/openid/login?x"})", "the master server sent a sign-in page that is not Steam's"},
      {200, R"({"flow":"f","url":"https://steamcommunity.com/openid/login"})", "the master server sent a sign-in page that is not Steam's"},
      {200, R"({"flow":"","url":"https://steamcommunity.com/openid/login?x"})", "the master server sent a sign-in page that is not Steam's"},
      {404, "", "this master server does not support Steam sign-in yet; it needs a newer Drovelin master"},
      {405, "", "this master server does not support Steam sign-in yet; it needs a newer Drovelin master"},
      {500, R"({"error":"steam is down"})", "steam is down"},
  };
  // Each refusal must happen before any browser opens. The App rejects a page not on Steam's login
  // address, a Steam page with no query, and an empty flow id. A 404 or 405 is reported as a
  // master without the route, and any other error status passes on the master's own error text.
  for (const Case& c : cases) {
    Fixture f;
    f.http->answer = [&](const net::HttpRequest&) -> Result<net::HttpResponse> { return jsonAnswer(c.status, c.body); };
    f.make();
    auto st = f.app->SteamSignIn(5555, true);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(f.plat->opened.empty());  // nothing is opened on the master's word
    EXPECT_FALSE(f.app->Status().contains("steamPending"));
  }
  // The master cannot be reached: one sentence for the player, details in the log.
  Fixture f;
  // A transport failure gives the player one fixed sentence, while the original error text goes to
  // the log as a warning.
  f.http->answer = [](const net::HttpRequest&) -> Result<net::HttpResponse> {
    return fail(Error("POST x: Couldn't connect to server", ErrorKind::ConnectionRefused));
  };
  f.make();
  auto st = f.app->SteamSignIn(5555, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not reach Drovelin; check your internet connection and try again");
  EXPECT_TRUE(f.logged("warning: could not reach the master server: POST x: Couldn't connect to server"));
}

TEST(SignIn, BrowserFailureKeepsTheSignInPending) {
  Fixture f;
  f.http->answer = [](const net::HttpRequest&) -> Result<net::HttpResponse> {
    return jsonAnswer(200, R"({"flow":"f","url":"https://steamcommunity.com/openid/login?a=b","expiresIn":60})");
  };
  // A platform whose openURL always fails; the other members return fixed values, and secrets are
  // kept unchanged by protect and unprotect.
  class NoBrowser final : public Platform {
   public:
    Result<fs::path> documents() override { return fs::path(); }
    bool focusUI(const std::string&, const fs::path&) override { return false; }
    bool gameRunning() override { return false; }
    Outcome launchGame(const fs::path&) override { return ok(); }
    Result<fs::path> localAppData() override { return fs::path(); }
    Result<std::shared_ptr<Signal>> openUI(const std::string&, const fs::path&) override { return fail(Error("no")); }
    Outcome openURL(const std::string&) override { return fail(Error("xdg-open: not found")); }
    Result<fs::path> steamPath() override { return fail(Error("no")); }
    Result<std::string> protectSecret(std::string_view s) override { return std::string(s); }
    Result<std::string> unprotectSecret(std::string_view s) override { return std::string(s); }
  };
  // Built without the fixture, so this App gets no Logger, Clock or BridgePort from the test.
  Options o;
  o.DataDir = f.dir / "data";
  o.Platform = std::make_shared<NoBrowser>();
  o.Http = f.http;
  o.MasterURL = "https://master.example.test";
  auto app = std::move(*App::NewApp(std::move(o)));
  // The browser failure comes back as an error, yet the flow stays pending and its URL is shown in
  // the status so the player can copy it.
  auto st = app->SteamSignIn(5555, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not open your browser (xdg-open: not found); use Copy link and open it yourself");
  ojson status = app->Status();
  EXPECT_TRUE(status["steamPending"].get<bool>());
  EXPECT_EQ(status["steamUrl"], "https://steamcommunity.com/openid/login?a=b");
}


// A remembered sign-in stores the token (sealed); signing out removes it from the settings file,
// so the next start has no saved sign-in to check.
TEST(SignIn, SignOutAfterARememberedSignInRemovesTheStoredToken) {
  Fixture f;
  std::vector<std::string> asked;
  // Records each request as its method and URL, so the second start can be checked for sending
  // none.
  f.http->answer = [&](const net::HttpRequest& req) -> Result<net::HttpResponse> {
    asked.push_back(req.method + " " + req.url);
    return jsonAnswer(200, kAuth);
  };
  f.make();
  // With no saved token, Start has nothing to check; Login with remember on stores the token in
  // sealed form.
  ASSERT_TRUE(f.app->Start());
  ASSERT_TRUE(f.app->Login("ana", "pw", true));
  const fs::path file = f.dir / "data" / "launcher.json";
  json saved = json::parse(drovelin::testing::readText(file));
  ASSERT_TRUE(saved.contains("tokenProtected")) << saved.dump();
  // The token must not appear anywhere in the file's text, not only under a key.
  EXPECT_EQ(drovelin::testing::readText(file).find("fresh-token"), std::string::npos);  // sealed, never plain

  f.app->Logout();
  saved = json::parse(drovelin::testing::readText(file));
  // Logout rewrites the file without either form of the token.
  EXPECT_FALSE(saved.contains("tokenProtected")) << saved.dump();
  EXPECT_FALSE(saved.contains("token")) << saved.dump();
  EXPECT_EQ(f.app->Settings().token, "");
  EXPECT_EQ(f.app->masterClient().Token(), "");
  EXPECT_TRUE(f.app->Status()["user"].is_null());
  EXPECT_TRUE(f.logged("logged out"));

  // The next start finds nothing to check with the master.
  f.app->Stop();
  f.app.reset();
  asked.clear();
  f.make();
  ASSERT_TRUE(f.app->Start());
  EXPECT_EQ(f.app->masterClient().Token(), "");
  ojson st = f.app->Status();
  EXPECT_TRUE(st["user"].is_null());
  EXPECT_FALSE(st.contains("signingIn"));
  // The message after << is built only when the check fails, which is when asked has an entry, so
  // front() then has something to read.
  EXPECT_TRUE(asked.empty()) << asked.front();
  f.app->Stop();
}

// Text that is not UTF-8 (it can only come from the command line) is refused with a sentence,
// before anything reaches the master, instead of ending the launcher.
TEST(SignIn, TextThatIsNotUtf8GetsASentence) {
  Fixture f;
  std::atomic<int> sent{0};
  // The Steam start is answered so SteamSignIn can set up its flow. Every other request counts as
  // sent, and the test expects no such request.
  f.http->answer = [&](const net::HttpRequest& req) -> Result<net::HttpResponse> {
    if (req.url.ends_with("/auth/steam/start"))
      return jsonAnswer(200, R"({"flow":"f1","url":"https://steamcommunity.com/openid/login?x=1"})");
    sent.fetch_add(1);
    return jsonAnswer(200, kAuth);
  };
  f.make();
  // "ana\xff" holds a byte that never occurs in UTF-8, and "p\xc3" ends with the first byte of a
  // two-byte sequence that has nothing after it.
  for (auto [user, pass] : {std::pair{"ana\xff", "pw"}, std::pair{"ana", "p\xc3"}}) {
    auto login = f.app->Login(user, pass, false);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().text(), "the user name and password must be UTF-8 text");
  }
  // The empty server id makes this a join by address. The bad byte in the host is reported with
  // the address prefix and a not-UTF-8 suffix, and the state stays idle because nothing started.
  auto join = f.app->Join("", "host\xff:30814", "dev-key");
  ASSERT_FALSE(join);
  EXPECT_TRUE(join.error().text().starts_with("invalid address ")) << join.error().text();
  EXPECT_TRUE(join.error().text().ends_with(": not UTF-8 text")) << join.error().text();
  EXPECT_EQ(f.app->State().state, "idle");
  // A code on the Steam return page is decoded from the address and may be any bytes.
  ASSERT_TRUE(f.app->SteamSignIn(5555, false));
  // The code with a bad byte is refused before any request goes out; sent stays 0 across every
  // case in this test.
  auto back = f.app->SteamReturn("f1", "code\xff", "");
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().text().find("not UTF-8 text"), std::string::npos) << back.error().text();
  EXPECT_EQ(sent.load(), 0);
  f.app->Stop();
}

// The server-list refresh inside a join follows the session: ending the session ends the
// refresh at once, so the session's thread can be joined without waiting for the master.
TEST(SignIn, JoinRefreshEndsWithTheSession) {
  Fixture f;
  std::atomic<int> listing{0};
  // Requests other than the server list succeed with kAuth. The list request waits on req.stop for
  // up to 10 s with a predicate that is never true, so it ends only on a stop request or the
  // timeout, and then reports cancellation.
  f.http->answer = [&](const net::HttpRequest& req) -> Result<net::HttpResponse> {
    if (!req.url.ends_with("/api/v1/servers")) return jsonAnswer(200, kAuth);
    listing.fetch_add(1);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, req.stop, std::chrono::seconds(10), [] { return false; });
    return fail(Error("GET servers: cancelled", ErrorKind::Canceled));
  };
  f.make();
  ASSERT_TRUE(f.app->Login("ana", "pw", false));
  SettingsUpdate u;
  u.userFolder = (f.dir / "user").string();
  ASSERT_TRUE(f.app->UpdateSettings(u));
  // This join by server id leads to a server-list request, which the script holds open.
  ASSERT_TRUE(f.app->Join("srv-unknown", "", ""));
  // Polls for up to about 3 s (300 × 10 ms) until the list request has begun.
  for (int i = 0; i < 300 && listing.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(listing.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  f.app->Disconnect();
  f.app->Stop();  // joins the session's thread
  // This is far below the 10 s the request would otherwise wait, so Disconnect must stop the
  // request through req.stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(f.app->State().detail, "Disconnected");
}
