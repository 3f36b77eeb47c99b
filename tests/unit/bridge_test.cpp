// The game bridge over real loopback TCP: the test plays the in-game mod with plain sockets and
// watches the handler calls and the log lines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "bridge/bridge.h"
#include "core/clock.h"
#include "core/jsonutil.h"
#include "platform/socket.h"
#include "protocol/protocol.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::bridge;
using namespace std::chrono_literals;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 5s;  // upper bound for anything that should happen promptly
constexpr size_t MiB = 1024 * 1024;

SteadyTime soon(std::chrono::milliseconds d = kWait) { return std::chrono::steady_clock::now() + d; }

// Handler calls, in order, as "hello <mod>/<game>", "gone <reason>", "packet <payload>" and
// "rejected <kind>".
class Events : public Handler {
 public:
  void ModHello(const Hello& h) override { add("hello " + h.modVersion + "/" + h.gameVersion); }
  void ModGone(const std::string& reason) override { add("gone " + reason); }
  void ModPacket(std::string_view payload) override { add("packet " + std::string(payload)); }
  void ModRejected(const std::string& kind) override { add("rejected " + kind); }

  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : all())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }
  // Waits until `n` events begin with `prefix`.
  bool waitCount(const std::string& prefix, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t k = 0;
      for (auto& e : events_) k += e.starts_with(prefix);
      return k >= n;
    });
  }
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class Logs {
 public:
  LogFn fn() {
    return [this](std::string s) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(s));
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> containing(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : all())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string header(int32_t n) {
  std::string h(4, '\0');
  uint32_t u = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) h[size_t(i)] = static_cast<char>((u >> (8 * i)) & 0xff);
  return h;
}

std::string helloPayload(const std::string& secret, const std::string& modVersion = "0.5.1",
                         const std::string& gameVersion = "0.32.5") {
  ojson j;
  j["modVersion"] = modVersion;
  j["gameVersion"] = gameVersion;
  j["secret"] = secret;
  return "DV:hello" + j.dump();
}

// The mod's end of one bridge connection.
class ModEnd {
 public:
  explicit ModEnd(int port) {
    auto c = sock::TcpConn::Dial("127.0.0.1", port, kWait);
    EXPECT_TRUE(c) << c.error().text();
    if (c) conn_ = *c;
  }
  void raw(std::string_view bytes) { EXPECT_TRUE(conn_->WriteAll(bytes, kWait)); }
  void send(std::string_view payload) { raw(protocol::Frame(payload)); }
  // For a writer that may find the connection closed.
  bool trySend(std::string_view payload) { return bool(conn_->WriteAll(protocol::Frame(payload), kWait)); }
  void close() { conn_->Close(); }

  // Exactly n bytes, or what arrived before the stream ended or the time ran out.
  std::string readExact(size_t n, std::chrono::milliseconds limit = kWait) {
    std::string out(n, '\0');
    size_t have = 0;
    auto deadline = soon(limit);
    while (have < n) {
      auto r = conn_->ReadSome(out.data() + have, n - have, deadline);
      if (!r || *r == 0) break;
      have += *r;
    }
    out.resize(have);
    return out;
  }
  std::optional<std::string> frame(std::chrono::milliseconds limit = kWait) {
    std::string h = readExact(4, limit);
    if (h.size() < 4) return std::nullopt;
    auto len = protocol::ParseHeader(h.data());
    if (!len) return std::nullopt;
    std::string payload = readExact(size_t(*len), limit);
    if (payload.size() != size_t(*len)) return std::nullopt;
    return payload;
  }
  // True when the bridge closed the connection (end of stream or reset) within `limit`; the
  // bytes that came before go to `before`.
  bool closedWithin(std::chrono::milliseconds limit = kWait, std::string* before = nullptr) {
    auto deadline = soon(limit);
    char buf[4096];
    for (;;) {
      auto r = conn_->ReadSome(buf, sizeof buf, deadline);
      if (!r) return r.error().kind() != ErrorKind::Timeout;
      if (*r == 0) return true;
      if (before) before->append(buf, *r);
    }
  }

 private:
  std::shared_ptr<sock::TcpConn> conn_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds helloTimeout = 5s) {
    Bridge::Options opt;
    opt.clock = &clock;
    opt.helloTimeout = helloTimeout;
    b = std::make_unique<Bridge>(events, logs.fn(), opt);
    auto st = b->Start(0);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_GT(b->Port(), 0);
  }
  // A mod whose hello was accepted.
  std::unique_ptr<ModEnd> connected(const std::string& modVersion = "0.5.1", const std::string& gameVersion = "0.32.5") {
    size_t before = events.with("hello ").size();
    auto m = std::make_unique<ModEnd>(b->Port());
    m->send(helloPayload(b->Secret(), modVersion, gameVersion));
    EXPECT_TRUE(events.waitCount("hello ", before + 1));
    return m;
  }
  void TearDown() override {
    if (!b) return;
    std::string secret = b->Secret();
    b.reset();
    for (auto& l : logs.all()) EXPECT_EQ(l.find(secret), std::string::npos) << "the secret was logged: " << l;
  }

  Events events;
  Logs logs;
  FakeClock clock;
  std::unique_ptr<Bridge> b;
};

TEST_F(BridgeTest, SecretIsFreshHexForEachBridge) {
  start();
  Bridge other(events, nullptr);
  EXPECT_EQ(b->Secret().size(), 64u);
  EXPECT_EQ(b->Secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(b->Secret(), other.Secret());
  EXPECT_EQ(other.Port(), 0);
  EXPECT_FALSE(b->Start(0)) << "a second Start while listening";
  EXPECT_EQ(logs.all().front(), "bridge listening on 127.0.0.1:" + std::to_string(b->Port()));
}

TEST_F(BridgeTest, HelloThenPacketsBothWaysUntilTheModLeaves) {
  start();
  EXPECT_FALSE(b->Send("Mnothing")) << "no mod yet";
  EXPECT_FALSE(b->Mod());

  auto m = connected("0.5.1", "");
  EXPECT_EQ(events.all(), std::vector<std::string>{"hello 0.5.1/"});
  ASSERT_TRUE(b->Mod());
  EXPECT_EQ(b->Mod()->modVersion, "0.5.1");
  EXPECT_EQ(b->Mod()->gameVersion, "");
  EXPECT_EQ(logs.containing("bridge: mod connected from 127.0.0.1:").size(), 1u);
  EXPECT_TRUE(logs.waitFor("bridge: mod hello (mod 0.5.1, game -)"));

  // From the mod: plain, empty (skipped), compressed, and a control message; all in order.
  std::string big(200'000, 'h');
  big[0] = 'H';
  m->send("Zpos");
  m->send("");
  m->send(protocol::Compress(big));
  m->send("DV:log{\"level\":\"info\",\"msg\":\"x\"}");
  ASSERT_TRUE(events.waitCount("packet ", 3));
  EXPECT_EQ(events.with("packet "),
            (std::vector<std::string>{"packet Zpos", "packet " + big, "packet DV:log{\"level\":\"info\",\"msg\":\"x\"}"}));

  // To the mod: a packet and a control message with its keys in the given order.
  EXPECT_TRUE(b->Send("Mlevels/a/info.json"));
  ojson state;
  state["state"] = "idle";
  state["detail"] = "";
  state["playerId"] = -1;
  EXPECT_TRUE(b->SendControl("state", state));
  EXPECT_FALSE(b->SendControl("state", ojson{{"detail", "\xff\xfe"}})) << "not UTF-8: cannot be encoded";
  EXPECT_EQ(m->frame(), "Mlevels/a/info.json");
  EXPECT_EQ(m->frame(), R"(DV:state{"state":"idle","detail":"","playerId":-1})");

  m->close();
  EXPECT_TRUE(events.waitFor("gone EOF"));
  EXPECT_TRUE(logs.waitFor("bridge: mod connection closed (EOF)"));
  EXPECT_FALSE(b->Mod());
  EXPECT_FALSE(b->Send("Mgone"));
}

// The reader's and the writer's buffers are reused from frame to frame: frames of every size, in
// any order (large before small, compressed between plain), must arrive whole and in order.
TEST_F(BridgeTest, FramesOfVaryingSizesArriveWholeAndInOrderBothWays) {
  start();
  auto m = connected();
  std::vector<std::string> sent;
  const std::vector<size_t> sizes = {3, 2 * MiB, 1, 1001, 70'000, 2, 5000, 1'500'000, 4, 0, 64 * 1024, 7};
  for (int round = 0; round < 60; ++round) {
    size_t n = sizes[size_t(round) % sizes.size()] + size_t(round);
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = char('a' + (i * 31 + size_t(round)) % 26);
    if (n > 0) p[0] = 'X';  // not "Z": the bridge may drop those when much is queued
    sent.push_back(p);
    m->send(round % 3 == 1 ? protocol::Compress(p) : p);
  }
  ASSERT_TRUE(events.waitCount("packet ", sent.size()));
  auto got = events.with("packet ");
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == "packet " + sent[i]) << "frame " << i;

  // To the mod, queued faster than it is written, so batches of several frames go out together.
  std::thread reader([&] {
    for (size_t i = 0; i < sent.size(); ++i) {
      auto f = m->frame();
      ASSERT_TRUE(f) << "frame " << i;
      EXPECT_TRUE(*f == sent[i]) << "frame " << i << " of " << f->size() << " bytes";
    }
  });
  for (const auto& p : sent) EXPECT_TRUE(b->Send(p));
  reader.join();
}

// Each refusal: the exact refusal frame, then the close; the handler hears the kind and the log
// names the peer and the explanation.
TEST_F(BridgeTest, RefusesHellosWithoutTheRightSecret) {
  start();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& secret)> hello;
    std::string kind, explanation, advice;
  };
  const std::string outdatedWhy = "its hello has no secret (a Drovelin mod older than this launcher, or another program)";
  const std::string outdatedAdvice = "this Drovelin mod is older than the launcher; restart BeamNG.drive";
  const std::string unreadable = "the game could not read settings/drovelin/bridge.json";
  const std::string mismatchAdvice = "the secret in settings/drovelin/bridge.json does not match (was the launcher restarted?)";
  const std::vector<Case> cases = {
      {"no secret", [](auto&) { return std::string(R"(DV:hello{"modVersion":"0.4","gameVersion":"0.32"})"); },
       "outdated", outdatedWhy, outdatedAdvice},
      {"null secret", [](auto&) { return std::string(R"(DV:hello{"modVersion":"0.4","secret":null})"); },
       "outdated", outdatedWhy, outdatedAdvice},
      {"malformed JSON", [](const std::string& s) { return R"(DV:hello{"secret":")" + s + R"(",)"; },
       "outdated", outdatedWhy, outdatedAdvice},
      {"secret not text", [](auto&) { return std::string(R"(DV:hello{"secret":42})"); },
       "outdated", outdatedWhy, outdatedAdvice},
      {"empty secret", [](auto&) { return helloPayload(""); }, "unreadable", unreadable, unreadable},
      {"wrong secret", [](const std::string& s) { return helloPayload(std::string(s.size(), s[0] == 'a' ? 'b' : 'a')); },
       "mismatch", "wrong secret", mismatchAdvice},
      {"secret cut short", [](const std::string& s) { return helloPayload(s.substr(0, 63)); },
       "mismatch", "wrong secret", mismatchAdvice},
      {"secret with more", [](const std::string& s) { return helloPayload(s + "0"); },
       "mismatch", "wrong secret", mismatchAdvice},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    clock.advance(30s);  // every refusal gets its own log line
    ModEnd m(b->Port());
    m.send(c.hello(b->Secret()));
    ojson want;
    want["kind"] = c.kind;
    want["reason"] = "the Drovelin launcher refused this connection: " + c.advice;
    EXPECT_EQ(m.frame(), "DV:reject" + want.dump());
    EXPECT_TRUE(m.closedWithin());
    ASSERT_TRUE(events.waitCount("rejected ", i + 1));
    EXPECT_EQ(events.with("rejected ").back(), "rejected " + c.kind);
    auto lines = logs.containing("warning: bridge: refused a connection from 127.0.0.1:");
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_TRUE(lines.back().ends_with(": " + c.explanation)) << lines.back();
  }
  EXPECT_TRUE(events.with("hello ").empty());
  EXPECT_FALSE(b->Mod());
}

TEST_F(BridgeTest, RefusalLogIsThrottledAndCountsTheHiddenOnes) {
  start();
  auto refuseOnce = [&](size_t n) {
    ModEnd m(b->Port());
    m.send(helloPayload("not-the-secret"));
    EXPECT_TRUE(m.closedWithin());
    ASSERT_TRUE(events.waitCount("rejected ", n));
  };
  for (size_t i = 1; i <= 10; ++i) refuseOnce(i);
  auto lines = logs.containing("refused a connection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": wrong secret")) << lines[0];

  clock.advance(29s);
  refuseOnce(11);  // still within 30 s of the logged one
  EXPECT_EQ(logs.containing("refused a connection").size(), 1u);

  clock.advance(1s);
  refuseOnce(12);
  lines = logs.containing("refused a connection");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(": wrong secret (10 more since the last report)")) << lines[1];

  refuseOnce(13);
  EXPECT_EQ(logs.containing("refused a connection").size(), 2u);
  EXPECT_EQ(events.with("rejected mismatch").size(), 13u) << "the handler hears every refusal";
}

TEST_F(BridgeTest, FifthWaitingConnectionPushesOutTheOldest) {
  start();
  std::vector<std::unique_ptr<ModEnd>> mods;
  for (int i = 0; i < 5; ++i) mods.push_back(std::make_unique<ModEnd>(b->Port()));
  EXPECT_TRUE(mods[0]->closedWithin()) << "the oldest waiting connection";
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(mods[size_t(i)]->closedWithin(200ms)) << "connection " << i;
  // The ones still waiting can still say hello.
  mods[1]->send(helloPayload(b->Secret()));
  EXPECT_TRUE(events.waitCount("hello ", 1));
  EXPECT_TRUE(events.with("gone ").empty());
}

TEST_F(BridgeTest, ConnectionsThatDoNotSayHelloInTimeAreClosed) {
  start(300ms);
  ModEnd silent(b->Port());
  ModEnd chatty(b->Port());  // the time limit is for the hello, not for each frame
  std::atomic<bool> stop{false};
  std::jthread talker([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      chatty.trySend("Zjunk");
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(silent.closedWithin());
  EXPECT_TRUE(chatty.closedWithin());
  stop = true;
  talker.join();
  EXPECT_TRUE(events.all().empty());
}

// Frames before the hello: at most 16 KiB each, never compressed, and anything but a hello is
// skipped.
TEST_F(BridgeTest, FramesBeforeTheHello) {
  start();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& secret)> bytes;
  };
  const std::vector<Case> closing = {
      {"16,385 bytes", [](const std::string& s) {
         std::string p = helloPayload(s);
         p.append(16385 - p.size(), ' ');
         return protocol::Frame(p);
       }},
      {"compressed hello", [](const std::string& s) { return protocol::Frame(protocol::Compress(helloPayload(s))); }},
      {"negative length", [](auto&) { return header(-1); }},
  };
  for (const Case& c : closing) {
    SCOPED_TRACE(c.name);
    ModEnd m(b->Port());
    m.raw(c.bytes(b->Secret()));
    std::string got;
    EXPECT_TRUE(m.closedWithin(kWait, &got));
    EXPECT_EQ(got, "") << "closed without a refusal";
  }
  EXPECT_TRUE(events.all().empty());

  // A hello of exactly 16,384 bytes after frames that are not hellos.
  ModEnd m(b->Port());
  m.send("Zjunk");
  m.send("DV:log{}");
  m.send("");
  std::string hello = helloPayload(b->Secret());
  hello.append(16384 - hello.size(), ' ');
  m.send(hello);
  EXPECT_TRUE(events.waitCount("hello ", 1));
  m.send("Xafter");
  EXPECT_TRUE(events.waitCount("packet ", 1));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hello 0.5.1/0.32.5", "packet Xafter"}));
}

TEST_F(BridgeTest, RepeatedHelloIsIgnored) {
  start();
  auto m = connected();
  m->send(helloPayload("wrong"));
  m->send(helloPayload(b->Secret(), "9.9"));
  m->send("Xnext");
  EXPECT_TRUE(events.waitCount("packet ", 1));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hello 0.5.1/0.32.5", "packet Xnext"}));
  EXPECT_EQ(b->Mod()->modVersion, "0.5.1");
  EXPECT_TRUE(logs.containing("refused").empty());
}

// Frames after the hello that end the connection, with the reason the handler and the log see.
TEST_F(BridgeTest, BadFramesAfterTheHelloEndTheConnection) {
  start();
  struct Case {
    std::string name, bytes, reason;
  };
  const std::vector<Case> cases = {
      {"over 16 MiB", header(int32_t(16 * MiB + 1)), "packet of 16.0 MB is over the 16.0 MB limit"},
      {"broken zlib", protocol::Frame("ABG:not zlib at all"), "bad compressed packet from mod"},
      {"negative length", header(-5), "negative TCP header"},
      {"huge length", header(104'857'600), "header size limit exceeded"},
      {"cut short", header(10) + "abc", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = connected();
    if (&c == &cases[0]) m->send(std::string(16 * MiB, 'x'));  // the largest frame passes
    m->raw(c.bytes);
    if (c.name == "cut short") m->close();
    EXPECT_TRUE(events.waitFor("gone " + c.reason));
    EXPECT_TRUE(logs.waitFor("bridge: mod connection closed (" + c.reason + ")"));
  }
  auto packets = events.with("packet ");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0] == "packet " + std::string(16 * MiB, 'x'));
}

TEST_F(BridgeTest, NewConnectionReplacesTheOldOneWithoutModGone) {
  start();
  auto first = connected("0.5.1", "0.32.5");
  auto second = connected("0.5.2", "0.32.5");
  EXPECT_TRUE(first->closedWithin());
  EXPECT_TRUE(logs.waitFor("bridge: mod connection closed (superseded by a new connection)"));
  EXPECT_EQ(logs.containing(" replaces the old one").size(), 1u);
  EXPECT_EQ(b->Mod()->modVersion, "0.5.2");

  EXPECT_TRUE(b->Send("Mto-second"));
  EXPECT_EQ(second->frame(), "Mto-second");
  second->send("Xfrom-second");
  EXPECT_TRUE(events.waitCount("packet ", 1));

  b->Stop();  // joins everything: no ModGone can still be on its way
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hello 0.5.1/0.32.5", "hello 0.5.2/0.32.5", "packet Xfrom-second",
                                                    "gone launcher stopped"}));
}

TEST_F(BridgeTest, StopClosesEverythingAndCanStartAgain) {
  start();
  auto mod = connected();
  ModEnd waiting(b->Port());
  std::this_thread::sleep_for(100ms);  // let the accept loop take it (it is closed either way)
  int port = b->Port();
  b->Stop();
  EXPECT_TRUE(mod->closedWithin());
  EXPECT_TRUE(waiting.closedWithin());
  EXPECT_EQ(events.with("gone "), std::vector<std::string>{"gone launcher stopped"});
  EXPECT_EQ(logs.containing("bridge: mod connection closed (launcher stopped)").size(), 1u);
  EXPECT_EQ(b->Port(), 0);
  EXPECT_FALSE(b->Mod());
  EXPECT_FALSE(b->Send("Mlate"));
  EXPECT_FALSE(sock::TcpConn::Dial("127.0.0.1", port, 1s)) << "nobody listens any more";
  b->Stop();  // twice is harmless

  ASSERT_TRUE(b->Start(0));
  connected();
  EXPECT_EQ(events.with("hello ").size(), 2u);
}

#ifndef _WIN32
// Out of file handles, the accept fails while the mod's connection waits in the listener's
// queue; the bridge keeps trying and takes it once handles are free again.
TEST_F(BridgeTest, AcceptSurvivesRunningOutOfFileHandles) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks of this build test memory through a pipe, and report a false
  // fault when no file handle is left for it. The release and thread-checking builds run this.
  GTEST_SKIP() << "needs a build without the address and undefined-behaviour checks";
#endif
  start();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every free handle but one is taken; the mod's socket gets the last one.
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  std::optional<ModEnd> mod;
  mod.emplace(b->Port());
  EXPECT_TRUE(logs.waitFor("bridge: accept failed: accept: Too many open files; trying again"))
      << ::testing::PrintToString(logs.all());
  std::this_thread::sleep_for(300ms);  // a few more failed tries: still logged once
  EXPECT_EQ(logs.containing("bridge: accept failed").size(), 1u);

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  mod->send(helloPayload(b->Secret()));
  EXPECT_TRUE(events.waitCount("hello ", 1));
  EXPECT_TRUE(logs.waitFor("bridge: accepting connections again"));
  EXPECT_TRUE(b->Send("Mback"));
  EXPECT_EQ(mod->frame(), "Mback");
}
#endif

// A game that stops reading: the writer is kept busy with a frame larger than the socket
// buffers can take, so everything sent afterwards stays queued.
class BridgeQueueTest : public BridgeTest {
 protected:
  void SetUp() override {
    start();
    mod = connected();
    ASSERT_TRUE(b->Send(std::string(kPlug, 'P')));
    // The plug's first bytes show that the writer has taken it (alone) and is writing it.
    ASSERT_EQ(mod->readExact(4), header(int32_t(kPlug)));
  }
  static constexpr size_t kPlug = 64 * MiB;
  std::unique_ptr<ModEnd> mod;
};

TEST_F(BridgeQueueTest, DropsZPacketsAbove16MiBQueued) {
  EXPECT_TRUE(b->Send("Zearly"));
  std::string x(16 * MiB, 'X');
  EXPECT_TRUE(b->Send(x));  // now just over 16 MiB queued
  EXPECT_TRUE(b->Send("Zlate"));
  EXPECT_TRUE(b->Send("Yafter"));

  EXPECT_EQ(mod->readExact(kPlug).size(), kPlug);
  EXPECT_EQ(mod->frame(), "Zearly");
  EXPECT_TRUE(mod->frame() == x);
  EXPECT_EQ(mod->frame(), "Yafter");
  EXPECT_EQ(mod->readExact(1, 300ms), "") << "the late Z packet was dropped";
  EXPECT_TRUE(b->Mod());
}

TEST_F(BridgeQueueTest, ClosesAbove256MiBQueued) {
  EXPECT_TRUE(b->Send(std::string(1 * MiB, 'A')));
  // 255 MiB + 1 more bytes, never copied: the bridge refuses them before queueing. The memory is
  // left untouched so that the test does not need it.
  size_t n = 255 * MiB + 1;
  auto big = std::make_unique_for_overwrite<char[]>(n);
  big[0] = 'B';
  EXPECT_FALSE(b->Send(std::string_view(big.get(), n)));
  EXPECT_FALSE(b->Send("Cnext"));
  EXPECT_TRUE(events.waitFor("gone game not reading the bridge (queue full)"));
  EXPECT_TRUE(logs.waitFor("bridge: mod connection closed (game not reading the bridge (queue full))"));
  EXPECT_TRUE(mod->closedWithin());
}

TEST(BridgeHint, WritesThePortAndSecretForTheMod) {
  TempDir dir;
  fs::path file = hintPath(dir.path());
  EXPECT_EQ(file, dir.path() / "settings" / "drovelin" / "bridge.json");
  ASSERT_TRUE(writeHint(dir.path(), "1.2.3", 47800, "ab12"));
  EXPECT_EQ(readText(file), R"({"launcherVersion":"1.2.3","port":47800,"secret":"ab12"})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // A later run replaces it, and a file that was readable by others no longer is.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(writeHint(dir.path(), "1.2.4", 51000, "cd34"));
  EXPECT_EQ(readText(file), R"({"launcherVersion":"1.2.4","port":51000,"secret":"cd34"})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(BridgeHint, ReportsAFolderItCannotMakeAndSkipsAnUnknownUserFolder) {
  TempDir dir;
  writeText(dir / "settings", "a file in the way");
  auto st = writeHint(dir.path(), "1.2.3", 47800, "ab12");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());

  EXPECT_TRUE(writeHint("", "1.2.3", 47800, "ab12"));
  EXPECT_FALSE(fs::exists(hintPath("")));
}

}  // namespace
