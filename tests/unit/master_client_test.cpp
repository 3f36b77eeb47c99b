// The master client: its pure rules, and its exchanges with the master peer over real loopback
// HTTP (the peer's address comes from DROVELIN_MASTER_PEER; without it those tests are skipped
// by the driver that does not start a peer). Built for both targets: the Windows build runs it
// under Wine with the WinHTTP back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/digest.h"
#include "core/strf.h"
#include "master/master_client.h"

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
