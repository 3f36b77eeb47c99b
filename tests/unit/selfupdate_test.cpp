// The self-updater on the fake clock, against the feed peer over loopback http. The HTTP client
// is the real one, wrapped to count feed requests and, where a test needs it, to hold one back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app_fixture.h"
#include "launcher/selfupdate.h"
#include "update/failure_record.h"

namespace drovelin {
namespace {

using testing::AppFixture;
using testing::env;
using testing::eventually;

// Requests for URLs ending in /feed.json are counted, wait while held, and fail with connection
// refused when failFeeds is set. All other requests, such as downloads, go straight to the real
// client. The count rises before the wait, so a test can see that a pass has started while it is
// held.
class CountingClient final : public net::HttpClient {
 public:
  Result<net::HttpResponse> send(const net::HttpRequest& req) override {
    if (req.url.ends_with("/feed.json")) {
      feeds.fetch_add(1);
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !held; });
      if (failFeeds) return fail(Error("GET " + req.url + ": connection refused", ErrorKind::ConnectionRefused));
    }
    return inner->send(req);
  }
  // The flag is set under the mutex and every waiter is then woken, so hold(false) releases each
  // feed request held in send.
  void hold(bool h) {
    {
      std::lock_guard l(mu);
      held = h;
    }
    cv.notify_all();
  }
  std::atomic<int> feeds{0};
  std::atomic<bool> failFeeds{false};

 private:
  std::shared_ptr<net::HttpClient> inner = net::makeHttpClient();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

// The feed peer's address and public key come from the environment; they are empty when the tests
// run without the peer.
struct Fixture {
  AppFixture f;
  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
  std::string peer = env("DROVELIN_FEED_HTTP");
  std::string key = env("DROVELIN_FEED_KEY");

  // The scenario, version and size are encoded in the path: feed("ok", "1.0.2") gives peer +
  // "/s/ok/1.0.2/200000/feed.json".
  std::string feed(const char* scenario, const char* version, int64_t size = 200000) const {
    return peer + "/s/" + scenario + "/" + version + "/" + std::to_string(size) + "/feed.json";
  }
  // The current version is 1.0.1 for linux/amd64, so a feed of 1.0.2 is newer, 1.0.0 is older and
  // 1.0.1 is equal.
  SelfUpdaterOptions options(const std::string& feedUrl) const {
    SelfUpdaterOptions o;
    o.FeedURL = feedUrl;
    o.Keys = key;
    o.Client = client;
    o.Version = "1.0.1";
    o.OS = "linux";
    o.Arch = "amd64";
    return o;
  }
  std::filesystem::path staging() const { return f.app->options().DataDir / "updates"; }
  std::vector<std::string> stagedNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form, a staging folder that does not exist yields an empty list instead
    // of throwing.
    for (std::filesystem::directory_iterator it(staging(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }
};

// When the peer is missing this fails the test rather than skipping it.
#define REQUIRE_PEER(x) \
  if ((x).peer.empty()) FAIL() << "run through tools/feed_peer/feed_peer.py --exec (DROVELIN_FEED_* not set)"

TEST(SelfUpdater, DisabledRunsSayWhy) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdaterOptions&)> edit;
    std::string error;
    std::string warning;  // logged once, when not empty
  };
  const std::vector<Case> cases = {
      {"no built-in feed or key", [](SelfUpdaterOptions& o) { o.FeedURL.clear(); o.Keys.clear(); },
       "this build does not update itself", ""},
      {"built-in feed without a key", [](SelfUpdaterOptions& o) { o.Keys.clear(); o.BuiltInFeedURL = "https://u.example/f"; },
       "this build does not update itself", ""},
      {"--no-update", [](SelfUpdaterOptions& o) { o.Off = true; }, "turned off for this run", ""},
      {"malformed key text", [](SelfUpdaterOptions& o) { o.Keys = "abc"; }, "invalid update public key \"abc\"",
       "warning: automatic updates are off: invalid update public key \"abc\""},
      {"feed over http elsewhere", [](SelfUpdaterOptions& o) { o.FeedURL = "http://u.example/f.json"; },
       "updater: refusing \"http://u.example/f.json\": updates are only fetched over https",
       "warning: automatic updates are off: updater: refusing \"http://u.example/f.json\": updates are only fetched over https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    auto o = x.options("https://updates.example.org/feed.json");
    // A key text of valid form, so each case's edit is the only thing that disables updates.
    o.Keys = std::string(43, 'A') + "=";
    c.edit(o);
    auto s = SelfUpdater::NewSelfUpdater(*x.f.app, o);
    EXPECT_FALSE(s->Enabled());
    UpdateInfo info = s->Info();
    EXPECT_EQ(info.State, "disabled");
    EXPECT_EQ(info.Error, c.error);
    EXPECT_EQ(info.Current, "1.0.1");
    auto check = x.f.app->UpdateAction("check");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().text(), "automatic updates are off: " + c.error);
    EXPECT_EQ(x.f.app->Status()["update"]["state"], "disabled");
    EXPECT_EQ(x.f.app->Status()["update"]["enabled"], false);
    // Only the malformed key and the non-https feed log a warning, and that warning appears
    // exactly once.
    if (!c.warning.empty()) EXPECT_EQ(x.f.countLogged(c.warning), 1);
    // Run, StartupUpdate and construction together make no feed request in any disabled case.
    s->Run(std::stop_token{});  // returns at once when updates are off
    EXPECT_FALSE(s->StartupUpdate({}));
    EXPECT_EQ(x.client->feeds.load(), 0);
  }
  // With no SelfUpdater the status has no "update" entry, and the check action is refused with its
  // own text.
  AppFixture none;
  EXPECT_FALSE(none.app->Status().contains("update"));
  auto action = none.app->UpdateAction("check");
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().text(), "this launcher does not update itself");
}

TEST(SelfUpdater, StartupUpdateStagesANewerReleaseForARestart) {
  Fixture x;
  REQUIRE_PEER(x);
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.2")));
  ASSERT_TRUE(s->Enabled()) << s->Info().Error;
  EXPECT_EQ(s->Info().State, "idle");
  // A restart is refused while nothing is staged.
  auto noReady = x.f.app->UpdateAction("restart");
  ASSERT_FALSE(noReady);
  EXPECT_EQ(noReady.error().text(), "no update is ready to install");

  // On success the result pairs the release with the path of the staged file, which must match the
  // release's file entry.
  auto ready = s->StartupUpdate({});
  ASSERT_TRUE(ready) << s->Info().Error;
  EXPECT_EQ(ready->first.Version, "1.0.2");
  EXPECT_TRUE(update::FileMatches(ready->second, ready->first.File));
  UpdateInfo info = s->Info();
  EXPECT_EQ(info.State, "ready");
  EXPECT_TRUE(info.Startup) << "stays set while the start-up release is installed";
  EXPECT_EQ(info.Latest, "1.0.2");
  EXPECT_EQ(info.Bytes, 200000);
  EXPECT_EQ(info.Total, 200000);
  EXPECT_EQ(info.Notes, "Release 1.0.2 for the tests.");
  EXPECT_FALSE(info.CheckedAt.empty());
  // 200000 bytes are logged as 195 KB (200000 / 1024 is about 195.3).
  EXPECT_TRUE(x.f.logged("update: Drovelin launcher 1.0.2 is available (this is 1.0.1), downloading 195 KB"));
  EXPECT_TRUE(x.f.logged("update: downloaded Drovelin launcher 1.0.2 (signature and SHA-256 ok)"));
  ojson st = x.f.app->Status()["update"];
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(st["bytes"], 200000);

  // The restart action raises RestartRequested, and tryTake consumes it.
  EXPECT_TRUE(x.f.app->UpdateAction("restart"));
  EXPECT_TRUE(s->RestartRequested().tryTake());
  auto bad = x.f.app->UpdateAction("install");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown update action \"install\"");

  // InstallFailed moves the state to "failed", clears Startup and Pending, and prefixes the error
  // with "Could not install Drovelin <version>: ".
  s->InstallFailed(ready->first, Error("this launcher build cannot install updates yet"));
  info = s->Info();
  EXPECT_EQ(info.State, "failed");
  EXPECT_FALSE(info.Startup);
  EXPECT_EQ(info.Error, "Could not install Drovelin 1.0.2: this launcher build cannot install updates yet");
  EXPECT_FALSE(s->Pending());
}

TEST(SelfUpdater, AnOlderFeedIsUpToDateAndEmptiesTheStagingFolder) {
  Fixture x;
  REQUIRE_PEER(x);
  std::filesystem::create_directories(x.staging());
  // A file staged for 1.0.2 that the feed no longer offers must be removed once the feed says
  // 1.0.0.
  testing::writeText(x.staging() / "drovelin-launcher-1.0.2-linux-amd64", "withdrawn release");
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.0")));
  EXPECT_FALSE(s->StartupUpdate({}));
  EXPECT_EQ(s->Info().State, "uptodate");
  EXPECT_EQ(s->Info().Latest, "1.0.0");
  EXPECT_FALSE(s->Info().Startup);
  EXPECT_TRUE(x.stagedNames().empty());
  EXPECT_TRUE(x.f.logged("update: Drovelin launcher 1.0.1 is up to date"));
}

TEST(SelfUpdater, AFreshFailureRecordBlocksTheReleaseWithoutADownload) {
  Fixture x;
  REQUIRE_PEER(x);
  auto o = x.options(x.feed("ok", "1.0.2"));
  // The release's digest, as the failed start would have recorded it.
  update::Config c;
  c.Product = "drovelin-launcher";
  c.FeedURL = o.FeedURL;
  c.Keys = *update::ParsePublicKeys(x.key);
  c.Current = "1.0.1";
  c.OS = "linux";
  c.Dir = x.staging();
  auto rel = update::Updater::New(c)->Check({});
  ASSERT_TRUE(rel) << rel.error().text();
  ASSERT_TRUE(update::RecordUpdateFailure(x.f.app->options().DataDir, "1.0.2", rel->File.SHA256,
                                          "Drovelin 1.0.2 did not start", x.f.clock));
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, o);
  // The recorded failure makes the updater refuse this release before downloading, report "failed"
  // with the recorded text, and leave staging empty.
  EXPECT_FALSE(s->StartupUpdate({}));
  EXPECT_EQ(s->Info().State, "failed");
  EXPECT_EQ(s->Info().Error, "Drovelin 1.0.2 did not start");
  EXPECT_TRUE(x.stagedNames().empty()) << "nothing downloaded";
  EXPECT_TRUE(x.f.logged("update: not installing 1.0.2 again yet: Drovelin 1.0.2 did not start"));
}

TEST(SelfUpdater, TheLoopChecksAtItsIntervalsOnTheClock) {
  Fixture x;
  REQUIRE_PEER(x);
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.0")));
  // The loop counts as armed once it sleeps on the fake clock. Advancing before then would pass
  // its timer by.
  const int base = x.f.clock.sleepers();
  std::jthread loop([&](std::stop_token st) { s->Run(st); });
  auto armed = [&] { return eventually([&] { return x.f.clock.sleepers() > base; }); };
  using std::chrono::minutes;
  using std::chrono::seconds;
  ASSERT_TRUE(armed());
  // One second short of the 15-minute wait, no feed request may have been made.
  x.f.clock.advance(minutes(15) - seconds(1));  // from "idle" the first check waits 15 minutes
  // A real pause gives a wrongly woken loop time to send a request before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(x.client->feeds.load(), 0);
  x.f.clock.advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return s->Info().State == "uptodate"; }));
  EXPECT_EQ(x.client->feeds.load(), 1);
  // Passes started by the timer do not log the up-to-date line, while passes that were asked for
  // do (see the count of 2 further down).
  EXPECT_FALSE(x.f.logged("update: Drovelin launcher 1.0.1 is up to date")) << "the timer's passes log quietly";

  ASSERT_TRUE(armed());
  x.client->failFeeds = true;
  // The 30-minute wait after a good check: at 29 minutes the count stays at 1, and the 30th minute
  // brings the failing request.
  x.f.clock.advance(minutes(29));  // after a good check: 30 minutes
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(x.client->feeds.load(), 1);
  x.f.clock.advance(minutes(1));
  ASSERT_TRUE(eventually([&] { return s->Info().State == "error"; }));
  EXPECT_EQ(x.client->feeds.load(), 2);
  EXPECT_TRUE(s->Info().Error.starts_with("update feed: GET ")) << s->Info().Error;

  ASSERT_TRUE(armed());
  x.client->failFeeds = false;
  // After an error the wait drops back to 15 minutes.
  x.f.clock.advance(minutes(15));  // after an error: 15 minutes
  ASSERT_TRUE(eventually([&] { return s->Info().State == "uptodate"; }));
  EXPECT_EQ(x.client->feeds.load(), 3);
}

TEST(SelfUpdater, CheckTwiceDuringAPassRunsOneMorePass) {
  Fixture x;
  REQUIRE_PEER(x);
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.0")));
  std::jthread loop([&](std::stop_token st) { s->Run(st); });
  // Holding the feed keeps the first pass in "checking", so the next two checks arrive during it.
  x.client->hold(true);
  ASSERT_TRUE(x.f.app->UpdateAction("check"));
  ASSERT_TRUE(eventually([&] { return x.client->feeds.load() == 1; }));
  EXPECT_EQ(s->Info().State, "checking");
  ASSERT_TRUE(x.f.app->UpdateAction("check"));
  ASSERT_TRUE(x.f.app->UpdateAction("check"));
  x.client->hold(false);
  // The two checks made during the pass merge into a single extra pass: 2 feed requests in all,
  // not 3.
  ASSERT_TRUE(eventually([&] { return x.client->feeds.load() == 2 && s->Info().State == "uptodate"; }));
  // The pause shows that no third pass follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x.client->feeds.load(), 2);
  EXPECT_EQ(x.f.countLogged("update: Drovelin launcher 1.0.1 is up to date"), 2) << "asked-for passes log";
}

TEST(SelfUpdater, AKickForAnOutdatedClientStartsACheck) {
  Fixture x;
  REQUIRE_PEER(x);
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.0")));
  std::jthread loop([&](std::stop_token st) { s->Run(st); });
  // A kick for another reason starts no check; only the "Outdated client" reason does.
  x.f.app->afterKick("You were kicked: Bad name");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(x.client->feeds.load(), 0);
  x.f.app->afterKick("Outdated client");
  ASSERT_TRUE(eventually([&] { return x.client->feeds.load() == 1; }));
  EXPECT_TRUE(x.f.logged("update: the server wants a newer launcher; checking for updates"));

  // With updates turned off, the updater still exists but ignores the kick and logs nothing.
  Fixture off;
  auto o = off.options(off.feed("ok", "1.0.0"));
  o.Off = true;
  SelfUpdater::NewSelfUpdater(*off.f.app, o);
  off.f.app->afterKick("Outdated client");
  EXPECT_FALSE(off.f.logged("update: the server wants a newer launcher; checking for updates"));
}

TEST(SelfUpdater, TheFirstRunAfterAnUpdateStartsWithAnEmptyStagingFolder) {
  Fixture x;
  REQUIRE_PEER(x);
  std::filesystem::create_directories(x.staging());
  // A file staged for the version now running is left from the update just installed; UpdatedFrom
  // set to 1.0.0 must clear it.
  testing::writeText(x.staging() / "drovelin-launcher-1.0.1-linux-amd64", "installed already");
  auto o = x.options(x.feed("ok", "1.0.1"));
  o.UpdatedFrom = "1.0.0";
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, o);
  EXPECT_EQ(s->Info().UpdatedFrom, "1.0.0");
  EXPECT_EQ(x.f.app->Status()["update"]["updatedFrom"], "1.0.0");
  EXPECT_TRUE(x.stagedNames().empty());
}

}  // namespace
}  // namespace drovelin

namespace drovelin {
namespace {

// A game server whose port takes connections (the system's backlog does) and never says a word:
// the join session stays in its handshake for as long as the test needs.
struct SilentServer {
  // Stays null if Listen fails; the test asserts it before calling address.
  std::shared_ptr<sock::TcpListener> ln;
  SilentServer() {
    // Port 0 lets the system pick a free port, which Port() then reports.
    auto l = sock::TcpListener::Listen(0);
    if (l) ln = std::move(*l);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(ln->Port()); }
};

TEST(SelfUpdater, AJoinSessionPostponesTheTimerAndRefusesARestart) {
  Fixture x;
  REQUIRE_PEER(x);
  x.f.useUserFolder();
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.2")));
  // A staged release puts the state at "ready", whose timer is due in 30 minutes.
  ASSERT_TRUE(s->StartupUpdate({}));
  ASSERT_EQ(s->Info().State, "ready");
  const int feedsBefore = x.client->feeds.load();

  SilentServer server;
  ASSERT_TRUE(server.ln);
  // The join never finishes its handshake against the silent server, so the app stays Busy.
  ASSERT_TRUE(x.f.app->Join("", server.address(), "dev-key"));
  ASSERT_TRUE(x.f.app->Busy());
  auto refused = x.f.app->UpdateAction("restart");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "leave the server first: installing the update restarts the launcher");
  EXPECT_FALSE(s->RestartRequested().tryTake());

  // The loop's timer finds the session and waits 15 more minutes instead of checking.
  const int base = x.f.clock.sleepers();
  std::jthread loop([&](std::stop_token st) { s->Run(st); });
  ASSERT_TRUE(eventually([&] { return x.f.clock.sleepers() > base; }));
  // The timer comes due while the session lasts, so it must postpone instead of fetching the feed.
  x.f.clock.advance(std::chrono::minutes(30));  // "ready": the next check is due in 30 minutes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(x.f.app->Busy()) << "the session must last through the test";
  EXPECT_EQ(x.client->feeds.load(), feedsBefore);
  // An asked-for check runs whether or not a session exists.
  ASSERT_TRUE(x.f.app->UpdateAction("check"));
  ASSERT_TRUE(eventually([&] { return x.client->feeds.load() == feedsBefore + 1; }));
  // Ending the session lets the test finish without a join still pending.
  x.f.app->Disconnect();
}

}  // namespace
}  // namespace drovelin

namespace drovelin {
namespace {

// A game server peer (tests/e2e/with_game_peers.py) that kicks at the version check.
Outcome peerBehaviour(const json& b) {
  // POSTs the behaviour as JSON to the game peer's control address; any status other than 200
  // fails with that status in the text.
  net::HttpRequest req;
  req.method = "POST";
  req.url = env("DROVELIN_GAME_CONTROL_BARE") + "/behaviour";
  req.body = b.dump();
  req.hasBody = true;
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = net::makeHttpClient()->send(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(Error("behaviour: " + std::to_string(res->status)));
  return ok();
}

TEST(SelfUpdater, AServerKickForAnOutdatedClientStartsACheck) {
  Fixture x;
  REQUIRE_PEER(x);
  if (env("DROVELIN_GAME_PEER_BARE").empty()) FAIL() << "run through tests/e2e/with_game_peers.py";
  x.f.useUserFolder();
  auto s = SelfUpdater::NewSelfUpdater(*x.f.app, x.options(x.feed("ok", "1.0.0")));
  std::jthread loop([&](std::stop_token st) { s->Run(st); });
  // The peer is told to kick at the version check with the reason "Outdated client", before the
  // join that meets it.
  ASSERT_TRUE(peerBehaviour({{"kickAt", "version"}, {"kickReason", "Outdated client"}}));
  ASSERT_TRUE(x.f.app->Join("", env("DROVELIN_GAME_PEER_BARE"), "dev-key"));
  ASSERT_TRUE(eventually([&] { return x.client->feeds.load() == 1 && s->Info().State == "uptodate"; }))
      << x.f.app->State().state << ": " << x.f.app->State().detail;
  EXPECT_TRUE(x.f.logged("update: the server wants a newer launcher; checking for updates"));
  // The kick ends the session, so the app is no longer Busy.
  EXPECT_FALSE(x.f.app->Busy());
  // Posts an empty behaviour object to the peer once the check is seen.
  ASSERT_TRUE(peerBehaviour(json::object()));
}

}  // namespace
}  // namespace drovelin
