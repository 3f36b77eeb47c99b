// The master client: its pure rules, and its exchanges with the master peer over real loopback
// HTTP (the peer's address comes from DROVELIN_MASTER_PEER; without it those tests are skipped
// by the driver that does not start a peer). Built for both targets: the Windows build runs it
// under Wine with the WinHTTP back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "core/digest.h"
#include "core/strf.h"
#include "master/master_client.h"
#include "platform/socket.h"

using namespace drovelin;
using namespace drovelin::master;

namespace {

std::string peer() {
  const char* p = std::getenv("DROVELIN_MASTER_PEER");
  return p ? p : "";
}

#define NEED_PEER() \
  if (peer().empty()) GTEST_SKIP() << "no master peer (DROVELIN_MASTER_PEER)"

// A fresh scenario address with its own state and request log.
struct Scenario {
  std::string key;
  std::string url;
  explicit Scenario(const std::string& name) {
    std::random_device rd;
    key = name + "/" + std::to_string(rd()) + std::to_string(rd());
    url = peer() + "/s/" + key;
  }
  json log() const {
    auto http = net::makeHttpClient();
    net::HttpRequest req;
    req.url = peer() + "/_peer/log?key=" + key;
    auto res = http->send(req);
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body)["requests"];
  }
};

std::unique_ptr<Client> client(const std::string& url) {
  auto c = std::make_unique<Client>(url, net::makeHttpClient());
  c->UserAgent = "Drovelin-Launcher/9.9.9";
  return c;
}

}  // namespace

TEST(MasterRules, CheckURL) {
  struct {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://master.example.com", ""},
      {"HTTPS://master.example.com/base/", ""},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://dev.localhost:1/", ""},
      {"http://192.168.1.20:9000", ""},
      {"http://10.1.2.3", ""},
      {"http://172.20.0.1", ""},
      {"http://[::1]:8080", ""},
      {"http://[fe80::1]", ""},
      {"http://169.254.3.4", ""},
      {"http://[fd00::5]", ""},
      {"http://[::ffff:127.0.0.1]", ""},
      {"http://172.32.0.1",
       "master URL http://172.32.0.1: plain http:// is only allowed for a master on this machine or a private network; use https://"},
      {"http://master.example.com",
       "master URL http://master.example.com: plain http:// is only allowed for a master on this machine or a private network; use https://"},
      {"ftp://master.example.com", "master URL \"ftp://master.example.com\" must start with https:// (or http:// for a local master)"},
      {"", "master URL \"\" is not a valid http(s) URL"},
      {"https://", "master URL \"https://\" is not a valid http(s) URL"},
      {"master.example.com", "master URL \"master.example.com\" is not a valid http(s) URL"},
      {"https://user:secret@master.example.com",
       "master URL https://***@master.example.com: a user name or password in the address is not allowed"},
  };
  for (const auto& c : cases) {
    auto st = Client::CheckURL(c.url);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // The base address loses blanks and trailing slashes; a bad one never shows its password.
  EXPECT_EQ(Client("  https://m.example.com/api//  ", nullptr).BaseURL(), "https://m.example.com/api");
  EXPECT_EQ(Client("https://u:pw@m.example.com", nullptr).BaseURL().find("pw"), std::string::npos);
}

TEST(MasterRules, Helpers) {
  EXPECT_EQ(MapPreviewID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(KeyID("abc"), "ba7816bf8f01");
  // Computed independently: base64url(sha256(verifier)) without padding.
  EXPECT_EQ(SteamChallenge("dBjftJeZ4CVP-mJ92K1ySxB5Mq5rOGOgH9qMv4wiSx8"), "pcMv0Il9O5VNWkQNAU_3n502IGd3-3SUn8bI1w-NUMo");
  EXPECT_EQ(SteamChallenge(std::string(43, 'a')).size(), 43u);
  struct {
    std::string url;
    bool ok;
  } avatars[] = {
      {"https://avatars.steamstatic.com/abc_full.jpg", true},
      {"https://AVATARS.SteamStatic.com/x.jpg", true},
      {"https://avatars.steamstatic.com:443/abc.jpg", false},
      {"https://avatars.steamstatic.com/abc.jpg?x=1", false},
      {"https://avatars.steamstatic.com/abc.jpg#f", false},
      {"http://avatars.steamstatic.com/abc.jpg", false},
      {"https://avatars.steamstatic.com/a b.jpg", false},
      {"https://avatars.steamstatic.com/" + std::string(300, 'a'), false},
      {"https://steamstatic.com/abc.jpg", false},
      {"https://evilsteamstatic.com/abc.jpg", false},
      {"https://u@avatars.steamstatic.com/abc.jpg", false},
      {"https://avatars.steamstatic.com", false},
  };
  for (const auto& a : avatars) EXPECT_EQ(SteamAvatarURL(a.url), a.ok) << a.url;
}

TEST(MasterPeer, SignInSessionAndHeaders) {
  NEED_PEER();
  Scenario s("plain");
  auto c = client(s.url);
  auto bad = c->Login("demo", "wrong");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isHttpError(bad.error()));
  EXPECT_EQ(bad.error().status(), 401);
  EXPECT_EQ(bad.error().message(), "invalid username or password");
  EXPECT_EQ(bad.error().text(), "master: invalid username or password (HTTP 401)");
  EXPECT_EQ(c->Token(), "");

  auto who = c->Session();  // no token: 401, and no Authorization header at all
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().status(), 401);

  auto ok = c->Login("demo", "demo-pass");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->user.username, "demo");
  EXPECT_EQ(c->Token(), ok->token);
  auto me = c->Session();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->username, "demo");

  json log = s.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["body"], R"({"password":"wrong","username":"demo"})");  // keys in alphabetical order
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "Drovelin-Launcher/9.9.9");
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
  EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer " + ok->token);

  // Logout forgets the token even when the master cannot be reached.
  ASSERT_TRUE(c->Logout());
  EXPECT_EQ(c->Token(), "");
  c->SetToken("left-over");
  auto away = client("http://127.0.0.1:9");
  away->SetToken("x");
  auto st = away->Logout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_FALSE(isHttpError(st.error()));
  EXPECT_EQ(away->Token(), "");
}

TEST(MasterPeer, AnswersThatAreNotPlainSuccess) {
  NEED_PEER();
  struct {
    const char* scenario;
    int status;
    std::string message;  // empty: success expected
  } cases[] = {
      {"redirect", 302, "the master redirects to https://elsewhere.example, which is not followed; set that as the master URL"},
      {"redirect-bare", 302, "the master answered with a redirect, which is not followed"},
      {"error500", 500, "database is down"},
      {"error500-empty", 500, "Internal Server Error"},
      {"error422-empty", 422, "HTTP 422"},  // a status without a standard phrase is never blank
      {"empty200", 0, ""},
      {"nocontent", 0, ""},
      {"badjson", 200, "invalid JSON response: "},
  };
  for (const auto& c : cases) {
    Scenario s(c.scenario);
    auto r = client(s.url)->Session();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.scenario << ": " << r.error().text();
      EXPECT_EQ(r->username, "");
    } else {
      ASSERT_FALSE(r) << c.scenario;
      EXPECT_EQ(r.error().status(), c.status) << c.scenario;
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
      if (c.status != 200) {
        EXPECT_EQ(r.error().message(), c.message);
      }
      EXPECT_EQ(r.error().text(), strf("master: %s (HTTP %d)", r.error().message(), c.status));
    }
    EXPECT_EQ(s.log().size(), 1u) << c.scenario;  // a redirect is never followed
  }
}

TEST(MasterPeer, ServerListPaging) {
  NEED_PEER();
  {
    Scenario s("pages:60");
    auto list = client(s.url)->Servers();
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 99u);  // 50 pages of two, "dup" on pages 1 and 2 counted once
    json log = s.log();
    ASSERT_EQ(log.size(), 50u);
    EXPECT_EQ(log[0]["path"], "/api/v1/servers");
    EXPECT_TRUE(log[1]["path"].get<std::string>().starts_with("/api/v1/servers?page=2&snapshot="));
    int dups = 0;
    for (const auto& srv : *list) dups += srv.id == "dup";
    EXPECT_EQ(dups, 1);
  }
  {
    // Two expired snapshots, then a third attempt without one.
    Scenario s("gone:2");
    auto list = client(s.url)->Servers();
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 7u);
    json log = s.log();
    std::vector<std::string> paths;
    for (const auto& r : log) paths.push_back(r["path"]);
    ASSERT_EQ(paths.size(), 8u);  // 2 + 2 + 4
    EXPECT_EQ(paths[2], "/api/v1/servers");
    EXPECT_EQ(paths[5], "/api/v1/servers?page=2");
    EXPECT_EQ(paths[7], "/api/v1/servers?page=4");
  }
  {
    Scenario s("gone:3");
    auto list = client(s.url)->Servers();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().status(), 410);
  }
}

TEST(MasterPeer, MapPictures) {
  NEED_PEER();
  std::string exact(98'304, 'y');
  auto c = client(Scenario("exactpreview").url);
  auto pic = c->MapPreview(MapPreviewID(exact));
  ASSERT_TRUE(pic) << pic.error().text();
  EXPECT_EQ(pic->size(), 98'304u);
  auto big = client(Scenario("bigpreview").url)->MapPreview(MapPreviewID(std::string(98'305, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the master sent a different map preview");
  auto wrong = client(Scenario("wrongpreview").url)->MapPreview(MapPreviewID("something else"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the master sent a different map preview");
  Scenario upper("plain");
  auto up = client(upper.url)->MapPreview(std::string(64, 'A'));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "invalid map preview id");
  EXPECT_EQ(upper.log().size(), 0u);
  auto missing = client(Scenario("plain").url)->MapPreview(std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "master: Not Found (HTTP 404)");
}

TEST(MasterPeer, JoinTicketsAndBadAddresses) {
  NEED_PEER();
  auto c = client(peer());
  ASSERT_TRUE(c->Login("demo", "demo-pass"));
  auto t = c->JoinTicketFor("srv-1");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(t->ticket.empty());
  auto byAddr = c->JoinTicketByAddr("127.0.0.1", 1);
  ASSERT_FALSE(byAddr);
  EXPECT_EQ(byAddr.error().status(), 404);
  // A refused address never sends anything.
  auto far = client("http://master.example.com");
  auto r = far->Login("a", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().find("plain http:// is only allowed") != std::string::npos);
}

namespace {

// A server on 127.0.0.1 that takes each connection and then misbehaves in one way: it never
// answers, it sends the answer's head one byte at a time, or it sends the body that way. It
// stops within a moment of being destroyed (and gives up on its own after 12 s).
class SlowServer {
 public:
  enum class Mode { Silent, TrickleHead, TrickleBody, CutShort };
  explicit SlowServer(Mode mode) {
    ln_ = *sock::TcpListener::Listen(0);
    thread_ = std::jthread([this, mode](std::stop_token stop) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(12);
      std::vector<std::shared_ptr<sock::TcpConn>> conns;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < giveUp) {
        auto c = ln_->Accept(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        if (c) conns.push_back(*c);
        for (auto& conn : conns) {
          char buf[4096];
          (void)conn->ReadSome(buf, sizeof buf, std::chrono::steady_clock::now());  // take what was sent
          if (mode == Mode::Silent) continue;
          std::string& sent = sent_[conn.get()];
          if (mode == Mode::CutShort) {
            if (sent.empty()) {
              sent = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'x');
              (void)conn->WriteAll(sent, std::chrono::seconds(1));
              conn->Close();
            }
            continue;
          }
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Slow: yes\r\n\r\n";
          if (mode == Mode::TrickleHead) {
            if (sent.size() < head.size()) sent += head[sent.size()], (void)conn->WriteAll(sent.substr(sent.size() - 1), std::chrono::seconds(1));
          } else {
            // The head comes with a first piece of the body, so some is always waiting when the
            // client starts reading.
            if (sent.empty()) sent = head + std::string(64, 'x'), (void)conn->WriteAll(sent, std::chrono::seconds(1));
            sent += 'x';
            (void)conn->WriteAll("x", std::chrono::seconds(1));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      for (auto& conn : conns) conn->Close();
    });
  }
  ~SlowServer() {
    thread_.request_stop();
    thread_.join();
    ln_->Close();
  }
  std::string url() const { return strf("http://127.0.0.1:%d/api/v1/me", ln_->Port()); }

 private:
  std::shared_ptr<sock::TcpListener> ln_;
  std::map<sock::TcpConn*, std::string> sent_;  // used by the server's thread only
  std::jthread thread_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// The time limit covers the whole exchange, whichever phase is slow, and a stop ends any phase
// at once. A server that answers a little at a time must not stretch a request past its limit.
TEST(HttpClient, WholeRequestLimitAndStopInEveryPhase) {
  using Mode = SlowServer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool stop;  // stop after 300 ms (limit 10 s) instead of running into the 1.5 s limit
  } cases[] = {
      {"no answer", Mode::Silent, false},      {"head a byte at a time", Mode::TrickleHead, false},
      {"body a byte at a time", Mode::TrickleBody, false}, {"stop while waiting for the answer", Mode::Silent, true},
      {"stop while the head trickles", Mode::TrickleHead, true}, {"stop while the body trickles", Mode::TrickleBody, true},
  };
  auto http = net::makeHttpClient();
  for (const Case& c : cases) {
    SlowServer server(c.mode);
    std::stop_source stop;
    net::HttpRequest req;
    req.url = server.url();
    req.timeout = c.stop ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(1500);
    req.stop = stop.get_token();
    std::jthread stopper;
    if (c.stop) stopper = std::jthread([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto res = http->send(req);
    double took = secondsSince(start);
    ASSERT_FALSE(res) << c.name << ": answered with status " << res->status;
    if (c.stop) {
      EXPECT_EQ(res.error().kind(), ErrorKind::Canceled) << c.name << ": " << res.error().text();
      EXPECT_LT(took, 1.5) << c.name;
    } else {
      EXPECT_EQ(res.error().kind(), ErrorKind::Timeout) << c.name << ": " << res.error().text();
      EXPECT_GT(took, 1.3) << c.name;
      EXPECT_LT(took, 2.5) << c.name;
    }
  }
}

// A connection that closes before the announced length has arrived fails the request: a part
// of an answer is never handed on as the whole of it.
TEST(HttpClient, AnswerCutShortIsAFailure) {
  SlowServer server(SlowServer::Mode::CutShort);
  net::HttpRequest req;
  req.url = server.url();
  req.timeout = std::chrono::milliseconds(5000);
  auto res = net::makeHttpClient()->send(req);
  ASSERT_FALSE(res) << "answered with status " << res->status << " and " << res->body.size() << " bytes";
  EXPECT_NE(res.error().kind(), ErrorKind::Timeout) << res.error().text();
}

// The master client's own limit: a master that takes the connection and never answers makes a
// call fail as unreachable after the call's limit, and a stop ends it sooner.
TEST(HttpClient, MasterThatNeverAnswers) {
  SlowServer server(SlowServer::Mode::Silent);
  auto c = client(server.url().substr(0, server.url().find("/api")));
  auto start = std::chrono::steady_clock::now();
  auto who = c->Session(Call{std::chrono::milliseconds(1000), {}});
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().kind(), ErrorKind::Timeout) << who.error().text();
  EXPECT_FALSE(isHttpError(who.error()));
  EXPECT_GT(secondsSince(start), 0.8);
  EXPECT_LT(secondsSince(start), 2.0);
}

// Text that cannot be encoded as JSON is refused before anything is sent, as an error value.
TEST(MasterRules, TextThatIsNotUtf8IsRefused) {
  SlowServer server(SlowServer::Mode::Silent);  // would hold a sent request for its whole limit
  auto c = client(server.url().substr(0, server.url().find("/api")));
  auto start = std::chrono::steady_clock::now();
  auto login = c->Login("ana", "pass\xff");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(login.error().text(), "POST /api/v1/auth/login: a value to send is not UTF-8 text");
  auto name = c->SetUsername("\xc3\x28");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind(), ErrorKind::InvalidInput);
  auto ticket = c->JoinTicketByAddr("host\xfe", 1);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().kind(), ErrorKind::InvalidInput);
  EXPECT_LT(secondsSince(start), 1.0);  // nothing waited on the server
}
