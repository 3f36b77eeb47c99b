// The server connection against the game server peer over real loopback TCP and UDP (the
// driver tests/e2e/with_game_peers.py starts the peers), plus a scripted listener for the exact
// handshake bytes. Built for both targets: the Windows build runs it under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "net/http_client.h"
#include "platform/socket.h"
#include "platform/sys.h"
#include "session/server_conn.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::session;
using drovelin::testing::eventually;
using namespace std::chrono_literals;

namespace {

using drovelin::testing::env;

#define NEED_PEERS() \
  if (env("DROVELIN_GAME_PEER").empty()) GTEST_SKIP() << "no game server peers (run through with_game_peers.py)"

// The peer's control API.
struct Control {
  std::string base;
  json call(const std::string& method, const std::string& path, const json* body = nullptr) {
    static auto http = net::makeHttpClient();
    net::HttpRequest req;
    req.method = method;
    req.url = base + path;
    if (body) {
      req.body = body->dump();
      req.hasBody = true;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = http->send(req);
    EXPECT_TRUE(res && res->status == 200) << path << (res ? " " + res->body : " " + res.error().text());
    if (!res || res->body.empty()) return json();
    return json::parse(res->body);
  }
  void behaviour(const json& b) { call("POST", "/behaviour", &b); }
  void sendFrame(int player, std::string_view payload) {
    json b{{"player", player}, {"frame", base64Encode(payload)}};
    call("POST", "/send", &b);
  }
  void sendRaw(int player, std::string_view bytes) {
    json b{{"player", player}, {"raw", base64Encode(bytes)}};
    call("POST", "/send", &b);
  }
  void sendUdp(int player, std::string_view payload) {
    json b{{"player", player}, {"udp", base64Encode(payload)}};
    call("POST", "/send", &b);
  }
  void kick(int player, const std::string& reason) {
    json b{{"player", player}, {"reason", reason}};
    call("POST", "/kick", &b);
  }
  // Everything `player` sent after its handshake, as (via, bytes).
  std::vector<std::pair<std::string, std::string>> received(int player) {
    std::vector<std::pair<std::string, std::string>> out;
    json all = call("GET", "/received?player=" + std::to_string(player));  // kept alive for the loop
    for (const json& p : all["packets"])
      out.emplace_back(p["via"].get<std::string>(), *base64Decode(p["data"].get<std::string>()));
    return out;
  }
};

Control control(bool pw = false) { return Control{env(pw ? "DROVELIN_GAME_CONTROL_PW" : "DROVELIN_GAME_CONTROL")}; }

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string s) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
    };
  }
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string find(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return l;
    return "";
  }
};

Result<std::unique_ptr<ServerConn>> dial(const std::string& addr, const std::string& key, const std::string& pw = "",
                                          LogFn log = nullptr, const Clock* clock = nullptr) {
  ServerConn::DialOptions o;
  o.address = addr;
  o.key = key;
  o.password = pw;
  o.clientVersion = "0.1.0";
  o.log = std::move(log);
  o.clock = clock;
  return ServerConn::Dial(std::move(o));
}

// What a relay hands to the game, collected for a test.
struct GameSide {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> packets;
  ServerConn::ToGame fn() {
    return [this](std::string_view p, bool udp) {
      std::lock_guard lock(mu);
      packets.emplace_back(std::string(p), udp);
    };
  }
  bool has(const std::string& p, bool udp) {
    std::lock_guard lock(mu);
    for (const auto& [x, u] : packets)
      if (x == p && u == udp) return true;
    return false;
  }
};

// A connection in its relay phase, run on a thread of the test.
struct Relaying {
  std::unique_ptr<ServerConn> conn;
  GameSide game;
  std::optional<Error> ended;
  std::mutex mu;
  std::jthread thread;
  void start() {
    thread = std::jthread([this] {
      Error why = conn->Relay(game.fn());
      std::lock_guard lock(mu);
      ended = why;
    });
  }
  std::optional<Error> result() {
    std::lock_guard lock(mu);
    return ended;
  }
  ~Relaying() {
    if (conn) conn->Close();
  }
};

struct Voice : protocol::VoiceSink {
  std::mutex mu;
  std::vector<protocol::VoiceConfig> configs;
  std::vector<std::pair<int, std::string>> frames;
  void Receive(const protocol::VoiceFrame& f) override {
    std::lock_guard lock(mu);
    frames.emplace_back(f.pid, std::string(f.opus));
  }
  void SetServer(const protocol::VoiceConfig& c) override {
    std::lock_guard lock(mu);
    configs.push_back(c);
  }
};

}  // namespace

// The handshake's exact bytes, against a listener that plays the server from a script; the
// accepted id 254 gives the UDP prefix byte 255.
TEST(ServerConnScripted, HandshakeBytesAndPlayerId254) {
  auto listener = sock::TcpListener::Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  std::string got;
  std::jthread server([&] {
    auto conn = (*listener)->Accept(std::chrono::steady_clock::now() + 5s);
    if (!conn) return;
    auto readN = [&](size_t n) {
      std::string s(n, '\0');
      size_t have = 0;
      while (have < n) {
        auto r = (*conn)->ReadSome(s.data() + have, n - have, std::chrono::steady_clock::now() + 5s);
        if (!r || *r == 0) return std::string();
        have += *r;
      }
      return s;
    };
    auto readFrame = [&] {
      std::string h = readN(4);
      if (h.size() != 4) return std::string();
      return h + readN(static_cast<size_t>(*protocol::ParseHeader(h.data())));
    };
    got += readN(1);
    got += readFrame();
    (void)(*conn)->WriteAll(protocol::Frame("A"), 5s);
    got += readFrame();
    (void)(*conn)->WriteAll(protocol::Frame("W"), 5s);
    got += readFrame();
    (void)(*conn)->WriteAll(protocol::Frame("P254"), 5s);
    got += readFrame();  // "SR" from ModList below
    (void)(*conn)->WriteAll(protocol::Frame("[]"), 5s);
  });
  auto conn = dial("127.0.0.1:" + std::to_string((*listener)->Port()), "ticket-text", "pw");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->ID(), 254);
  auto mods = (*conn)->ModList();
  ASSERT_TRUE(mods) << mods.error().text();
  EXPECT_TRUE(mods->empty());
  server.join();
  std::string want = "C" + protocol::Frame("VC0.1.0") + protocol::Frame("ticket-text") + protocol::Frame("Wpw") +
                     protocol::Frame("SR");
  EXPECT_EQ(got, want);
}

TEST(ServerConn, PasswordAndKicksDuringTheHandshake) {
  NEED_PEERS();
  const std::string open = env("DROVELIN_GAME_PEER"), locked = env("DROVELIN_GAME_PEER_PW");
  auto none = dial(locked, "dev-key");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrNeedsPassword));
  EXPECT_EQ(none.error().text(), "the server needs a password");
  auto wrong = dial(locked, "dev-key", "guess");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "authentication: kicked: Wrong password!");
  EXPECT_EQ(kickReason(wrong.error()), "Wrong password!");
  auto right = dial(locked, "dev-key", "secret");
  ASSERT_TRUE(right) << right.error().text();
  (*right)->Close();

  auto badKey = dial(open, "not-a-key");
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(kickReason(badKey.error()).has_value());
  EXPECT_TRUE(badKey.error().text().starts_with("authentication: kicked: "));

  Control c = control(), cpw = control(true);
  struct {
    Control* ctl;
    const char* server;
    const char* step;
    const char* pw;
    const char* want;
  } kicks[] = {
      {&c, "open", "version", "", "version handshake: kicked: Outdated client"},
      {&c, "open", "key", "", "authentication: kicked: Outdated client"},
      {&cpw, "locked", "password", "secret", "authentication: kicked: Outdated client"},
  };
  for (const auto& k : kicks) {
    k.ctl->behaviour({{"kickAt", k.step}, {"kickReason", "Outdated client"}});
    auto r = dial(std::string(k.server) == "open" ? open : locked, "dev-key", k.pw);
    k.ctl->behaviour(json::object());
    ASSERT_FALSE(r) << k.step;
    EXPECT_EQ(r.error().text(), k.want);
    EXPECT_EQ(kickReason(r.error()), "Outdated client");
  }
}

TEST(ServerConn, VersionAndPlayerIdAnswers) {
  NEED_PEERS();
  Control c = control();
  struct {
    json behaviour;
    std::string want;  // empty: accepted
    int id;
  } cases[] = {
      {{{"versionReply", "AB"}}, "unexpected reply to version: \"AB\"", 0},
      {{{"idReply", "P255"}}, "bad player id packet \"P255\"", 0},
      {{{"idReply", "P-1"}}, "bad player id packet \"P-1\"", 0},
      {{{"idReply", "Pabc"}}, "bad player id packet \"Pabc\"", 0},
      {{{"idReply", "P"}}, "unexpected reply to ticket: \"P\"", 0},
      {{{"idReply", "X12"}}, "unexpected reply to ticket: \"X12\"", 0},
      {{{"idReply", "P254"}}, "", 254},
      {{{"idReply", "P0"}}, "", 0},
  };
  for (const auto& k : cases) {
    c.behaviour(k.behaviour);
    auto r = dial(env("DROVELIN_GAME_PEER"), "dev-key");
    c.behaviour(json::object());
    if (k.want.empty()) {
      ASSERT_TRUE(r) << k.behaviour.dump() << ": " << r.error().text();
      EXPECT_EQ((*r)->ID(), k.id);
      (*r)->Close();
    } else {
      ASSERT_FALSE(r) << k.behaviour.dump();
      EXPECT_EQ(r.error().text(), k.want);
    }
  }
  auto refused = dial("127.0.0.1:1", "dev-key");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not connect to 127.0.0.1:1: "));
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);
}

TEST(ServerConn, ModExchangeWithRealArchives) {
  NEED_PEERS();
  auto r = dial(env("DROVELIN_GAME_PEER"), "dev-key");
  ASSERT_TRUE(r) << r.error().text();
  ServerConn& conn = **r;
  auto list = conn.ModList();
  ASSERT_TRUE(list) << list.error().text();
  std::map<std::string, ModListEntry> byName;
  for (const auto& m : *list) byName[m.fileName] = m;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_TRUE(byName["locked.zip"].isProtected);
  EXPECT_FALSE(byName["alpha.zip"].isProtected);
  EXPECT_EQ(byName["alpha.zip"].hashAlgorithm, "sha256");

  fs::path mods = sys::pathFromText(env("DROVELIN_GAME_MODS"));
  for (const char* name : {"alpha.zip", "beta.zip"}) {
    const ModListEntry& e = byName[name];
    Sha256Stream hash;
    std::string copy;
    auto st = conn.Download(e, [&](BodyReader& body) -> Outcome {
      char buf[65536];
      for (;;) {
        auto n = body.Read(buf, sizeof buf);
        if (!n) return fail(n.error());
        if (*n == 0) return ok();
        hash.update(std::string_view(buf, *n));
        copy.append(buf, *n);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(hexLower(hash.finish()), e.hash) << name;
    EXPECT_EQ(static_cast<int64_t>(copy.size()), e.fileSize);
    EXPECT_EQ(copy, *readFile(mods / name)) << name;
  }
  for (const char* name : {"refused.zip", "locked.zip"}) {
    auto st = conn.Download(byName[name], [](BodyReader&) { return ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), strf("the server could not send mod %s", name));
  }
  // A sink that stops early is caught as a short body.
  auto shortBody = conn.Download(byName["beta.zip"], [](BodyReader& body) -> Outcome {
    char buf[10];
    return body.Read(buf, sizeof buf) ? ok() : fail(Error("read"));
  });
  ASSERT_FALSE(shortBody);
  EXPECT_EQ(shortBody.error().text(), "download beta.zip: short body");
}

TEST(ServerConn, RelayBetweenTwoPlayers) {
  NEED_PEERS();
  Control c = control();
  Logs logsA, logsB;
  Voice voiceB;
  Relaying a, b;
  for (auto [rel, logs] : {std::pair{&a, &logsA}, std::pair{&b, &logsB}}) {
    auto r = dial(env("DROVELIN_GAME_PEER"), rel == &a ? "dev-key" : "dev-key-2", "", logs->fn());
    ASSERT_TRUE(r) << r.error().text();
    rel->conn = std::move(*r);
    auto map = rel->conn->Done();
    ASSERT_TRUE(map) << map.error().text();
    EXPECT_EQ(*map, "/levels/west_coast_usa/info.json");
    ASSERT_TRUE(rel->conn->OpenUDP());
  }
  b.conn->Voice = &voiceB;
  a.start();
  b.start();
  ASSERT_TRUE(a.conn->UDPReady().waitFor(5s));
  ASSERT_TRUE(b.conn->UDPReady().waitFor(5s));
  // The signal is raised just before the line is logged.
  EXPECT_TRUE(eventually([&] { return logsA.count("UDP connection established") == 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(voiceB.mu);
    return !voiceB.configs.empty();
  }));
  EXPECT_TRUE(voiceB.configs[0].enabled);
  EXPECT_EQ(voiceB.configs[0].range, 40);

  // Game packets both ways, by UDP and by TCP (an event: the peer relays it as it is, while chat
  // goes only to players whose world is ready).
  ASSERT_TRUE(a.conn->SendUDP("Zp:0-0:{\"pos\":[1,2,3]}"));
  ASSERT_TRUE(a.conn->Send("E:Note:hello"));
  ASSERT_TRUE(b.conn->SendUDP("Zp:1-0:{}"));
  EXPECT_TRUE(eventually([&] { return b.game.has("Zp:0-0:{\"pos\":[1,2,3]}", true) && b.game.has("E:Note:hello", false); }));
  EXPECT_TRUE(eventually([&] { return a.game.has("Zp:1-0:{}", true); }));

  // Size rules: up to 1,000 bytes plain, above that compressed, above 60,000 compressed by TCP.
  std::string k1000(1000, 'Z'), k1001(1001, 'Z'), noisy = "Z" + randomBytes(61000);  // stays above 60,000
  ASSERT_TRUE(a.conn->SendUDP(k1000));
  ASSERT_TRUE(a.conn->SendUDP(k1001));
  ASSERT_TRUE(a.conn->SendUDP(noisy));
  int idA = a.conn->ID();
  // The peer's record also holds pings, so wait for the three packets themselves, not a count.
  std::vector<std::pair<std::string, std::string>> seen;
  auto find = [&](auto pred) {
    for (const auto& [via, data] : seen)
      if (pred(via, data)) return true;
    return false;
  };
  auto plain = [&](auto& via, auto& d) { return via == "udp" && d == k1000; };
  auto compressedUdp = [&](auto& via, auto& d) {
    return via == "udp" && d.starts_with("ABG:") && protocol::DecompressMax(d, 1 << 20).value_or("") == k1001;
  };
  auto compressedTcp = [&](auto& via, auto& d) {
    return via == "tcp" && d.size() > 60000 && d.starts_with("ABG:") &&
           protocol::DecompressMax(d, 1 << 20).value_or("") == noisy;
  };
  EXPECT_TRUE(eventually([&] {
    seen = c.received(idA);
    return find(plain) && find(compressedUdp) && find(compressedTcp);
  })) << [&] {
    std::string d = "player " + std::to_string(idA) + ", " + std::to_string(seen.size()) + " packets:";
    for (auto& [v, x] : seen) d += " " + v + ":" + protocol::QuotePacket(x.substr(0, 12));
    return d;
  }() << "; plain " << find(plain) << ", compressed UDP " << find(compressedUdp) << ", compressed TCP "
      << find(compressedTcp);
  EXPECT_TRUE(eventually([&] { return b.game.has(k1001, true) && b.game.has(noisy, false); }));

  // What the launcher keeps for itself: "DV:" never reaches the game; an unasked "p" does.
  int idB = b.conn->ID();
  c.sendFrame(idB, "DV:hello");
  c.sendFrame(idB, "p");
  c.sendFrame(idB, "Sn:1");
  EXPECT_TRUE(eventually([&] { return b.game.has("p", false) && b.game.has("Sn:1", false); }));
  EXPECT_FALSE(b.game.has("DV:hello", false));
  EXPECT_EQ(logsB.count("ignoring \"DV:hello\" from the server"), 1);

  // Voice: a frame from A reaches B's sink, never B's game.
  std::string voicePacket = "V";
  voicePacket += '\x05';
  voicePacket += '\x00';
  voicePacket.append(12, '\0');
  voicePacket += "opus-bytes";
  ASSERT_TRUE(a.conn->SendVoice(voicePacket));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(voiceB.mu);
    return !voiceB.frames.empty() && voiceB.frames[0] == std::pair<int, std::string>{idA, "opus-bytes"};
  }));

  // A kick ends B's relay with the reason; closing A ends A's with "disconnected".
  c.kick(idB, "Be nice");
  ASSERT_TRUE(eventually([&] { return b.result().has_value(); }));
  EXPECT_EQ(kickReason(*b.result()), "Be nice");
  EXPECT_EQ(b.result()->text(), "kicked: Be nice");
  a.conn->Close();
  ASSERT_TRUE(eventually([&] { return a.result().has_value(); }));
  EXPECT_TRUE(a.result()->is(protocol::kErrDisconnected));
  EXPECT_FALSE(a.conn->SendUDP("Zafter"));
}

TEST(ServerConn, OversizedFramesAreDroppedAndReportsAreThrottled) {
  NEED_PEERS();
  FakeClock clock;
  Control c = control();
  Logs logs;
  Relaying r;
  auto d = dial(env("DROVELIN_GAME_PEER"), "dev-key", "", logs.fn(), &clock);
  ASSERT_TRUE(d) << d.error().text();
  r.conn = std::move(*d);
  ASSERT_TRUE(r.conn->Done());
  r.start();
  int id = r.conn->ID();
  auto oversized = [&] {
    std::string frame(4, '\0');
    uint32_t n = 5 * 1024 * 1024;
    for (int i = 0; i < 4; ++i) frame[size_t(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    c.sendRaw(id, frame + std::string(n, 'x'));
  };
  oversized();
  c.sendFrame(id, "Oafter-1");
  ASSERT_TRUE(eventually([&] { return r.game.has("Oafter-1", false); }, 10s));
  EXPECT_EQ(logs.count("warning: dropped a packet from the server that was too large for the game (packet too large: 5.0 MB)"), 1);
  oversized();  // within 10 s: counted, not logged
  c.sendFrame(id, "Oafter-2");
  ASSERT_TRUE(eventually([&] { return r.game.has("Oafter-2", false); }, 10s));
  EXPECT_EQ(logs.count("dropped a packet"), 1);
  clock.advance(11s);
  // A compressed frame that inflates past 4 MiB is dropped the same way.
  c.sendFrame(id, protocol::Compress(std::string(4 * 1024 * 1024 + 1, 'a')));
  c.sendFrame(id, "Oafter-3");
  ASSERT_TRUE(eventually([&] { return r.game.has("Oafter-3", false); }, 10s));
  std::string line = logs.find("after inflating");
  EXPECT_TRUE(line.find("packet too large: more than 4.0 MB after inflating ") != std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" (and 1 more since the last report)")) << line;
  EXPECT_FALSE(r.result().has_value());
}

TEST(ServerConn, PingsSwitchToTcpWhenUdpGoesQuiet) {
  NEED_PEERS();
  FakeClock clock;
  Control c = control();
  Relaying r;
  auto d = dial(env("DROVELIN_GAME_PEER"), "dev-key", "", nullptr, &clock);
  ASSERT_TRUE(d) << d.error().text();
  r.conn = std::move(*d);
  ASSERT_TRUE(r.conn->Done());
  ASSERT_TRUE(r.conn->OpenUDP());
  std::mutex mu;
  std::vector<PingInfo> pings;
  r.conn->OnPing = [&](PingInfo p) {
    std::lock_guard lock(mu);
    pings.push_back(p);
  };
  auto lastPing = [&] {
    std::lock_guard lock(mu);
    return pings.empty() ? std::optional<PingInfo>() : pings.back();
  };
  int id = r.conn->ID();
  r.start();
  // The first tick pings by UDP at once; the pong reports a measured UDP round trip.
  ASSERT_TRUE(r.conn->UDPReady().waitFor(5s));
  ASSERT_TRUE(eventually([&] { auto p = lastPing(); return p && p->udp && p->measured; }));
  auto count = [&](char kind, const std::string& via) {
    int n = 0;
    for (const auto& [v, d] : c.received(id)) n += v == via && !d.empty() && d[0] == kind;
    return n;
  };
  EXPECT_EQ(count('p', "tcp"), 0);
  // The server stops answering UDP pings; ticks every 2 s; after 10 s without a pong UDP
  // counts as down and a TCP ping goes out, then at most one every 5 s.
  c.behaviour({{"answerUdpPings", false}, {"answerTcpPings", false}});
  // One keep-alive tick: wait until the loop sleeps, move the clock, wait until it sleeps again.
  auto tick = [&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    uint64_t before = clock.sleepsStarted();
    clock.advance(2s);
    while (clock.sleepsStarted() == before) std::this_thread::yield();
  };
  for (int i = 0; i < 4; ++i) tick();  // 8 s
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count('p', "tcp"), 0);
  tick();  // 10 s: UDP is down now
  ASSERT_TRUE(eventually([&] { return count('p', "tcp") == 1; }));
  ASSERT_TRUE(eventually([&] { auto p = lastPing(); return p && !p->udp; }));
  EXPECT_FALSE(lastPing()->measured);
  tick();  // 12 s: less than 5 s since the TCP ping
  tick();  // 14 s
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count('p', "tcp"), 1);
  tick();  // 16 s: 6 s since the last one
  ASSERT_TRUE(eventually([&] { return count('p', "tcp") == 2; }));
  // The server answers TCP pings again: the round trip is measured over TCP.
  c.behaviour({{"answerUdpPings", false}, {"answerTcpPings", true}});
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(eventually([&] { auto p = lastPing(); return p && !p->udp && p->measured; }));
  EXPECT_FALSE(r.game.has("p", false));  // answers to our pings never reach the game
  // UDP comes back: the next pong switches back.
  c.behaviour(json::object());
  tick();
  ASSERT_TRUE(eventually([&] { auto p = lastPing(); return p && p->udp; }));
}

TEST(ServerConn, CloseRacingSendsAndTheServerLeaving) {
  NEED_PEERS();
  for (int round = 0; round < 5; ++round) {
    auto d = dial(env("DROVELIN_GAME_PEER"), "dev-key");
    ASSERT_TRUE(d) << d.error().text();
    std::unique_ptr<ServerConn> conn = std::move(*d);
    ASSERT_TRUE(conn->Done());
    ASSERT_TRUE(conn->OpenUDP());
    std::atomic<bool> go{true};
    std::jthread sender([&] {
      while (go) {
        (void)conn->SendUDP("Zspam");
        (void)conn->Send("Ospam");
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    conn->Close();
    go = false;
    sender.join();
    EXPECT_FALSE(conn->Send("Olate"));
  }
  // The server closes the connection without a word.
  Control c = control();
  Relaying r;
  auto d = dial(env("DROVELIN_GAME_PEER"), "dev-key");
  ASSERT_TRUE(d);
  r.conn = std::move(*d);
  ASSERT_TRUE(r.conn->Done());
  r.start();
  json body{{"player", r.conn->ID()}};
  c.call("POST", "/close", &body);
  ASSERT_TRUE(eventually([&] { return r.result().has_value(); }));
  EXPECT_EQ(r.result()->text(), "the server closed the connection");
}

// Close from another thread at any moment around OpenUDP and the relay's start: the UDP socket
// is closed whenever it was opened, no loop outlives the call, and Relay reports the end as a
// disconnect. (Run under ThreadSanitizer this also shows that nothing is read while it is set.)
TEST(ServerConn, CloseRacingOpenUdpAndRelayStart) {
  NEED_PEERS();
#ifdef __linux__
  auto sockets = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
  };
#endif
  for (int round = 0; round < 60; ++round) {
    auto d = dial(env("DROVELIN_GAME_PEER"), "dev-key");
    ASSERT_TRUE(d) << d.error().text();
    std::unique_ptr<ServerConn> conn = std::move(*d);
    ASSERT_TRUE(conn->Done());
#ifdef __linux__
    const int before = sockets();  // the TCP connection and whatever the test process holds
#endif
    std::optional<Error> ended;
    std::jthread owner([&] {
      (void)conn->OpenUDP();
      ended = conn->Relay([](std::string_view, bool) {});
    });
    // From "before OpenUDP" to "well into the relay", in steps of 50 µs.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 30)));
    conn->Close();
    owner.join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->is(protocol::kErrDisconnected)) << round << ": " << ended->text();
#ifdef __linux__
    EXPECT_LE(sockets(), before - 1) << "round " << round << ": a socket of the closed connection is open";
#endif
  }
}

// A connected UDP socket whose peer is gone gets ICMP "port unreachable" reports; they must
// neither fail later sends nor end reading.
TEST(UdpSocket, PortUnreachableReportsAreNotErrors) {
  auto listener = sock::TcpListener::Listen(0);  // a port that was free a moment ago
  ASSERT_TRUE(listener);
  int port = (*listener)->Port();
  (*listener)->Close();
  auto udp = sock::UdpConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(udp) << udp.error().text();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE((*udp)->Send("Zhello")) << i;
    std::this_thread::sleep_for(5ms);
  }
  char buf[64];
  auto r = (*udp)->Recv(buf, sizeof buf, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().text();
  EXPECT_FALSE((*udp)->Closed());
}

// Names go through the system's asynchronous resolver; a stopped caller does not wait for it.
TEST(TcpSocket, NamesAreLookedUpAndAStoppedLookupIsLeft) {
  auto ln = sock::TcpListener::Listen(0);
  ASSERT_TRUE(ln) << ln.error().text();
  auto ip = sock::LookupIPv4("localhost");
  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(*ip, "127.0.0.1");
  auto conn = sock::TcpConn::Dial("localhost", (*ln)->Port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->Close();
  std::stop_source stopped;
  stopped.request_stop();
  auto left = sock::LookupIPv4("localhost", stopped.get_token());
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind(), ErrorKind::Canceled);
  auto dial = sock::TcpConn::Dial("localhost", (*ln)->Port(), std::chrono::seconds(5), stopped.get_token());
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind(), ErrorKind::Canceled);
  // Many lookups left while they run: each one's state is freed by whichever side ends last.
  for (int i = 0; i < 20; ++i) {
    std::stop_source s;
    std::jthread stopper([&s] { s.request_stop(); });
    (void)sock::LookupIPv4("localhost", s.get_token());
  }
}
