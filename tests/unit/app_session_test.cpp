// Join sessions of the application against the game server peer (a server without mods, over
// real loopback TCP and UDP; tests/e2e/with_game_peers.py starts it), with the test playing the
// in-game mod on the real bridge: joins ended at every moment around the wait for the game, the
// order of the "state" messages the game gets, the packets held for a game that is not there yet,
// the decision to start the game, and what the game's mod does to an attached session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "core/base64.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "net/http_client.h"
#include "platform/sys.h"

using namespace drovelin;
using drovelin::testing::eventually;
using namespace std::chrono_literals;
using drovelin::testing::AppFixture;
using drovelin::testing::ScriptedMod;
namespace fs = std::filesystem;

namespace {

using drovelin::testing::env;

#define NEED_PEER() \
  if (env("DROVELIN_GAME_PEER_BARE").empty()) GTEST_SKIP() << "no game server peer (run through with_game_peers.py)"

const std::string kWaiting = "Waiting for BeamNG.drive\xE2\x80\xA6";
const std::string kWaitingForMod =
    "Waiting for the Drovelin mod in BeamNG.drive\xE2\x80\xA6 (if the game was just updated, enable mods in its main "
    "menu, or close the game and join again)";

// The peer's control API.
struct Peer {
  std::string base = env("DROVELIN_GAME_CONTROL_BARE");
  std::shared_ptr<net::HttpClient> http = net::makeHttpClient();
  // `mustWork` false: a refusal is expected now and then (the player may have gone).
  json call(const std::string& method, const std::string& path, const json* body = nullptr, bool mustWork = true) {
    net::HttpRequest req;
    req.method = method;
    req.url = base + path;
    if (body) {
      req.body = body->dump();
      req.hasBody = true;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = http->send(req);
    EXPECT_TRUE(!mustWork || (res && res->status == 200)) << path << (res ? " " + res->body : " " + res.error().text());
    if (!res || res->status != 200 || res->body.empty()) return json();
    return json::parse(res->body);
  }
  void sendFrame(int64_t player, std::string_view payload, bool mustWork = true) {
    json b{{"player", player}, {"frame", base64Encode(payload)}};
    call("POST", "/send", &b, mustWork);
  }
  std::vector<std::string> receivedTcp(int64_t player) {
    std::vector<std::string> out;
    json all = call("GET", "/received?player=" + std::to_string(player));
    for (const json& p : all["packets"])
      if (p["via"] == "tcp") out.push_back(*base64Decode(p["data"].get<std::string>()));
    return out;
  }
};

#ifdef __linux__
int openSockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
  }
  return n;
}
#endif

// An application with a user folder, joining the peer with a developer key.
struct SessionFixture : AppFixture {
  SessionFixture() { useUserFolder(); }
  Outcome join() { return app->Join("", env("DROVELIN_GAME_PEER_BARE"), "dev-key"); }
  bool waitState(const std::string& state, const std::string& detail, std::chrono::milliseconds limit = 10000ms) {
    return eventually(
        [&] {
          StateInfo st = app->State();
          return st.state == state && st.detail == detail;
        },
        limit);
  }
  std::string stateText() {
    StateInfo st = app->State();
    return st.state + ": " + st.detail;
  }
};

}  // namespace

// Joins ended by a disconnect at every moment from the "Waiting for BeamNG.drive…" state into
// the wait for the game's mod (the UDP socket just opened, the relay starting): each ends as
// "Disconnected", and no socket of any of them stays open.
TEST(AppSession, JoinDisconnectRoundsAroundTheWaitForTheGame) {
  NEED_PEER();
  SessionFixture f;
  f.plat->running = true;  // the game runs without the mod: the session waits for it
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  std::atomic<int> ended{0};
  f.app->sendControl = [&](std::string_view name, const json& body) {
    if (name != "state") return;
    if (body.value("detail", "") == "Disconnected") ended.fetch_add(1);
    if (body.value("detail", "") != kWaiting) return;
    {
      std::lock_guard lock(mu);
      ++waiting;
    }
    cv.notify_all();
  };
#ifdef __linux__
  const int baseline = openSockets();
#endif
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(f.join()) << round;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting > round; })) << round << ": " << f.stateText();
    }
    // 0 to 2 ms after the state was sent, in 100 µs steps.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 21)));
    f.app->Disconnect();
    ASSERT_TRUE(f.waitState("idle", "Disconnected")) << round << ": " << f.stateText();
    ASSERT_FALSE(f.app->Busy());
  }
#ifdef __linux__
  EXPECT_TRUE(eventually([&] { return openSockets() <= baseline; }, 5000ms))
      << openSockets() << " sockets open, " << baseline << " before the joins";
#endif
  EXPECT_EQ(ended.load(), kRounds);  // one ending each, told to the game
}

// The server's "Sn" packets (each one puts the state to "ingame") and map changes (back to
// "loading") in bursts that race a disconnect: the last "state" the game gets is the idle one.
// Sending "ingame" is made slow (the test's observer sleeps in it) so that a disconnect often
// lands between the change of the state and its message.
TEST(AppSession, LastStateTheGameGetsAfterBurstsRacingADisconnectIsIdle) {
  NEED_PEER();
  SessionFixture f;
  Peer peer;
  f.app->sendControl = [&](std::string_view name, const json& body) {
    if (name == "state" && body.value("state", "") == "ingame") std::this_thread::sleep_for(3ms);
  };
  ScriptedMod mod(f.app->Bridge().Port(), f.app->Bridge().Secret());
  ASSERT_TRUE(mod.waitControl("voice"));
  for (int round = 0; round < 12; ++round) {
    const size_t joins = mod.controls("join").size();
    ASSERT_TRUE(f.join()) << round;
    ASSERT_TRUE(mod.waitFor([&](const auto& fs) { return ScriptedMod::controlsIn(fs, "join").size() > joins; }, 20s))
        << round << ": " << f.stateText();
    const int64_t player = f.app->State().playerId;
    std::jthread burst([&] {
      for (int i = 0; i < 12; ++i) {
        peer.sendFrame(player, "Sn" + std::to_string(i), false);
        peer.sendFrame(player, "M/levels/map" + std::to_string(i) + "/info.json", false);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 4 * round));
    f.app->Disconnect();
    burst.join();
    ASSERT_TRUE(f.waitState("idle", "Disconnected")) << round;
    // Whatever was still on its way has arrived.
    std::this_thread::sleep_for(150ms);
    std::vector<json> states = mod.controls("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (json{{"detail", "Disconnected"}, {"playerId", -1}, {"state", "idle"}})) << round;
  }
}

// Server packets that arrive while the game is not there yet are held for it, and let go of as
// soon as the session ends, not when the next one starts.
TEST(AppSession, PacketsHeldForTheGameAreReleasedWhenTheSessionEnds) {
  NEED_PEER();
  SessionFixture f;
  Peer peer;
  f.plat->running = true;
  ASSERT_TRUE(f.join());
  ASSERT_TRUE(f.waitState("loading", kWaitingForMod)) << f.stateText();
  const int64_t player = f.app->State().playerId;
  const std::string big(512 * 1024, 'x');
  for (char tag : {'A', 'B', 'C'}) peer.sendFrame(player, std::string(1, tag) + big);
  ASSERT_TRUE(eventually([&] { return f.app->queuedForGame() >= 3 * big.size(); })) << f.app->queuedForGame();
  f.app->Disconnect();
  EXPECT_EQ(f.app->queuedForGame(), 0u);
  EXPECT_EQ(f.app->State().state, "idle");
}

// Whether to start the game is asked of the system at that moment: a "not running" answer from
// the status a moment before the player started the game by hand does not start a second copy.
TEST(AppSession, JoinAsksTheSystemWhetherTheGameRuns) {
  NEED_PEER();
  SessionFixture f;
  EXPECT_FALSE(f.app->Status()["game"]["running"].get<bool>());  // cached for 2 s (the clock stands)
  f.plat->running = true;
  ASSERT_TRUE(f.join());
  ASSERT_TRUE(f.waitState("loading", kWaitingForMod)) << f.stateText();
  EXPECT_EQ(f.plat->launches.load(), 0);
  f.app->Disconnect();
}

// An attached session and the game's mod: "H" moves the state and goes to the server, round
// trips reach the game as "ping", and the mod reconnecting, going away or asking to leave ends
// the session with its own sentence.
TEST(AppSession, TheGameOfAnAttachedSession) {
  NEED_PEER();
  struct Ending {
    std::string how, state, detail;
  };
  for (const Ending& e : std::vector<Ending>{
           {"reconnect", "error", "BeamNG.drive reconnected to the launcher; the session was closed"},
           {"departure", "error", "BeamNG.drive disconnected from the launcher"},
           {"leave", "idle", "You left the server"},
       }) {
    SCOPED_TRACE(e.how);
    SessionFixture f;
    Peer peer;
    auto mod = std::make_unique<ScriptedMod>(f.app->Bridge().Port(), f.app->Bridge().Secret());
    ASSERT_TRUE(mod->waitControl("voice"));
    ASSERT_TRUE(f.join());
    ASSERT_TRUE(mod->waitControl("join", 20s)) << f.stateText();
    const int64_t player = f.app->State().playerId;
    EXPECT_EQ(mod->controls("join")[0]["playerId"], player);

    // A packet that is not "Z" goes to the server by TCP; "H" first moves the state.
    mod->send("Hready");
    ASSERT_TRUE(eventually([&] {
      for (const json& st : mod->controls("state"))
        if (st.value("detail", "") == "Map loaded, synchronising with the server\xE2\x80\xA6") return true;
      return false;
    })) << f.stateText();
    ASSERT_TRUE(eventually([&] {
      auto got = peer.receivedTcp(player);
      return std::find(got.begin(), got.end(), "Hready") != got.end();
    }));

    // Keep-alive ticks (the test's clock moves them) ping the server; its answers reach the game.
    // Each tick gets a real half second for its round trip: a clock that runs ahead of slow
    // answers makes the link count UDP as down and the game never hears a time.
    ASSERT_TRUE(eventually(
        [&] {
          f.clock.advance(2s);
          return mod->waitControl("ping", 500ms);
        },
        20s));
    json ping = mod->controls("ping").back();
    EXPECT_TRUE(ping["udp"].get<bool>()) << ping.dump();
    EXPECT_GE(ping["ms"].get<int64_t>(), 0) << ping.dump();
    std::this_thread::sleep_for(100ms);  // the answers to the last pings are in

    std::unique_ptr<ScriptedMod> second;
    if (e.how == "reconnect") {
      second = std::make_unique<ScriptedMod>(f.app->Bridge().Port(), f.app->Bridge().Secret());
    } else if (e.how == "departure") {
      mod->close();
    } else {
      mod->send("DV:leave{}");
    }
    ASSERT_TRUE(f.waitState(e.state, e.detail)) << f.stateText();
    EXPECT_FALSE(f.app->Busy());
    ScriptedMod& told = second ? *second : *mod;
    if (e.how != "departure") {
      // The game hears why: "leave", then the final "state" (after its "hello" for a new connection).
      ASSERT_TRUE(told.waitFor([&](const auto& fs) { return !ScriptedMod::controlsIn(fs, "leave").empty(); }));
      ASSERT_TRUE(eventually([&] {
        auto states = told.controls("state");  // the final "state" follows "leave", maybe not yet
        return !states.empty() && states.back().value("detail", "") == e.detail;
      }));
      std::vector<std::string> names;
      for (const auto& fr : told.frames())
        if (fr.starts_with("DV:")) names.push_back(fr.substr(3, fr.find_first_of("{[") - 3));
      auto last = [&](const std::string& n) { return std::find(names.rbegin(), names.rend(), n) - names.rbegin(); };
      if (second) {
        EXPECT_EQ(names.front(), "hello");
      }
      EXPECT_GT(last("leave"), last("state"));  // counted from the end: "leave" comes first
      json leave = told.controls("leave").back();
      EXPECT_EQ(leave, (json{{"kicked", false}, {"reason", e.detail}}));
      EXPECT_EQ(told.controls("state").back(), (json{{"detail", e.detail}, {"playerId", -1}, {"state", e.state}}));
    }
  }
}
