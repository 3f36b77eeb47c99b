// The settings record and its store: defaults, token protection, normalising, the damaged-file
// rule, save ordering, remembered servers and the cache move.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/settings.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

namespace {

// A stand-in protection that a test can "move to another PC" by changing the key.
struct FakeProtection {
  // protect prepends the key and a colon; unprotect accepts only text with the same prefix and
  // strips key.size() + 1 characters, so changing key makes earlier output unreadable.
  std::string key = "pc1";
  SettingsStore::Transform protect() {
    return [this](std::string_view s) -> Result<std::string> { return key + ":" + std::string(s); };
  }
  SettingsStore::Transform unprotect() {
    return [this](std::string_view s) -> Result<std::string> {
      if (!s.starts_with(key + ":")) return fail(Error("the key is not valid for use in the specified state"));
      return std::string(s.substr(key.size() + 1));
    };
  }
};

json fileJson(const fs::path& p) { return json::parse(readText(p)); }

}  // namespace

// A file that does not exist is not an error: the defaults come back and nothing is flagged for a
// resave.
TEST(Settings, MissingFileGivesDefaults) {
  TempDir dir;
  FakeProtection prot;
  SettingsStore store(dir / "launcher.json", prot.protect(), prot.unprotect());
  auto loaded = store.load();
  EXPECT_FALSE(loaded.error);
  EXPECT_TRUE(loaded.settings.rememberMe);
  EXPECT_EQ(loaded.settings.voice, VoiceSettings{});
  EXPECT_EQ(loaded.settings.voice.threshold, -45);
  EXPECT_FALSE(store.needsResave());
}

TEST(Settings, WrittenFileHasTheKeysInOrderAndPrivateMode) {
  TempDir dir;
  FakeProtection prot;
  SettingsStore store(dir / "launcher.json", prot.protect(), prot.unprotect());
  Settings s;
  s.username = "ana";
  s.token = "tok";
  // id "b" is inserted first on purpose, to show that the written order comes from the id, not
  // from insertion.
  s.known["b"] = {"Bee", "", "h", 1, ""};
  s.known["a"] = {"Ay", "gridmap", "", 0, "race"};
  ASSERT_TRUE(store.save(s));
  std::string text = readText(dir / "launcher.json");
  EXPECT_EQ(text.find("\"token\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"installDir\""), std::string::npos);  // two-space indent
  // Parsed as ojson so that walking the keys follows their order in the file text.
  ojson j = ojson::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installDir", "userFolder", "username", "tokenProtected", "rememberMe",
                                            "known", "voice"}));
  EXPECT_EQ(j["known"].begin().key(), "a");
  // Empty text and zero fields are left out of a known entry, so "a" carries only name, map and
  // mode.
  EXPECT_EQ(j["known"]["a"].dump(), R"({"name":"Ay","map":"gridmap","mode":"race"})");
  // The stored value is the base64 of what protect returned for the token.
  EXPECT_EQ(*base64Decode(j["tokenProtected"].get<std::string>()), "pc1:tok");
  // Only the permission bits are compared, and they must be owner read and write alone.
  EXPECT_EQ((fs::status(dir / "launcher.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir / "launcher.json.tmp"));
}

TEST(Settings, TokenRules) {
  struct Case {
    const char* name;
    const char* file;
    const char* pcKey;  // the "PC" reading the file
    const char* wantToken;
    bool wantUnreadable;
    bool wantResave;
  };
  // The same text FakeProtection with key "pc1" would produce for "secret", so only a reader with
  // that key recovers it.
  std::string sealed = base64Encode("pc1:secret");
  std::string fileProtected = R"({"username":"u","tokenProtected":")" + sealed + R"("})";
  std::string fileBoth = R"({"token":"secret","tokenProtected":")" + sealed + R"("})";
  Case cases[] = {
      {"plain token of an older version", R"({"token":"secret"})", "pc1", "secret", false, true},
      {"protected token on the same PC", fileProtected.c_str(), "pc1", "secret", false, false},
      {"plain beside protected", fileBoth.c_str(), "pc1", "secret", false, true},
      {"copied to another PC", fileProtected.c_str(), "pc2", "", true, false},
      {"damaged base64", R"({"tokenProtected":"@@@"})", "pc1", "", true, false},
      {"not remembered", R"({"token":"secret","rememberMe":false})", "pc1", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir / "launcher.json", c.file);
    FakeProtection prot;
    prot.key = c.pcKey;
    SettingsStore store(dir / "launcher.json", prot.protect(), prot.unprotect());
    auto loaded = store.load();
    EXPECT_EQ(loaded.settings.token, c.wantToken);
    // After load, tokenProtected is always empty; the readable token sits only in token.
    EXPECT_TRUE(loaded.settings.tokenProtected.empty());
    EXPECT_EQ(loaded.error.has_value() && loaded.error->is(kErrSavedLoginUnreadable), c.wantUnreadable);
    if (c.wantUnreadable) {
      EXPECT_TRUE(loaded.error->text().starts_with("the saved login can't be read on this PC: "));
      // A token that cannot be read does not block the other fields: username still comes back
      // when the file had one.
      EXPECT_EQ(loaded.settings.username, std::string(c.file).find("\"username\"") != std::string::npos ? "u" : "");
    }
    // A resave is expected whenever the file held a plain token, either to protect it or, when
    // rememberMe is false, to drop it.
    EXPECT_EQ(store.needsResave(), c.wantResave);
    // Saving never writes the plain token; a remembered token comes back protected.
    ASSERT_TRUE(store.save(loaded.settings));
    EXPECT_FALSE(store.needsResave());
    json j = fileJson(dir / "launcher.json");
    EXPECT_FALSE(j.contains("token"));
    // tokenProtected is written exactly when there is a token to remember.
    EXPECT_EQ(j.contains("tokenProtected"), std::string(c.wantToken) != "");
    EXPECT_EQ(store.load().settings.token, c.wantToken);
  }
}

TEST(Settings, ProtectionFailureSavesEverythingElse) {
  TempDir dir;
  // Protection always fails and no unprotect is given, so save must report the failure yet still
  // write every other field.
  SettingsStore store(
      dir / "launcher.json", [](std::string_view) -> Result<std::string> { return fail(Error("no key store")); },
      nullptr);
  Settings s;
  s.token = "secret";
  s.favorites = {"fav"};
  auto st = store.save(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not protect the login token, so it was not saved: no key store");
  json j = fileJson(dir / "launcher.json");
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("tokenProtected"));
  EXPECT_EQ(j["favorites"], json::array({"fav"}));
}

// normalize trims text, drops blank and repeated ids from played (the first copy wins), keeps 20,
// and replaces invalid voice values: an unknown mode becomes "ptt", volume 7 becomes 2, a mic
// volume of -1 becomes 0 and a NaN threshold becomes -80.
TEST(Settings, NormalizeTrimsAndLimitsPlayed) {
  Settings s;
  s.installDir = "  C:\\Games\\BeamNG  ";
  for (int i = 0; i < 25; ++i) {
    s.played.push_back("id" + std::to_string(i));
    // " id1 " matches the earlier "id1" once trimmed and is dropped; with the blank entry also
    // gone, ids 0 through 19 are what remain.
    if (i == 3) s.played.push_back(" id1 ");  // a later duplicate, with blanks
    if (i == 7) s.played.push_back("   ");
  }
  s.voice.mode = "loud";
  s.voice.volume = 7;
  s.voice.micVolume = -1;
  s.voice.threshold = std::nan("");
  s.normalize();
  EXPECT_EQ(s.installDir, "C:\\Games\\BeamNG");
  ASSERT_EQ(s.played.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.played[size_t(i)], "id" + std::to_string(i));
  EXPECT_EQ(s.voice.mode, "ptt");
  EXPECT_EQ(s.voice.volume, 2);
  EXPECT_EQ(s.voice.micVolume, 0);
  EXPECT_EQ(s.voice.threshold, -80);

  // addPlayed trims the id, moves it to the front and removes its old place; a blank id leaves the
  // list as it was.
  auto list = addPlayed({"a", "b", "c"}, " b ");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(addPlayed({"a"}, "  "), (std::vector<std::string>{"a"}));
}

TEST(Settings, VoiceKeysAreReadOneByOne) {
  TempDir dir;
  // unknownKey is ignored, and RememberMe shows that key names match in any letter case.
  writeText(dir / "launcher.json", R"({"voice":{"mode":"vad","volume":0.5},"unknownKey":1,"RememberMe":false})");
  SettingsStore store(dir / "launcher.json", nullptr, nullptr);
  auto loaded = store.load();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings.voice.mode, "vad");
  EXPECT_EQ(loaded.settings.voice.volume, 0.5);
  // Keys inside voice are taken one at a time, so a missing one keeps its default instead of the
  // whole voice block being reset.
  EXPECT_EQ(loaded.settings.voice.micVolume, 1);  // missing key keeps its default
  EXPECT_TRUE(loaded.settings.voice.enabled);
  EXPECT_FALSE(loaded.settings.rememberMe);  // keys match without regard to letter case
}

TEST(Settings, DamagedFileIsKeptAsideBeforeTheNextSave) {
  // Three kinds of damage: truncated text, a field of the wrong type, and text after the object.
  for (const char* damaged : {"{\"favorites\":[\"keep-me\"", "{\"favorites\":\"not a list\"}", "{} trailing"}) {
    SCOPED_TRACE(damaged);
    TempDir dir;
    writeText(dir / "launcher.json", damaged);
    SettingsStore store(dir / "launcher.json", nullptr, nullptr);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.error);
    // Nothing from a damaged file is used, even the parts that could be read.
    EXPECT_TRUE(loaded.settings.favorites.empty());
    EXPECT_EQ(readText(dir / "launcher.json"), damaged);  // loading leaves the file alone
    Settings s = loaded.settings;
    s.favorites = {"new"};
    ASSERT_TRUE(store.save(s));
    // The first save after a damaged load copies the old text to .bad before replacing the file,
    // and keptAside names that copy for that save alone.
    EXPECT_EQ(store.keptAside(), dir / "launcher.json.bad");
    EXPECT_EQ(readText(dir / "launcher.json.bad"), damaged);
    EXPECT_EQ(fileJson(dir / "launcher.json")["favorites"], json::array({"new"}));
    // Only the damaged file is kept aside, not later good ones.
    ASSERT_TRUE(store.save(s));
    EXPECT_FALSE(store.keptAside());
    EXPECT_EQ(readText(dir / "launcher.json.bad"), damaged);
  }
}

TEST(Settings, OlderSaveNeverOverwritesANewerOne) {
  TempDir dir;
  // save takes a generation number; a write whose generation is lower than one already written is
  // skipped yet still reports success.
  SettingsStore store(dir / "launcher.json", nullptr, nullptr);
  Settings signedIn, signedOut;
  signedIn.username = "ana";
  // The sign-out (generation 8) lands first; the older copy (generation 7) arrives later.
  ASSERT_TRUE(store.save(signedOut, 8));
  // Succeeds, yet leaves the generation 8 file on disk.
  ASSERT_TRUE(store.save(signedIn, 7));
  EXPECT_FALSE(fileJson(dir / "launcher.json").contains("username"));
  ASSERT_TRUE(store.save(signedIn, 9));
  EXPECT_EQ(fileJson(dir / "launcher.json")["username"], "ana");
}

TEST(Settings, ConcurrentSavesLeaveOneCompleteFile) {
  TempDir dir;
  SettingsStore store(dir / "launcher.json", nullptr, nullptr);
  std::atomic<uint64_t> gen{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Settings s;
        // Each save draws a unique generation from 1 to 200, but the thread holding 200 may not be
        // the last to call save, so the store itself must keep the highest.
        uint64_t g = ++gen;
        s.lastDirect = "host:" + std::to_string(g);
        // Each thread writes favourites of a different length, so a file mixed from two writes
        // would fail to parse.
        s.favorites.assign(size_t(t + 1) * 20, std::string(40, 'x'));
        (void)store.save(s, g);
      }
    });
  }
  // Clearing the vector joins every jthread before the file is read.
  threads.clear();
  json j = fileJson(dir / "launcher.json");
  EXPECT_EQ(j["lastDirect"], "host:200");  // the newest generation is what stays on disk
}

TEST(Settings, RememberServers) {
  std::map<std::string, KnownServer> known = {{"fav", {"Fav", "m", "h", 1, ""}}, {"gone", {"Gone", "", "", 0, ""}}};
  std::vector<ListedServer> list = {{"fav", {"Fav", "m", "h", 1, ""}}, {"played", {"Played", "x", "", 0, ""}},
                                    {"other", {"Other", "", "", 0, ""}}};
  // Unchanged list and details: nothing to save.
  auto same = rememberServers({{"fav", {"Fav", "m", "h", 1, ""}}}, {"fav"}, {}, list);
  EXPECT_FALSE(same.changed);
  // A played server is added, an unwanted one dropped, and a favourite missing from the list
  // keeps its details.
  auto r = rememberServers(known, {"fav", "delisted"}, {"played"}, list);
  EXPECT_TRUE(r.changed);
  // fav and played remain; gone is wanted by neither list and is dropped, and delisted has no
  // details anywhere, so it gets no entry.
  EXPECT_EQ(r.known.size(), 2u);
  EXPECT_EQ(r.known["played"].name, "Played");
  std::map<std::string, KnownServer> withDelisted = {{"delisted", {"Old", "", "", 0, ""}}};
  auto kept = rememberServers(withDelisted, {"delisted"}, {}, list);
  EXPECT_FALSE(kept.changed);
  // A wanted id that is absent from the server list keeps the details it already had, and that is
  // no change.
  EXPECT_EQ(kept.known["delisted"].name, "Old");
  // Changed details count as a change.
  auto renamed = rememberServers({{"fav", {"Old name", "m", "h", 1, ""}}}, {"fav"}, {}, list);
  EXPECT_TRUE(renamed.changed);
}

TEST(Settings, MoveCachesFromTheDataFolder) {
  TempDir dir;
  fs::path data = dir / "data", cache = dir / "cache";
  fs::create_directories(data / "modcache");
  writeText(data / "modcache/a.zip", "zip");
  fs::create_directories(data / "webview");
  fs::create_directories(cache / "webview");  // already moved once: the old one is deleted
  std::vector<std::string> lines;
  // The rename passed to moveCaches returns 0 on success or a system error code.
  auto rename = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    fs::rename(a, b, ec);
    return ec.value();
  };
  // modcache is moved into the cache folder; webview already exists there, so the data folder's
  // copy is deleted instead, giving one "moved" line and one "deleted" line.
  moveCaches(data, cache, [&](std::string m) { lines.push_back(m); }, rename);
  EXPECT_EQ(readText(cache / "modcache/a.zip"), "zip");
  EXPECT_FALSE(fs::exists(data / "modcache"));
  EXPECT_FALSE(fs::exists(data / "webview"));
  EXPECT_FALSE(fs::exists(data / "webview.old"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("moved "));
  EXPECT_TRUE(lines[1].starts_with("deleted the old "));

  // The same folder for both, or a rename that fails: nothing is lost.
  lines.clear();
  // Moving a folder onto itself does nothing and logs nothing.
  moveCaches(cache, cache, [&](std::string m) { lines.push_back(m); }, rename);
  EXPECT_TRUE(lines.empty());
  fs::create_directories(data / "modcache");
  // Every rename fails with EBUSY: moveCaches logs a single warning and the source folder stays
  // where it was.
  moveCaches(data, cache, [&](std::string m) { lines.push_back(m); }, [](const fs::path&, const fs::path&) { return EBUSY; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning: could not move or delete the old "));
  EXPECT_TRUE(fs::exists(data / "modcache"));
}
