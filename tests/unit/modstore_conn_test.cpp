// The mod cache fed by a real server connection: the game server peer (started by
// tests/e2e/with_game_peers.py) lists real archives and sends them over loopback TCP; the
// store plans, downloads, verifies and activates them in temporary folders.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/digest.h"
#include "core/files.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "mods/modstore.h"
#include "net/http_client.h"
#include "platform/sys.h"
#include "session/server_conn.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::mods;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

namespace {

using drovelin::testing::env;

#define NEED_PEERS() \
  if (env("DROVELIN_GAME_PEER").empty()) GTEST_SKIP() << "no game server peers (run through with_game_peers.py)"

void setBehaviour(const json& b) {
  static auto http = net::makeHttpClient();
  net::HttpRequest req;
  req.method = "POST";
  req.url = env("DROVELIN_GAME_CONTROL") + "/behaviour";
  req.body = b.dump();
  req.hasBody = true;
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = http->send(req);
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : res.error().text());
}

std::unique_ptr<session::ServerConn> dial() {
  session::ServerConn::DialOptions o;
  o.address = env("DROVELIN_GAME_PEER");
  o.key = "dev-key";
  o.clientVersion = "0.1.0";
  auto c = session::ServerConn::Dial(std::move(o));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// The server's archives, as the peer serves them.
fs::path serverMods() { return sys::pathFromText(env("DROVELIN_GAME_MODS")); }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(sys::pathText(it->path().filename()) + (it->is_directory() ? "/" : ""));
  return out;
}

// One join's mod phase as the join session runs it: list, plan, download into the cache.
struct Join {
  Join(fs::path cache, fs::path mods) : cacheDir(std::move(cache)), modsDir(std::move(mods)) {}
  fs::path cacheDir, modsDir;
  std::unique_ptr<session::ServerConn> conn;
  std::unique_ptr<ModStore> store;
  std::vector<ModListEntry> list;
  std::map<std::string, ModListEntry> byName;

  void start() {
    conn = dial();
    ASSERT_TRUE(conn);
    auto l = conn->ModList();
    ASSERT_TRUE(l) << l.error().text();
    list = *l;
    for (const auto& e : list) byName[e.fileName] = e;
    ModStore::Options o;
    o.cacheDir = cacheDir;
    o.modsDir = modsDir;
    auto s = ModStore::Open(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  Outcome download(const ModListEntry& e, int64_t* lastProgress = nullptr) {
    return conn->Download(e, [&](session::BodyReader& body) -> Outcome {
      return store->Store(
          e, [&](char* buf, size_t n) { return body.Read(buf, n); },
          [&](int64_t n) {
            if (lastProgress) *lastProgress = n;
          });
    });
  }
};

// A folder's files by name, byte for byte.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& n : names(dir))
    if (!n.ends_with("/")) out[n] = readText(dir / n);
  return out;
}

TEST(ModStoreConn, JoinDownloadsVerifiesAndActivates) {
  NEED_PEERS();
  TempDir tmp;
  Join j{tmp / "cache", tmp / "user" / "mods" / "drovelin"};
  ASSERT_NO_FATAL_FAILURE(j.start());
  ASSERT_EQ(j.list.size(), 4u);
  const ModListEntry& refused = j.byName["refused.zip"];  // one the server will not send
  const ModListEntry& locked = j.byName["locked.zip"];    // protected: the player brings it
  ASSERT_TRUE(locked.isProtected);

  // Already cached; present in the game's folder under another case; a stray file; a folder.
  fs::create_directories(j.cacheDir);
  fs::copy_file(serverMods() / "refused.zip", j.store->cachePath(refused));
  fs::create_directories(j.modsDir / "my-folder");
  fs::copy_file(serverMods() / "locked.zip", j.modsDir / "LOCKED.ZIP");
  writeText(j.modsDir / "last-server.zip", "a mod of the last server");

  auto plan = j.store->Plan(j.list);
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> planned;
  for (const auto& e : *plan) planned.push_back(e.fileName);
  EXPECT_EQ(planned, (std::vector<std::string>{"alpha.zip", "beta.zip"}));
  for (const auto& e : *plan) {
    int64_t progress = 0;
    auto st = j.download(e, &progress);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(progress, e.fileSize);
  }
  auto act = j.store->Activate(j.list);
  ASSERT_TRUE(act.result) << act.result.error().text();
  EXPECT_TRUE(act.warnings.empty());

  // The game's folder holds exactly the server's mods, the player's copy under its own name.
  std::map<std::string, std::string> want;
  for (const char* n : {"alpha.zip", "beta.zip", "refused.zip"}) want[n] = readText(serverMods() / n);
  want["LOCKED.ZIP"] = readText(serverMods() / "locked.zip");
  EXPECT_EQ(contents(j.modsDir), want);
  EXPECT_EQ(names(j.modsDir).count("my-folder/"), 1u);
  // The cache holds every archive under its verified hash, and nothing else.
  std::map<std::string, std::string> cache = contents(j.cacheDir);
  EXPECT_EQ(cache.size(), 4u);
  for (const auto& [name, bytes] : cache) EXPECT_EQ(name, hexLower(sha256(bytes)) + ".zip");

  // A second join finds everything in place: nothing to download, nothing to read.
  j.store.reset();
  Join again{j.cacheDir, j.modsDir};
  ASSERT_NO_FATAL_FAILURE(again.start());
  int64_t reads = fileHashReads();
  auto second = again.store->Plan(again.list);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->empty());
  auto act2 = again.store->Activate(again.list);
  ASSERT_TRUE(act2.result) << act2.result.error().text();
  EXPECT_EQ(fileHashReads(), reads);
  EXPECT_EQ(contents(again.modsDir), want);
}

TEST(ModStoreConn, AModDamagedInTransitLeavesNothing) {
  NEED_PEERS();
  setBehaviour({{"corruptMods", {"alpha.zip"}}});
  TempDir tmp;
  Join j{tmp / "cache", tmp / "mods"};
  ASSERT_NO_FATAL_FAILURE(j.start());
  fs::create_directories(j.modsDir);
  fs::copy_file(serverMods() / "locked.zip", j.modsDir / "locked.zip");
  fs::create_directories(j.cacheDir);
  fs::copy_file(serverMods() / "refused.zip", j.store->cachePath(j.byName["refused.zip"]));

  auto plan = j.store->Plan(j.list);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->size(), 2u);
  const ModListEntry& alpha = j.byName["alpha.zip"];
  auto bad = j.download(alpha);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("mod alpha.zip: sha256 mismatch (got ")) << bad.error().text();
  EXPECT_TRUE(bad.error().text().ends_with(", want " + alpha.hash + ")")) << bad.error().text();
  // The stream stays in step: the next mod arrives intact.
  auto good = j.download(j.byName["beta.zip"]);
  ASSERT_TRUE(good) << good.error().text();
  setBehaviour(json::object());

  auto act = j.store->Activate(j.list);
  ASSERT_FALSE(act.result);
  EXPECT_TRUE(act.result.error().text().starts_with("mod alpha.zip missing from cache: ")) << act.result.error().text();
  EXPECT_FALSE(fs::exists(j.store->cachePath(alpha)));
  for (const auto& n : names(j.cacheDir)) {
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
    EXPECT_NE(n, alpha.hash + ".zip");
  }
  for (const auto& n : names(j.modsDir)) {
    EXPECT_NE(n, "alpha.zip");
    EXPECT_FALSE(n.starts_with(".dvtmp-")) << n;
  }
}

}  // namespace
