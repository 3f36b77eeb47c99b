// The application's side of the game bridge over a real loopback bridge, with the test playing the
// in-game mod: the hint file, refusals as warnings, the game's control messages, a connected mod as
// the running game, and a taken bridge port.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "bridge/bridge.h"
#include "platform/socket.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::AppFixture;
using drovelin::testing::readText;
using drovelin::testing::writeText;
namespace fs = std::filesystem;

TEST(AppBridge, HintFileIsWrittenForTheUserFolderOrItsFailureNamed) {
  AppFixture f;
  const fs::path user = f.dir / "user";
  fs::create_directories(user);
  SettingsUpdate u;
  u.userFolder = user.string();
  ASSERT_TRUE(f.app->UpdateSettings(u));
  json hint = json::parse(readText(bridge::hintPath(user)), nullptr, false);
  ASSERT_TRUE(hint.is_object()) << readText(bridge::hintPath(user));
  EXPECT_EQ(hint["port"], f.app->Bridge().Port());
  EXPECT_EQ(hint["secret"], f.app->Bridge().Secret());

  // A file where the hint's folder should be: the warning names the hint file and the cause.
  const fs::path blocked = f.dir / "blocked";
  fs::create_directories(blocked);
  writeText(blocked / "settings", "in the way");
  u.userFolder = blocked.string();
  ASSERT_TRUE(f.app->UpdateSettings(u));
  const std::string line = f.loggedStartingWith("warning: cannot write ");
  EXPECT_TRUE(line.starts_with(strf("warning: cannot write %s: ", bridge::hintPath(blocked)))) << line;
  EXPECT_GT(line.size(), strf("warning: cannot write %s: ", bridge::hintPath(blocked)).size()) << line;
}

namespace {

using drovelin::testing::ScriptedMod;
using drovelin::testing::eventually;
using namespace std::chrono_literals;

bool hasWarning(AppFixture& f, const std::string& text) {
  for (const auto& w : f.app->warnings())
    if (w == text) return true;
  return false;
}

// Sends `payload` and then a log marker; once the marker is logged the bridge's reader has
// handled `payload` (frames of one connection are handled in order).
void sendAndSettle(AppFixture& f, ScriptedMod& mod, const std::string& payload) {
  static int n = 0;
  const std::string marker = strf("marker %d", ++n);
  mod.send(payload);
  mod.send(json{{"msg", marker}}.dump().insert(0, "DV:log"));
  ASSERT_TRUE(eventually([&] { return f.logged("[game] " + marker); })) << payload;
}

// Refuses one connection of the given kind and returns once the application has heard of it
// (the bridge closes a refused connection after telling the application).
void refuse(AppFixture& f, const std::string& kind) {
  std::unique_ptr<ScriptedMod> mod;
  if (kind == "outdated") mod = std::make_unique<ScriptedMod>(f.app->Bridge().Port(), "", false);
  else if (kind == "unreadable") mod = std::make_unique<ScriptedMod>(f.app->Bridge().Port(), "");
  else mod = std::make_unique<ScriptedMod>(f.app->Bridge().Port(), std::string(64, '0'));
  ASSERT_TRUE(mod->waitEnded()) << kind;
  ASSERT_TRUE(mod->waitControl("reject")) << kind;
  EXPECT_EQ(mod->controls("reject").at(0)["kind"], kind);
}

const std::string kOutdatedWarning =
    "BeamNG.drive is running an older Drovelin mod than this launcher, so the launcher refused its connection. "
    "Close the game; the launcher updates the mod when it starts the game again.";
const std::string kMismatchWarning =
    "The launcher refused connections to its game bridge that had the wrong secret. If BeamNG.drive does not "
    "connect, restart the game.";

}  // namespace

TEST(AppBridge, RefusalsBecomeWarningsAtOnceOrFromTheThird) {
  AppFixture f;
  const fs::path user = f.useUserFolder();
  const std::string unreadableWarning = "BeamNG.drive could not read the launcher's connection file (" +
                                        bridge::hintPath(user).string() +
                                        "). Check that the BeamNG.drive user folder in Settings is the one the game uses.";
  auto accepted = [&] {
    ScriptedMod ok(f.app->Bridge().Port(), f.app->Bridge().Secret());
    ASSERT_TRUE(ok.waitControl("voice"));
  };
  // Two wrong secrets say nothing; an accepted hello starts the count again.
  refuse(f, "mismatch");
  refuse(f, "mismatch");
  EXPECT_FALSE(hasWarning(f, kMismatchWarning));
  accepted();
  refuse(f, "mismatch");
  refuse(f, "unreadable");
  EXPECT_FALSE(hasWarning(f, kMismatchWarning));
  EXPECT_FALSE(hasWarning(f, unreadableWarning));
  // The third refusal since the hello warns about its own kind, and so does every later one.
  refuse(f, "unreadable");
  EXPECT_TRUE(hasWarning(f, unreadableWarning));
  EXPECT_FALSE(hasWarning(f, kMismatchWarning));
  refuse(f, "mismatch");
  EXPECT_TRUE(hasWarning(f, kMismatchWarning));
  // An outdated mod is worth a warning at once, and each warning is there once.
  accepted();
  EXPECT_FALSE(hasWarning(f, kOutdatedWarning));
  refuse(f, "outdated");
  EXPECT_TRUE(hasWarning(f, kOutdatedWarning));
  refuse(f, "outdated");
  int outdated = 0;
  for (const auto& w : f.app->warnings()) outdated += w == kOutdatedWarning;
  EXPECT_EQ(outdated, 1);
}

TEST(AppBridge, ShowRequestsFromTheGameAreThrottled) {
  AppFixture f;
  ScriptedMod mod(f.app->Bridge().Port(), f.app->Bridge().Secret());
  ASSERT_TRUE(mod.waitControl("voice"));
  sendAndSettle(f, mod, "DV:show{}");
  sendAndSettle(f, mod, "DV:show{}");
  EXPECT_EQ(f.countLogged("the game asked for the launcher window"), 1);
  EXPECT_TRUE(f.app->ShowRequests().tryTake());
  EXPECT_FALSE(f.app->ShowRequests().tryTake());
  // Two seconds later the game may ask again.
  f.clock.advance(2s);
  sendAndSettle(f, mod, "DV:show");
  EXPECT_EQ(f.countLogged("the game asked for the launcher window"), 2);
  EXPECT_TRUE(f.app->ShowRequests().tryTake());
}

TEST(AppBridge, LogAndUnknownControlMessages) {
  AppFixture f;
  ScriptedMod mod(f.app->Bridge().Port(), f.app->Bridge().Secret());
  ASSERT_TRUE(mod.waitControl("voice"));
  struct Case {
    std::string payload, level, msg;  // the log line it gives; empty msg: none
  };
  const std::string longName(100, 'n');
  const std::vector<Case> cases = {
      {R"(DV:log{"level":"warn","msg":"tyres cold"})", "WARN", "[game] tyres cold"},
      {R"(DV:log{"LEVEL":"error","Msg":"keys in any case"})", "ERROR", "[game] keys in any case"},
      {R"(DV:log{"msg":"no level"})", "INFO", "[game] no level"},
      {R"(DV:log{"level":"debug","msg":"own level"})", "DEBUG", "[game] own level"},
      {"DV:log{not json", "INFO", "[game] "},
      {"DV:frobnicate{}", "INFO", "bridge: unknown control message DV:frobnicate"},
      {"DV:" + longName + "{\"a\":1}", "INFO", "bridge: unknown control message DV:" + longName.substr(0, 80) + "\xE2\x80\xA6"},
      // Read and dropped, or nothing to do without a session: no line at all.
      {"DV:ptt{bad json", "", ""},
      {R"(DV:voicemute{"muted":true})", "", ""},
      {"DV:leave{}", "", ""},
  };
  for (const Case& c : cases) {
    const uint64_t before = f.log->lastSeq();
    sendAndSettle(f, mod, c.payload);
    std::vector<LogLine> lines = f.log->since(before);
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // the marker
    if (c.msg.empty()) {
      EXPECT_TRUE(lines.empty()) << c.payload << ": " << (lines.empty() ? "" : lines[0].msg);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.payload;
    EXPECT_EQ(lines[0].level, c.level) << c.payload;
    EXPECT_EQ(lines[0].msg, c.msg) << c.payload;
  }
  EXPECT_EQ(f.app->State().state, "idle");
}

// A connected mod is the game running, even with no game process in sight: the status says so,
// Play refuses and neither Play nor a refresh switches the game's mods back for playing alone.
TEST(AppBridge, ConnectedModCountsAsTheRunningGame) {
  AppFixture f;
  const fs::path user = f.dir / "user";
  fs::create_directories(user / "mods");
  fs::create_directories(user / "settings" / "drovelin");
  // The game's mods as a server session left them: the player's own mod off and recorded.
  const std::string db =
      R"({"mods":{"my_car":{"active":false,"fullpath":"/mods/my_car.zip"},)"
      R"("srv":{"active":true,"fullpath":"/mods/drovelin/srv.zip"}}})";
  const std::string record = R"({"off":["my_car"]})";
  writeText(user / "mods" / "db.json", db);
  writeText(user / "settings" / "drovelin" / "mods-off.json", record);

  ScriptedMod mod(f.app->Bridge().Port(), f.app->Bridge().Secret());
  ASSERT_TRUE(mod.waitControl("voice"));
  ASSERT_FALSE(f.plat->gameRunning());
  SettingsUpdate u;
  u.userFolder = user.string();
  ASSERT_TRUE(f.app->UpdateSettings(u));  // refreshes the game
  EXPECT_EQ(readText(user / "mods" / "db.json"), db) << "the refresh switched mods under a connected game";
  EXPECT_TRUE(f.app->Status()["game"]["running"].get<bool>());
  auto played = f.app->Play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().text(), "BeamNG.drive is already running");
  EXPECT_EQ(f.plat->launches.load(), 0);
  EXPECT_EQ(readText(user / "mods" / "db.json"), db);
  EXPECT_EQ(readText(user / "settings" / "drovelin" / "mods-off.json"), record);
  EXPECT_FALSE(f.logged("starting BeamNG.drive\xE2\x80\xA6"));

  // Once the mod has gone and no game runs, the status says so and a refresh switches back.
  mod.close();
  ASSERT_TRUE(eventually([&] { return !f.app->Bridge().Mod(); }));
  f.clock.advance(3s);
  EXPECT_FALSE(f.app->Status()["game"]["running"].get<bool>());
  f.app->RefreshGame();
  EXPECT_NE(readText(user / "mods" / "db.json"), db);
  EXPECT_EQ(readText(user / "settings" / "drovelin" / "mods-off.json"), R"({"off":[]})");
}

// With the bridge's port taken by another program the launcher still starts; the status shows
// the configured port as not listening and the bridge's error as a warning.
TEST(AppBridge, TakenBridgePortIsAWarning) {
  auto taken = sock::TcpListener::Listen(0);
  ASSERT_TRUE(taken) << taken.error().text();
  const int port = (*taken)->Port();
  AppFixture f([&](Options& o) { o.BridgePort = port; });
  const std::string prefix =
      strf("bridge: cannot listen on 127.0.0.1:%d (is another launcher running?): ", port);
  ojson st = f.app->Status();
  EXPECT_EQ(st["bridge"]["port"], port);
  EXPECT_FALSE(st["bridge"]["listening"].get<bool>());
  bool warned = false;
  for (const auto& w : st["warnings"]) warned |= w.get<std::string>().starts_with(prefix);
  EXPECT_TRUE(warned) << st["warnings"].dump();
  const std::string line = f.loggedStartingWith("error: " + prefix);
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(f.app->Bridge().Port(), 0);
}
