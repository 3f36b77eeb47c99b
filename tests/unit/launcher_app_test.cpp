// The application object: status record, state changes, warnings, show requests, quitting.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/strf.h"
#include "fake_platform.h"
#include "launcher/app.h"
#include "test_util.h"

using namespace drovelin;
using namespace std::chrono_literals;
using drovelin::testing::FakePlatform;
using drovelin::testing::TempDir;

namespace {

// Each test builds its own App on a fresh temporary data folder, with a fake platform and a fake
// clock that moves only when the test advances it, so results do not depend on the real machine.
// Calling make again after app.reset() loads the same data folder, which acts as a restart.
struct Fixture {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(1000, clock);
  std::unique_ptr<App> app;
  int bridgePort = 0;

  // A blank master address leaves the choice to NewApp. The bridge gets a free TCP port on each
  // call, and bridgePort keeps it so the status record can be compared against it.
  void make(std::string master = "") {
    Options o;
    o.DataDir = dir / "data";
    o.Platform = plat;
    o.Logger = log;
    o.Clock = &clock;
    o.MasterURL = std::move(master);
    o.BridgePort = bridgePort = drovelin::testing::freeTcpPort();
    auto made = App::NewApp(std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    app = std::move(*made);
  }
};

// Lists an object's keys in iteration order; FreshStatusRecord compares this list with a fixed
// sequence, so the order of the status keys is part of what is tested.
std::vector<std::string> keysOf(const ojson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(App, FreshStatusRecord) {
  Fixture f;
  f.make();
  ASSERT_TRUE(f.app->Start());
  ojson st = f.app->Status();
  // A fresh record has exactly these keys in this order; keys such as authNote, signingIn,
  // steamPending or link appear only when set, as the later tests show.
  EXPECT_EQ(keysOf(st), (std::vector<std::string>{"product", "version", "user", "state", "bridge", "game", "warnings",
                                                   "favorites", "played", "known", "lastDirect", "logSeq",
                                                   "allowedMods", "voice"}));
  EXPECT_EQ(st["product"], "Drovelin");
  EXPECT_TRUE(st["user"].is_null());
  EXPECT_EQ(st["state"]["state"], "idle");
  EXPECT_EQ(st["state"]["detail"], "");
  EXPECT_EQ(st["state"]["playerId"], -1);
  // since is the fake clock's time at construction, written as RFC 3339 text.
  EXPECT_EQ(st["state"]["since"], rfc3339(f.clock.now()));
  for (const char* list : {"favorites", "played"}) EXPECT_EQ(st[list], ojson::array()) << list;
  // Nothing of the game was found on this fake system: detection says so.
  EXPECT_EQ(st["warnings"], ojson::array({"BeamNG.drive was not found through Steam. Set the install folder in Settings "
                                          "(only needed to start the game without Steam).",
                                          "The BeamNG.drive user folder /nonexistent/Local/BeamNG/BeamNG.drive/current "
                                          "does not exist. Start the game once or set the folder in Settings."}));
  EXPECT_TRUE(st["known"].is_null());
  // By this point the logger already holds lines, and logSeq reports the latest sequence number.
  EXPECT_EQ(st["logSeq"], f.log->lastSeq());
  EXPECT_GT(f.log->lastSeq(), 0u);
  EXPECT_EQ(st["bridge"].dump(), strf(R"({"port":%d,"listening":true,"modConnected":false})", f.bridgePort));
  EXPECT_EQ(st["game"]["detected"].dump(),
            R"({"installDir":"","userFolder":"/nonexistent/Local/BeamNG/BeamNG.drive/current","userFolderExists":false})");
  EXPECT_EQ(st["voice"]["talking"], ojson::array());
  EXPECT_EQ(st["voice"]["speakers"].size(), 2u);
  EXPECT_FALSE(st["voice"].contains("error"));
}

TEST(App, MasterAddressIsCleanedOrBuiltIn) {
  Fixture a;
  a.make("  https://master.example.test///  ");
  // Blanks around the given master address and trailing slashes are removed.
  EXPECT_EQ(a.app->masterURL(), "https://master.example.test");
  Fixture b;
  b.make("   ");
  // A blank address falls back to a built-in https address.
  EXPECT_TRUE(b.app->masterURL().starts_with("https://"));
  EXPECT_NE(b.app->masterURL(), "");
}

TEST(App, SetStateLogsAndNotifiesOncePerChange) {
  Fixture f;
  f.make();
  std::vector<std::string> sent;
  // Captures each message meant for the game as its name followed by the dumped JSON body.
  f.app->sendControl = [&](std::string_view name, const json& body) { sent.push_back(std::string(name) + body.dump()); };
  uint64_t before = f.log->lastSeq();
  // Advancing first shows that since takes the clock time of the change, not the time of
  // construction.
  f.clock.advance(3s);
  f.app->setState(nullptr, "connecting", "Connecting to server");
  SysTime since = f.app->State().since;
  EXPECT_EQ(since, f.clock.now());
  f.clock.advance(1s);
  f.app->setState(nullptr, "connecting", "Connecting to server");  // same: no log, no message
  EXPECT_EQ(f.app->State().since, since);
  // Of the two identical calls, only the first wrote a log line.
  EXPECT_EQ(f.log->lastSeq(), before + 1);
  EXPECT_EQ(f.log->since(before).back().msg, "[connecting] Connecting to server");
  ASSERT_EQ(sent.size(), 1u);
  // The body is a plain json, so its keys come out sorted (detail, playerId, state), unlike the
  // ordered status record.
  EXPECT_EQ(sent[0], R"(state{"detail":"Connecting to server","playerId":-1,"state":"connecting"})");
  // A change without detail notifies the game but writes no log line.
  f.app->setState(nullptr, "idle", "");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(f.log->lastSeq(), before + 1);
  // The change function runs with the record.
  f.app->setState(nullptr, "ingame", "Playing", [](StateInfo& s) { s.playerId = 4; s.map = "/levels/x/info.json"; });
  EXPECT_EQ(f.app->State().playerId, 4);
  // A session that is not the current one cannot change the state.
  int other = 0;
  // The first argument names the session making the change. nullptr is accepted here, while the
  // address of an unrelated variable is not the current session, so the call is ignored.
  f.app->setState(&other, "error", "stale session");
  EXPECT_EQ(f.app->State().state, "ingame");
}

TEST(App, WarningsKeepOrderWithoutDuplicates) {
  Fixture f;
  f.make();
  // Detection may already have added warnings at construction, so only the entries after those are
  // compared.
  size_t detected = f.app->warnings().size();
  f.app->addWarning("b");
  f.app->addWarning("a");
  // The second "b" is dropped, and the first keeps its place ahead of "a".
  f.app->addWarning("b");
  auto w = f.app->warnings();
  EXPECT_EQ(std::vector<std::string>(w.begin() + long(detected), w.end()), (std::vector<std::string>{"b", "a"}));
}

TEST(App, ShowRequestsCollapse) {
  Fixture f;
  f.make();
  // Two requests before anyone takes them leave a single pending signal.
  f.app->RequestShow();
  f.app->RequestShow();
  EXPECT_TRUE(f.app->ShowRequests().tryTake());
  EXPECT_FALSE(f.app->ShowRequests().tryTake());

  // Five requests of the game within a second: one show request, one log line.
  uint64_t before = f.log->lastSeq();
  // Each pass takes the request at once, so the collapse seen here comes from the time between the
  // game's requests, not from a signal still pending. Five requests 200 ms apart fall within one
  // second and produce one log line.
  for (int i = 0; i < 5; ++i) {
    f.app->gameAsksShow();
    f.app->ShowRequests().tryTake();  // even when the window reacted at once
    f.clock.advance(200ms);
  }
  EXPECT_EQ(f.log->lastSeq(), before + 1);
  // After a quiet gap of 2 s, a request from the game produces a show request again.
  f.clock.advance(2s);
  f.app->gameAsksShow();
  EXPECT_TRUE(f.app->ShowRequests().tryTake());
}

TEST(App, QuitFromManyThreadsClosesOnce) {
  Fixture f;
  f.make();
  {
    // Four threads call Quit at once. The jthreads join when the block ends, so the check below
    // runs after all four calls.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { f.app->Quit(); });
  }
  EXPECT_TRUE(f.app->Quitting().closed());
}

TEST(App, KeepAliveReasons) {
  Fixture f;
  f.make();
  // While the game is not running there is no reason to stay alive, shown as an empty string.
  EXPECT_EQ(f.app->KeepAlive(), "");
  f.plat->running = true;
  // The running test asks the system at most once every 2 seconds.
  f.clock.advance(1900ms);
  EXPECT_EQ(f.app->KeepAlive(), "");
  // This is 2.1 s after the first query, so the cached answer is stale and the fake platform's
  // running flag is read again.
  f.clock.advance(200ms);
  EXPECT_EQ(f.app->KeepAlive(), "BeamNG.drive is running");
}

TEST(App, SettingsUpdatesAreSavedAndSurviveARestart) {
  Fixture f;
  f.make();
  SettingsUpdate u;
  // The blanks around the folder are trimmed before saving.
  u.installDir = "  /games/BeamNG ";
  u.favorites = std::vector<std::string>{"s1", "s2"};
  ASSERT_TRUE(f.app->UpdateSettings(u));
  EXPECT_EQ(f.app->Settings().installDir, "/games/BeamNG");
  SettingsUpdate clear;
  // An empty vector is set, which differs from a field left unset: favorites is cleared and
  // installDir is left alone.
  clear.favorites = std::vector<std::string>{};
  ASSERT_TRUE(f.app->UpdateSettings(clear));
  EXPECT_EQ(f.app->Settings().installDir, "/games/BeamNG");  // untouched fields stay
  // Making the App again reads the same launcher.json, as a restart would.
  f.app.reset();
  f.make();
  EXPECT_EQ(f.app->Settings().installDir, "/games/BeamNG");
  EXPECT_TRUE(f.app->Settings().favorites.empty());
  // After Stop, operations are refused instead of starting work.
  f.app->Stop();
  EXPECT_FALSE(f.app->UpdateSettings(u));
}

TEST(App, SavedLoginFromAnotherPcLeavesANote) {
  Fixture f;
  fs::create_directories(f.dir / "data");
  // The fake platform seals a secret as base64 of a PC name, a bar and the secret, as
  // PlainTokenIsProtectedAtOnce shows with this-pc. A token sealed under another PC name cannot be
  // unsealed here.
  drovelin::testing::writeText(f.dir / "data/launcher.json",
                               R"({"username":"ana","favorites":["x"],"tokenProtected":")" + base64Encode("other-pc|tok") + "\"}");
  f.make();
  ojson st = f.app->Status();
  EXPECT_EQ(st["authNote"], "Your saved sign-in can't be used on this PC, please sign in again.");
  EXPECT_EQ(st["favorites"], ojson::array({"x"}));
  // The unreadable token is dropped, while the other saved settings still load.
  EXPECT_EQ(f.app->Settings().token, "");
  bool logged = false;
  for (const auto& l : f.log->since(0))
    logged |= l.level == "WARN" && l.msg.starts_with("warning: the saved login can't be read on this PC") &&
              l.msg.ends_with("; sign in again");
  EXPECT_TRUE(logged);
}

TEST(App, PlainTokenIsProtectedAtOnce) {
  Fixture f;
  fs::create_directories(f.dir / "data");
  // A token stored in plain form is loaded, then the file is rewritten at once with only the
  // sealed form.
  drovelin::testing::writeText(f.dir / "data/launcher.json", R"({"token":"tok"})");
  f.make();
  EXPECT_EQ(f.app->Settings().token, "tok");
  json j = json::parse(drovelin::testing::readText(f.dir / "data/launcher.json"));
  EXPECT_FALSE(j.contains("token"));
  EXPECT_EQ(*base64Decode(j["tokenProtected"].get<std::string>()), "this-pc|tok");
  EXPECT_EQ(f.log->since(0).back().msg, "encrypted the saved login token");
}

TEST(App, PlainTokenWithoutRememberMeIsRemovedNotEncrypted) {
  Fixture f;
  fs::create_directories(f.dir / "data");
  // With rememberMe off, the plain token is neither kept in memory nor sealed, and the file is
  // rewritten without it.
  drovelin::testing::writeText(f.dir / "data/launcher.json", R"({"token":"tok","rememberMe":false})");
  f.make();
  EXPECT_EQ(f.app->Settings().token, "");
  json j = json::parse(drovelin::testing::readText(f.dir / "data/launcher.json"));
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("tokenProtected"));
  for (const auto& l : f.log->since(0)) EXPECT_NE(l.msg, "encrypted the saved login token");
  EXPECT_EQ(f.log->since(0).back().msg,
            "removed the saved login token, which was kept in plain form (remember me is off)");
}
