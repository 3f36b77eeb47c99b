// The Updater against the feed peer (tools/feed_peer) over real loopback HTTP and HTTPS with the
// peer's own CA, and the failure record. Every failure must leave no ".part" file and no staged
// file behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <future>
#include <thread>

#include "test_util.h"
#include "update/failure_record.h"
#include "update/updater.h"

namespace drovelin::update {
namespace {

using drovelin::testing::env;
using drovelin::testing::eventually;
using drovelin::testing::TempDir;

struct Peer {
  std::string https = env("DROVELIN_FEED_HTTPS");
  std::string http = env("DROVELIN_FEED_HTTP");
  std::string ca = env("DROVELIN_FEED_CA");
  std::vector<PublicKey> keys;
  Peer() {
    if (auto k = ParsePublicKeys(env("DROVELIN_FEED_KEY"))) keys = *k;
  }
  bool ready() const { return !https.empty() && !keys.empty(); }
};

#define REQUIRE_PEER(p) \
  if (!(p).ready()) FAIL() << "run through tools/feed_peer/feed_peer.py --exec (DROVELIN_FEED_* not set)"

Config config(const Peer& p, const std::string& feedUrl, const fs::path& dir) {
  Config c;
  c.Product = "drovelin-launcher";
  c.FeedURL = feedUrl;
  c.Keys = p.keys;
  c.Current = "1.0.1";
  c.OS = "linux";
  c.Arch = "amd64";
  c.Dir = dir;
  c.CAFile = p.ca;
  return c;
}

std::string feedAt(const std::string& base, const std::string& scenario, const std::string& version, int64_t size) {
  return base + "/s/" + scenario + "/" + version + "/" + std::to_string(size) + "/feed.json";
}

// Names in the staging folder (none when it does not exist).
std::vector<std::string> staged(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

struct Calls {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;
  Progress fn() {
    return [this](int64_t b, int64_t t) {
      std::lock_guard l(mu);
      seen.emplace_back(b, t);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return seen.size();
  }
};

TEST(Updater, FeedAndDownloadCasesAgainstThePeer) {
  Peer p;
  REQUIRE_PEER(p);
  struct Case {
    const char* name;
    std::string feed;
    std::string checkError;     // prefix of Check's error; empty when the check passes
    std::string downloadError;  // prefix of Download's error; empty when it succeeds
    bool newer = true;
    bool writesNothing = false;  // the download must fail before any byte reaches the disk
  };
  constexpr int64_t size = 300000;
  auto https = [&](const char* scenario, const char* version = "1.0.2") {
    return feedAt(p.https, scenario, version, size);
  };
  const std::vector<Case> cases = {
      {"relative file URL over https", https("ok"), "", ""},
      {"plain http on loopback", feedAt(p.http, "ok", "1.0.2", size), "", ""},
      {"older signed feed", https("ok", "1.0.0"), "", "", false},
      {"tampered payload", https("tampered"), "update feed: signature does not match any trusted key", ""},
      {"no file for this system", https("nofile"), "update feed: release 1.0.2 has no download for linux/amd64", ""},
      {"http file on another host", https("httpfile"),
       "updater: refusing \"http://updates.example.org/release.bin\": updates are only fetched over https", ""},
      {"redirect to http on another host", https("redirecthttp"),
       "update feed: updater: refusing \"http://updates.example.org/feed.json\": updates are only fetched over https",
       ""},
      {"nine redirects", https("hops9"), "", ""},
      {"ten redirects", https("hops10"), "update feed: too many redirects", ""},
      {"redirect to another https host", https("redirecthost"), "", ""},
      {"feed of 1,048,576 bytes", https("bigfeed1048576"), "", ""},
      {"feed of 1,048,577 bytes", https("bigfeed1048577"), "update feed: the feed is too large", ""},
      {"Content-Length differs from the size", https("badlength"), "",
       "download: the server sends 299999 bytes, the release has 300000", true, true},
      {"extra bytes", https("extra"), "", "download: the file is larger than the release says"},
      {"wrong SHA-256", https("wronghash"), "", "download: the file does not match the signed release (SHA-256)"},
      {"cut at 60 %", https("cut"), "", "download: received 180000 of 300000 bytes"},
      {"file answers 404", https("missing"), "",
       "download: " + p.https + "/s/missing/1.0.2/300000/release.bin answered 404 Not Found", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp / "updates";
    auto u = Updater::New(config(p, c.feed, dir));
    ASSERT_TRUE(u) << u.error().text();
    auto rel = u->Check({});
    if (!c.checkError.empty()) {
      ASSERT_FALSE(rel);
      EXPECT_TRUE(rel.error().text().starts_with(c.checkError)) << rel.error().text();
      EXPECT_TRUE(staged(dir).empty());
      continue;
    }
    ASSERT_TRUE(rel) << rel.error().text();
    EXPECT_EQ(rel->Newer, c.newer);
    EXPECT_FALSE(rel->Required);
    EXPECT_EQ(rel->File.OS, "linux");
    EXPECT_TRUE(rel->File.URL.ends_with("/release.bin")) << rel->File.URL;
    EXPECT_TRUE(rel->File.URL.starts_with("http")) << "made absolute: " << rel->File.URL;
    if (!c.newer) continue;
    Calls calls;
    auto path = u->Download({}, *rel, calls.fn());
    if (c.downloadError.empty()) {
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(*path, u->StagedPath(*rel));
      EXPECT_EQ(path->filename(), "drovelin-launcher-1.0.2-linux-amd64");
      EXPECT_TRUE(FileMatches(*path, rel->File));
      EXPECT_EQ(staged(dir), std::vector<std::string>{"drovelin-launcher-1.0.2-linux-amd64"});
      ASSERT_GT(calls.count(), 1u) << "a fresh download reports progress as it goes";
      EXPECT_EQ(calls.seen.back(), (std::pair<int64_t, int64_t>(size, size)));
    } else {
      ASSERT_FALSE(path);
      EXPECT_TRUE(path.error().text().starts_with(c.downloadError)) << path.error().text();
      EXPECT_TRUE(staged(dir).empty()) << "left: " << ::testing::PrintToString(staged(dir));
      if (c.writesNothing) EXPECT_EQ(calls.count(), 0u);
    }
  }
}

TEST(Updater, AMatchingStagedFileIsReusedAndOthersRemoved) {
  Peer p;
  REQUIRE_PEER(p);
  TempDir tmp;
  fs::path dir = tmp / "updates";
  auto u = Updater::New(config(p, feedAt(p.https, "ok", "1.0.2", 300000), dir));
  ASSERT_TRUE(u);
  auto rel = u->Check({});
  ASSERT_TRUE(rel) << rel.error().text();
  ASSERT_TRUE(u->Download({}, *rel, {}));
  // Leftovers of other downloads go; files of other products stay.
  testing::writeText(dir / "drovelin-launcher-1.0.0-linux-amd64", "old");
  testing::writeText(dir / "drovelin-launcher-1.0.2-linux-amd64.part", "half");
  testing::writeText(dir / "notes.txt", "mine");
  Calls calls;
  auto again = u->Download({}, *rel, calls.fn());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.seen[0], (std::pair<int64_t, int64_t>(300000, 300000)));
  auto names = staged(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drovelin-launcher-1.0.2-linux-amd64", "notes.txt"}));
  // A changed staged file is fetched again, not trusted.
  testing::writeText(*again, std::string(300000, 'x'));
  Calls fresh;
  ASSERT_TRUE(u->Download({}, *rel, fresh.fn()));
  EXPECT_GT(fresh.count(), 1u);
  EXPECT_TRUE(FileMatches(*again, rel->File));
  u->RemoveDownloads();
  EXPECT_EQ(staged(dir), std::vector<std::string>{"notes.txt"});
}

TEST(Updater, AStalledDownloadEndsAfterAMinuteOnTheClock) {
  Peer p;
  REQUIRE_PEER(p);
  TempDir tmp;
  FakeClock clock;
  auto c = config(p, feedAt(p.https, "stall", "1.0.2", 300000), tmp / "updates");
  c.clock = &clock;
  auto u = Updater::New(c);
  ASSERT_TRUE(u);
  auto rel = u->Check({});
  ASSERT_TRUE(rel) << rel.error().text();
  Calls calls;
  auto done = std::async(std::launch::async, [&] { return u->Download({}, *rel, calls.fn()); });
  // 10 % arrives, then nothing: 59 seconds are not enough, the 60th is.
  ASSERT_TRUE(eventually([&] { return calls.count() > 0 && clock.sleepers() > 0; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(calls.mu);
    return calls.seen.back().first == 30000;
  }));
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto path = done.get();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "download: no data for 1m0s");
  EXPECT_TRUE(staged(tmp / "updates").empty());
}

#ifndef _WIN32
TEST(Updater, AFullDiskFailsTheDownloadAndLeavesNothing) {
  Peer p;
  REQUIRE_PEER(p);
  TempDir tmp;
  auto u = Updater::New(config(p, feedAt(p.https, "ok", "1.0.2", 300000), tmp / "updates"));
  ASSERT_TRUE(u);
  auto rel = u->Check({});
  ASSERT_TRUE(rel);
  // A file-size limit stands in for a full disk: writes past 100,000 bytes fail with EFBIG.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small{100000, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = u->Download({}, *rel, {});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().text().starts_with("download: write drovelin-launcher-1.0.2-linux-amd64.part: "))
      << path.error().text();
  EXPECT_TRUE(staged(tmp / "updates").empty());
}
#endif

TEST(Updater, AfterFailuresTheNextGoodFeedUpdatesNormally) {
  Peer p;
  REQUIRE_PEER(p);
  TempDir tmp;
  const fs::path dir = tmp / "updates";
  for (const char* bad : {"wronghash", "cut", "extra", "tampered"}) {
    auto u = Updater::New(config(p, feedAt(p.https, bad, "1.0.2", 300000), dir));
    ASSERT_TRUE(u);
    auto rel = u->Check({});
    if (rel) EXPECT_FALSE(u->Download({}, *rel, {})) << bad;
    EXPECT_TRUE(staged(dir).empty()) << bad;
  }
  auto u = Updater::New(config(p, feedAt(p.https, "ok", "1.0.2", 300000), dir));
  auto rel = u->Check({});
  ASSERT_TRUE(rel) << rel.error().text();
  auto path = u->Download({}, *rel, {});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(FileMatches(*path, rel->File));
  EXPECT_EQ(staged(dir), std::vector<std::string>{"drovelin-launcher-1.0.2-linux-amd64"});
}

TEST(Updater, AServerThatTheExtraCADidNotSignIsRefused) {
  Peer p;
  REQUIRE_PEER(p);
  TempDir tmp;
  // Another CA of the same name, which signed nothing the peer shows.
  auto c = config(p, feedAt(p.https, "ok", "1.0.2", 1000), tmp / "updates");
  c.CAFile = (fs::path(p.ca).parent_path() / "other-ca.pem").string();
  auto rel = Updater::New(c)->Check({});
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().text().starts_with("update feed: GET " + p.https + "/s/ok/")) << rel.error().text();
  // Nor does the system's trust cover it.
  c.CAFile.clear();
  rel = Updater::New(c)->Check({});
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().text().starts_with("update feed: GET ")) << rel.error().text();
}

TEST(Updater, NewRefusesBadSettings) {
  std::vector<PublicKey> keys(1);
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no product", [](Config& c) { c.Product.clear(); }, "updater: no product name"},
      {"no keys", [](Config& c) { c.Keys.clear(); }, "updater: no trusted keys"},
      {"bad version", [](Config& c) { c.Current = "1.0"; },
       "updater: running version: version \"1.0\" is not MAJOR.MINOR.PATCH"},
      {"relative feed", [](Config& c) { c.FeedURL = "feed.json"; }, "updater: feed URL: "},
      {"http elsewhere", [](Config& c) { c.FeedURL = "http://updates.example.org/feed.json"; },
       "updater: refusing \"http://updates.example.org/feed.json\": updates are only fetched over https"},
      {"password hidden", [](Config& c) { c.FeedURL = "ftp://me:secret@example.org/f"; },
       "updater: refusing \"ftp://me:xxxxx@example.org/f\""},
      {"https without host", [](Config& c) { c.FeedURL = "https:///feed.json"; }, "updater: refusing "},
      {"no folder", [](Config& c) { c.Dir.clear(); }, "updater: no download folder"},
      {"https", [](Config&) {}, ""},
      {"http localhost", [](Config& c) { c.FeedURL = "http://LocalHost:8080/f"; }, ""},
      {"http 127.x", [](Config& c) { c.FeedURL = "http://127.1.2.3/f"; }, ""},
      {"http ::1", [](Config& c) { c.FeedURL = "http://[::1]:80/f"; }, ""},
      {"http 128.0.0.1", [](Config& c) { c.FeedURL = "http://128.0.0.1/f"; }, "updater: refusing "},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Product = "drovelin-launcher";
    cfg.FeedURL = "https://updates.example.org/feed.json";
    cfg.Keys = keys;
    cfg.Current = "1.0.1";
    cfg.Dir = "updates";
    c.edit(cfg);
    auto u = Updater::New(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(u) << c.name << ": " << u.error().text();
      if (u && c.edit) EXPECT_EQ(u->StagedPath(Release{{.Version = "1.0.2"}}).filename(),
                                 "drovelin-launcher-1.0.2-windows-amd64.exe");
    } else {
      ASSERT_FALSE(u) << c.name;
      EXPECT_TRUE(u.error().text().starts_with(c.error)) << c.name << ": " << u.error().text();
    }
  }
}

TEST(FailureRecord, BlocksTheSameReleaseForADay) {
  TempDir tmp;
  FakeClock clock;
  const std::string sha(64, 'b');
  ASSERT_TRUE(RecordUpdateFailure(tmp.path(), "1.0.2", sha, "it did not start", clock));
  EXPECT_EQ(KnownBadUpdate(tmp.path(), sha, clock), "it did not start");
  EXPECT_FALSE(KnownBadUpdate(tmp.path(), std::string(64, 'c'), clock)) << "another release";
  EXPECT_FALSE(KnownBadUpdate(tmp.path(), "", clock));
  clock.advance(std::chrono::hours(24));
  EXPECT_TRUE(KnownBadUpdate(tmp.path(), sha, clock)) << "24 hours still block";
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(KnownBadUpdate(tmp.path(), sha, clock)) << "25 hours no longer do";
  // A newer record replaces the old one whole.
  ASSERT_TRUE(RecordUpdateFailure(tmp.path(), "1.0.3", std::string(64, 'c'), "crashed", clock));
  EXPECT_FALSE(KnownBadUpdate(tmp.path(), sha, clock));
  EXPECT_EQ(KnownBadUpdate(tmp.path(), std::string(64, 'c'), clock), "crashed");
  testing::writeText(tmp / "update-failed.json", "{not json");
  EXPECT_FALSE(KnownBadUpdate(tmp.path(), std::string(64, 'c'), clock));
#ifndef _WIN32
  ASSERT_TRUE(RecordUpdateFailure(tmp.path(), "1.0.3", sha, "x", clock));
  EXPECT_EQ(fs::status(tmp / "update-failed.json").permissions() & fs::perms::all, fs::perms(0600));
#endif
}

}  // namespace
}  // namespace drovelin::update
