/*
 * Tests for switching the game's mod database between a server's mods and the player's own
 * choices, and for the JSON tree and file editing underneath. Each fixture test fills a fresh
 * temporary user folder with db.json, settings.json and the record of the player's mods switched
 * off. It then calls modsForServer, modsForSinglePlayer or prepareGameMods and compares the
 * returned lines and the exact file bytes. The record ties the two passes together: a server pass
 * adds the player's mods it turned off, and a later single-player pass turns those on again and
 * empties it. Further tests cover malformed files, path keys, the parser's error texts and
 * concurrent edits.
 */
#include "mods/gamemods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/strf.h"
#include "mods/modstore.h"
#include "test_util.h"

namespace drovelin::mods {
namespace {

namespace fs = std::filesystem;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

// A user folder with mods\ and settings\ ready, and helpers for its three files.
class UserFolderFixture : public ::testing::Test {
 protected:
  // Only mods and settings are created; the record's folder settings/drovelin is left out, so
  // tests that need it create it and one test blocks it with a plain file.
  void SetUp() override {
    fs::create_directories(dir.path() / "mods");
    fs::create_directories(dir.path() / "settings");
  }
  // The user folder is passed to the code under test as a plain string.
  std::string user() const { return dir.path().string(); }
  fs::path db() const { return dir.path() / "mods" / "db.json"; }
  fs::path settings() const { return dir.path() / "settings" / "settings.json"; }
  // The record sits one folder deeper than settings.json, under settings/drovelin.
  fs::path record() const { return dir.path() / "settings" / "drovelin" / "mods-off.json"; }

  // gtest builds a new fixture for each test, so every test starts with its own empty folder.
  TempDir dir;
};

// The mod manager's database as the game leaves it: tabs, members in the game's own order, numbers
// a double cannot carry, escapes, a repeated key and an entry that is not an object.
constexpr std::string_view kDb = R"json({
	"mods": {
		"my_car": {"active": true, "fullpath": "/mods/my_car.zip", "dateAdded": 1700000000.5, "filename": "my_car",
			"modData": {"tiny": 1e400, "rating": 0.10, "big": 12345678901234567890, "neg": -0,
				"tag": "caf\u00e9 \ud83d\ude97 \u2028 \ud800 tab\t \u0001 \/"}},
		"old_map": {"active": false, "fullpath": "/mods/repo/old_map.zip", "stamp": -0.0E+5},
		"no_flag": {"fullpath": "/mods/no_flag.zip"},
		"srv_a": {"active": false, "fullpath": "/mods/drovelin/Server_A.zip"},
		"srv_b": {"active": true, "fullpath": "\\mods\\drovelin\\SERVER_B.ZIP"},
		"srv_old": {"active": true, "fullpath": "/mods/drovelin/old.zip"},
		"drovelin": {"active": false, "fullpath": "/mods/drovelin.zip"},
		"DROVELIN": {"active": true, "fullpath": "/mods/other/DROVELIN.zip"},
		"str_active": {"active": "yes", "fullpath": "/mods/str.zip"},
		"broken": 42
	},
	"header": {"version": 1, "type": "modDB", "version": 1.10},
	"zz": [1, {"b": {}, "a": []}, "x<y&z", null]
}
trailing bytes the game never reads)json";

// These differ in case from the database paths: "server_a.zip" matches
// "/mods/drovelin/Server_A.zip", and "Server_B.zip" matches the backslashed "SERVER_B.ZIP" path.
// srv_old is not listed, so it is switched off.
const std::vector<std::string> kServerMods = {"server_a.zip", "Server_B.zip"};

// The expected bytes after the server pass. Members are sorted by byte and indented by two spaces,
// the repeated "version" keeps its last value 1.10, and number texts are unchanged. Escapes are
// decoded to UTF-8, the lone surrogate becomes U+FFFD, U+2028 and control characters stay escaped,
// and the trailing bytes are gone. "drovelin" and srv_a flip on; my_car, no_flag, DROVELIN,
// str_active and srv_old go off.
constexpr std::string_view kDbForServer = R"json({
  "header": {
    "type": "modDB",
    "version": 1.10
  },
  "mods": {
    "DROVELIN": {
      "active": false,
      "fullpath": "/mods/other/DROVELIN.zip"
    },
    "broken": 42,
    "drovelin": {
      "active": true,
      "fullpath": "/mods/drovelin.zip"
    },
    "my_car": {
      "active": false,
      "dateAdded": 1700000000.5,
      "filename": "my_car",
      "fullpath": "/mods/my_car.zip",
      "modData": {
        "big": 12345678901234567890,
        "neg": -0,
        "rating": 0.10,
        "tag": "café 🚗 \u2028 � tab\t \u0001 /",
        "tiny": 1e400
      }
    },
    "no_flag": {
      "active": false,
      "fullpath": "/mods/no_flag.zip"
    },
    "old_map": {
      "active": false,
      "fullpath": "/mods/repo/old_map.zip",
      "stamp": -0.0E+5
    },
    "srv_a": {
      "active": true,
      "fullpath": "/mods/drovelin/Server_A.zip"
    },
    "srv_b": {
      "active": true,
      "fullpath": "\\mods\\drovelin\\SERVER_B.ZIP"
    },
    "srv_old": {
      "active": false,
      "fullpath": "/mods/drovelin/old.zip"
    },
    "str_active": {
      "active": false,
      "fullpath": "/mods/str.zip"
    }
  },
  "zz": [
    1,
    {
      "a": [],
      "b": {}
    },
    "x<y&z",
    null
  ]
})json";

// The "active" member of each mod entry ("-" when missing, the raw text otherwise).
std::map<std::string, std::string> activeStates(std::string_view dbText) {
  // The prefix parse accepts kDb's trailing bytes. EXPECT is used rather than ASSERT because
  // ASSERT can only be used in functions returning void.
  auto db = parseRawJsonPrefix(dbText);
  EXPECT_TRUE(db.has_value());
  std::map<std::string, std::string> out;
  if (!db) return out;
  // For the "broken": 42 entry no "active" is found, so it maps to "-".
  for (const auto& [name, entry] : db->find("mods")->members()) {
    const RawJson* a = entry.find("active");
    // A non-boolean keeps its JSON text, quotes included, so a test can tell the string "yes"
    // apart from true.
    out[name] = !a ? "-" : a->isBool() ? (a->boolValue() ? "true" : "false") : writeRawJsonCompact(*a);
  }
  return out;
}

// Every file below `dir` whose name ends in ".tmp" (a temporary file left behind).
std::vector<std::string> tempFilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  // Both temporary names count here: the database's ".drovelin.tmp" and the record's ".tmp"
  // suffix.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
  return out;
}

// ---- switching ---------------------------------------------------------------------------------

TEST_F(UserFolderFixture, ServerSwitchWritesGoldenBytesAndRecordsOwnMods) {
  writeText(db(), std::string(kDb));

  // The result holds either the lines to show or an error whose text() explains why.
  auto lines = modsForServer(user(), kServerMods);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, std::vector<std::string>{
                        "game mods for this server: 2 switched on, 5 switched off (4 of your own, back when you play alone)"});
  EXPECT_EQ(readText(db()), kDbForServer);
  // old_map was already off, so it is not recorded. DROVELIN sorts before my_car because uppercase
  // letters have lower byte values.
  EXPECT_EQ(readText(record()), R"({"off":["DROVELIN","my_car","no_flag","str_active"]})");
  EXPECT_FALSE(fs::exists(db().string() + ".drovelin.tmp"));
  EXPECT_FALSE(fs::exists(record().string() + ".tmp"));

  // A second pass changes nothing, says nothing and records each mod once.
  auto again = modsForServer(user(), kServerMods);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(readText(db()), kDbForServer);
  EXPECT_EQ(readText(record()), R"({"off":["DROVELIN","my_car","no_flag","str_active"]})");
}

TEST_F(UserFolderFixture, PlayingAloneAfterAServerBringsBackThePlayersChoices) {
  writeText(db(), std::string(kDb));
  // This snapshot is taken before any pass, so restored values can be compared with the player's
  // originals.
  auto before = activeStates(kDb);
  // A mod recorded by an earlier session (say by the in-game mod) that is on again stays on.
  fs::create_directories(record().parent_path());
  // gone_mod has no database entry. It is not counted among the mods switched back on, and the
  // single-player pass still drops it from the record.
  writeText(record(), R"({"off":["gone_mod"]})");

  ASSERT_TRUE(modsForServer(user(), kServerMods).has_value());
  auto lines = modsForSinglePlayer(user());
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  // 4 own = DROVELIN, my_car, no_flag and str_active. 2 server = srv_a and srv_b; srv_old is
  // already off after the server pass.
  EXPECT_EQ(*lines, std::vector<std::string>{
                        "game mods for playing alone: 4 of your own switched back on, 2 server mods switched off"});
  EXPECT_EQ(readText(record()), R"({"off":[]})");

  auto after = activeStates(readText(db()));
  // Own mods: back as they were; a missing or non-boolean "active" comes back as true (also on).
  EXPECT_EQ(after["my_car"], before["my_car"]);
  // old_map was never recorded, so the single-player pass has nothing to restore for it.
  EXPECT_EQ(after["old_map"], "false");  // off before the server: stays off
  EXPECT_EQ(before["no_flag"], "-");
  EXPECT_EQ(after["no_flag"], "true");
  EXPECT_EQ(before["str_active"], "\"yes\"");
  // The original string "yes" is not restored; a recorded mod always comes back as boolean true.
  EXPECT_EQ(after["str_active"], "true");
  EXPECT_EQ(after["DROVELIN"], "true");
  // Server mods off, the launcher's own mod left on.
  EXPECT_EQ(after["srv_a"], "false");
  EXPECT_EQ(after["srv_b"], "false");
  EXPECT_EQ(after["srv_old"], "false");
  EXPECT_EQ(after["drovelin"], "true");
  // Numbers still have their text.
  std::string text = readText(db());
  // These texts survive two rewrites. The "neg" check includes the pretty printer's spacing and
  // comma, so it matches only that member.
  for (std::string_view n : {"1e400", "0.10", "12345678901234567890", "\"neg\": -0,", "-0.0E+5", "1700000000.5"})
    EXPECT_NE(text.find(n), std::string::npos) << n;

  // Nothing left to bring back: no line, no rewrite.
  std::string settled = readText(db());
  // A second single-player pass with an empty record must not rewrite the file at all; the byte
  // comparison below checks this.
  auto quiet = modsForSinglePlayer(user());
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());
  EXPECT_EQ(readText(db()), settled);
}

TEST_F(UserFolderFixture, FailedRecordWriteLeavesTheDatabaseAlone) {
  writeText(db(), std::string(kDb));
  // A regular file where the folder settings/drovelin belongs makes creating the record fail.
  writeText(dir.path() / "settings" / "drovelin", "a file where the record's folder belongs");

  // The record is written before the database. When it fails, the database keeps its original
  // bytes, trailing text included, and no temporary file is left anywhere.
  auto lines = modsForServer(user(), kServerMods);
  ASSERT_FALSE(lines.has_value());
  std::string prefix = "could not write " + record().string() + ": ";
  EXPECT_EQ(lines.error().text().substr(0, prefix.size()), prefix) << lines.error().text();
  EXPECT_EQ(readText(db()), kDb);
  EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});

  std::vector<std::string> log;
  // The logging form returns nothing. It turns the same error into one warning line passed to the
  // callback and still leaves the database alone.
  gameModsForServer(user(), kServerMods, [&](std::string l) { log.push_back(std::move(l)); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "warning: switching the game's mods for this server: " + lines.error().text());
  EXPECT_EQ(readText(db()), kDb);
}

TEST_F(UserFolderFixture, SwitchWithOnlyServerModsOffNeedsNoRecordWrite) {
  // Nothing of the player's goes off, so the record is not needed and not created. The launcher's
  // mod is known by its name too, wherever the game found it.
  writeText(db(), R"({"mods":{"old":{"active":true,"fullpath":"/mods/drovelin/old.zip"},)"
                  R"("drovelin":{"active":false,"fullpath":"/mods/unpacked/drovelin/"}}})");
  // With an empty server list, "old" goes off as a server mod because of its folder. "drovelin"
  // goes on because of its name, even though its path is an unpacked folder. No player mod goes
  // off, so no record is written.
  auto lines = modsForServer(user(), {});
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, std::vector<std::string>{
                        "game mods for this server: 1 switched on, 1 switched off (0 of your own, back when you play alone)"});
  EXPECT_FALSE(fs::exists(record()));
  // Even this minimal input is rewritten pretty-printed with sorted members.
  EXPECT_EQ(readText(db()), R"json({
  "mods": {
    "drovelin": {
      "active": true,
      "fullpath": "/mods/unpacked/drovelin/"
    },
    "old": {
      "active": false,
      "fullpath": "/mods/drovelin/old.zip"
    }
  }
})json");
}

// Joins and UI requests switching at the same time: each pass runs whole, so the files always end
// as one of the two passes leaves them, never a mix (a player's mod off but not recorded, or a
// record emptied while its mods stay off), and no pass fails on another's half-written file.
TEST_F(UserFolderFixture, ConcurrentPassesEndInTheStateOfOneWholePass) {
  writeText(db(), std::string(kDb));
  // The two reference end states are made one after the other before any threads start.
  ASSERT_TRUE(modsForServer(user(), kServerMods).has_value());
  const std::string afterServer = readText(db()), recordAfterServer = readText(record());
  ASSERT_TRUE(modsForSinglePlayer(user()).has_value());
  const std::string afterAlone = readText(db()), recordAfterAlone = readText(record());
  // These checks make sure the two end states differ in both files, so the final comparison can
  // tell which whole pass came last.
  ASSERT_NE(afterServer, afterAlone);
  ASSERT_NE(recordAfterServer, recordAfterAlone);

  // 8 threads times 15 rounds gives 120 passes, mixed evenly by (t + r) % 3.
  constexpr int kThreads = 8, kRounds = 15;
  std::vector<std::string> errors;
  std::mutex errorsMu;
  {
    // The jthreads join when this block ends, so the checks below see every pass finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // prepareGameMods returns plain lines, not a Result. The other two passes turn an error
          // into the sentinel line "failed".
          auto lines = (t + r) % 3 == 0 ? std::vector<std::string>(prepareGameMods(user()))
                       : (t + r) % 3 == 1 ? modsForServer(user(), kServerMods).value_or(std::vector<std::string>{"failed"})
                                          : modsForSinglePlayer(user()).value_or(std::vector<std::string>{"failed"});
          if (!lines.empty() && lines[0] == "failed") {
            std::lock_guard lock(errorsMu);
            errors.push_back(strf("thread %d round %d", t, r));
          }
        }
      });
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  const std::string finalDb = readText(db()), finalRecord = readText(record());
  // The database and the record must both match the same pass; one file from each pass fails the
  // check.
  const bool asServer = finalDb == afterServer && finalRecord == recordAfterServer;
  const bool asAlone = finalDb == afterAlone && finalRecord == recordAfterAlone;
  EXPECT_TRUE(asServer || asAlone) << finalRecord << "\n" << finalDb;
  EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
}

// A server mod whose name the cache found on disk in other (non-ASCII) letter case is the file the
// game knows; the switch for the server turns exactly that file on.
TEST_F(UserFolderFixture, ServerModInOtherNonAsciiCaseIsSwitchedOn) {
  // "other" spells ß as "ss", so its key differs from the server's name. It starts on and goes off
  // as an unlisted server-folder mod.
  writeText(db(), R"({"mods":{)"
                  R"("umlaut":{"active":false,"fullpath":"/mods/drovelin/ÄRGER_Straße.zip"},)"
                  R"("greek":{"active":false,"fullpath":"/mods/drovelin/ΣΟΦΙΑ.zip"},)"
                  R"("other":{"active":true,"fullpath":"/mods/drovelin/ärger_strasse.zip"}}})");
  // The server's names are lowercase and use ß and a final-position Greek sigma written as σ.
  const std::vector<std::string> server = {"ärger_straße.zip", "σοφια.zip"};

  // The mod cache reuses the installed files under their on-disk names ...
  const fs::path modsDir = dir.path() / "mods" / "drovelin";
  fs::create_directories(modsDir);
  writeText(modsDir / "ÄRGER_Straße.zip", "a");
  writeText(modsDir / "ΣΟΦΙΑ.zip", "b");
  writeText(modsDir / "ärger_strasse.zip", "c");
  for (const auto& name : server) {
    // The lookup finds "ÄRGER_Straße.zip" rather than "ärger_strasse.zip", and its key equals the
    // key of the server's spelling. So key lowercasing does not turn ß into "ss".
    auto found = existingCaseInsensitive(modsDir, name);
    ASSERT_TRUE(found.has_value()) << name;
    // ... and the key of the file found is the key of the server's name.
    EXPECT_EQ(modPathKey("/mods/drovelin/" + found->filename().string()), modPathKey("/mods/drovelin/" + name));
  }

  auto lines = modsForServer(user(), server);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(activeStates(readText(db())),
            (std::map<std::string, std::string>{{"umlaut", "true"}, {"greek", "true"}, {"other", "false"}}));
}

TEST_F(UserFolderFixture, PlayingAloneWithoutADatabaseStillEmptiesTheRecord) {
  fs::create_directories(record().parent_path());
  writeText(record(), R"({"off":["a","b"]})");
  std::vector<std::string> log;
  // Without db.json there is nothing to switch and nothing is logged, but the record is still
  // emptied and no database is created.
  gameModsForSinglePlayer(user(), [&](std::string l) { log.push_back(std::move(l)); });
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(readText(record()), R"({"off":[]})");
  EXPECT_FALSE(fs::exists(db()));
}

TEST(GameModsEmptyUserFolder, DoesNothing) {
  // An empty user folder string makes each entry point return success with no lines.
  auto server = modsForServer("", {"a.zip"});
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(server->empty());
  auto alone = modsForSinglePlayer("");
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->empty());
  EXPECT_TRUE(prepareGameMods("").empty());
}

// ---- malformed files -----------------------------------------------------------------------------

struct MalformedDb {
  const char* name;
  std::string content;
  std::string error;  // after "<db path>: "; empty when the file is simply left alone
};

TEST_F(UserFolderFixture, MalformedDatabasesAreErrorsAndStayUntouched) {
  // The parse errors report the failing character and its byte offset. The last three inputs are
  // valid JSON without a "mods" object: they are not errors, yield no lines and still let the
  // single-player pass empty the record.
  const MalformedDb cases[] = {
      {"array", R"([{"mods":{}}])", "json: the top-level value is an array, not an object"},
      {"string", R"("mods")", "json: the top-level value is a string, not an object"},
      {"empty", "", "json: unexpected end of input"},
      {"cut off", R"({"mods":{"a":{"active":false)", "json: unexpected end of input"},
      {"bad literal", R"({"mods":{"a":{"active":flase}}})", "json: invalid character \"l\" in literal false at offset 24"},
      {"leading zero", R"({"mods":{"a":{"n":01}}})", "json: invalid character \"1\" after a member value at offset 19"},
      {"trailing comma", R"({"mods":{"a":1,}})", "json: invalid character \"}\" looking for the beginning of a member name at offset 15"},
      {"bare newline in a string", "{\"mods\":{\"a\n\":1}}", "json: invalid character \"\\n\" in a string at offset 11"},
      {"null", "null", ""},
      {"mods is a list", R"({"mods":[{"active":true,"fullpath":"/mods/x.zip"}]})", ""},
      {"no mods", R"({"header":{"version":1}})", ""},
  };
  fs::create_directories(record().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(db(), c.content);
    writeText(record(), R"({"off":["x"]})");
    // Error texts are prefixed with the database path and ": ".
    std::string want = c.error.empty() ? "" : db().string() + ": " + c.error;

    auto server = modsForServer(user(), {"x.zip"});
    auto alone = modsForSinglePlayer(user());
    if (want.empty()) {
      ASSERT_TRUE(server.has_value()) << server.error().text();
      ASSERT_TRUE(alone.has_value()) << alone.error().text();
      EXPECT_TRUE(server->empty());
      EXPECT_TRUE(alone->empty());
      EXPECT_EQ(readText(record()), R"({"off":[]})");
    } else {
      ASSERT_FALSE(server.has_value());
      ASSERT_FALSE(alone.has_value());
      EXPECT_EQ(server.error().text(), want);
      EXPECT_EQ(alone.error().text(), want);
      EXPECT_EQ(readText(record()), R"({"off":["x"]})");  // kept for a later pass

      std::vector<std::string> log;
      gameModsForSinglePlayer(user(), [&](std::string l) { log.push_back(std::move(l)); });
      // The single-player wrapper prefixes its warning with "switching the game's mods back: ",
      // not the server wording.
      EXPECT_EQ(log, std::vector<std::string>{"warning: switching the game's mods back: " + want});
    }
    // In every case, valid or not, the database keeps its exact bytes, and prepareGameMods reports
    // nothing and writes nothing.
    EXPECT_EQ(readText(db()), c.content);
    EXPECT_TRUE(prepareGameMods(user()).empty());
    EXPECT_EQ(readText(db()), c.content);
  }
}

struct RecordCase {
  const char* name;
  std::string content;
  std::set<std::string> names;
  std::string error;  // after "<record path>: "
};

TEST_F(UserFolderFixture, ReadsTheRecordOrReportsWhyNot) {
  // Read rules traced here: duplicate names collapse into the set, empty strings and nulls in
  // "off" are dropped, other members are ignored, and a null record or null "off" means no names.
  // A number inside "off", or any trailing byte, is an error; unlike the database read, the record
  // must be the whole file.
  const RecordCase cases[] = {
      {"names", R"({"off":["b","a","a"],"other":1})", {"a", "b"}, ""},
      {"empty names dropped", R"({"off":["","c",null]})", {"c"}, ""},
      {"off null", R"({"off":null})", {}, ""},
      {"off missing", R"({})", {}, ""},
      {"null record", "null", {}, ""},
      {"list", R"(["a"])", {}, "json: the record is an array, not an object"},
      {"off a text", R"({"off":"a"})", {}, "json: \"off\" is a string, not a list"},
      {"off with a number", R"({"off":["a",1]})", {}, "json: a name in \"off\" is a number, not a string"},
      {"trailing bytes", R"({"off":[]}x)", {}, "json: invalid character \"x\" after the top-level value at offset 10"},
      {"cut off", R"({"off":["a")", {}, "json: unexpected end of input"},
  };
  fs::create_directories(record().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(record(), c.content);
    auto got = readModsOff(user());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.names);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), record().string() + ": " + c.error);
      // A record that cannot be read stops a server switch before the database is touched.
      writeText(db(), R"({"mods":{"a":{"active":true,"fullpath":"/mods/a.zip"}}})");
      // The server pass reports the record's own error text. This shows the record is read before
      // the database is touched.
      auto server = modsForServer(user(), {});
      ASSERT_FALSE(server.has_value());
      EXPECT_EQ(server.error().text(), got.error().text());
      EXPECT_EQ(readText(db()), R"({"mods":{"a":{"active":true,"fullpath":"/mods/a.zip"}}})");
    }
  }
  // A missing record is not an error; it reads as no names.
  fs::remove(record());
  auto missing = readModsOff(user());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST_F(UserFolderFixture, WritesTheRecordSortedAndCompact) {
  // The output is sorted by byte: "Alpha" < "b\"q" < "zeta" < "été", because 0xC3 is above 'z'.
  // The quote is escaped, and the UTF-8 bytes are written as they are.
  ASSERT_TRUE(writeModsOff(user(), {"zeta", "Alpha", "b\"q", "\xC3\xA9t\xC3\xA9"}).has_value());
  EXPECT_EQ(readText(record()), "{\"off\":[\"Alpha\",\"b\\\"q\",\"zeta\",\"\xC3\xA9t\xC3\xA9\"]}");
  ASSERT_TRUE(writeModsOff(user(), {}).has_value());
  EXPECT_EQ(readText(record()), R"({"off":[]})");
}

// ---- game-settings repairs -------------------------------------------------------------------------

TEST_F(UserFolderFixture, PrepareRepairsBothSettingsOnce) {
  // prepareGameMods repairs two things: it sets disableModsAfterUpdate to false in settings.json,
  // and it turns the entry named "drovelin" back on. Each repair adds one line, and the second
  // call finds nothing to do.
  writeText(settings(), R"({"zoom":0.50,"disableModsAfterUpdate":true,"fov":65})");
  writeText(db(), R"({"mods":{"drovelin":{"active":false,"fullpath":"/mods/drovelin.zip"},"x":{"active":false}}})");
  auto lines = prepareGameMods(user());
  EXPECT_EQ(lines, (std::vector<std::string>{"re-enabled BeamNG.drive mods (the game turned them off after an update)",
                                             "re-activated the Drovelin mod in the game's mod manager"}));
  // The rewrite sorts members and keeps "0.50" as text.
  EXPECT_EQ(readText(settings()), "{\n  \"disableModsAfterUpdate\": false,\n  \"fov\": 65,\n  \"zoom\": 0.50\n}");
  EXPECT_EQ(activeStates(readText(db())), (std::map<std::string, std::string>{{"drovelin", "true"}, {"x", "false"}}));
  EXPECT_TRUE(prepareGameMods(user()).empty());
}

TEST_F(UserFolderFixture, PrepareSkipsWhatItCannotRead) {
  // The settings file is cut off. Its repair is skipped without a line and the file is untouched,
  // while the database repair still runs; that entry has no fullpath, so the name alone is used.
  writeText(settings(), R"({"disableModsAfterUpdate":true,)");
  writeText(db(), R"({"mods":{"drovelin":{"active":false}}})");
  EXPECT_EQ(prepareGameMods(user()), std::vector<std::string>{"re-activated the Drovelin mod in the game's mod manager"});
  EXPECT_EQ(readText(settings()), R"({"disableModsAfterUpdate":true,)");
}

// ---- path keys and the JSON tree ---------------------------------------------------------------------

TEST(ModPathKey, Table) {
  // Keys are lowercased, including non-ASCII letters, backslashes become slashes, and a leading
  // slash is added, so "" becomes "/". Bytes that are not UTF-8 pass through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/mods/Drovelin/Server_A.ZIP", "/mods/drovelin/server_a.zip"},
      {"\\mods\\drovelin\\a.zip", "/mods/drovelin/a.zip"},
      {"mods/x.zip", "/mods/x.zip"},
      {"", "/"},
      {"/MODS/DROVELIN.ZIP", "/mods/drovelin.zip"},
      {"/mods/drovelin/ÄRGER_ΣΟΦΙΑ.zip", "/mods/drovelin/ärger_σοφια.zip"},
      {"/mods/drovelin/\xff\xC3.zip", "/mods/drovelin/\xff\xc3.zip"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(modPathKey(in), want) << in;
}

TEST(RawJson, KeepsNumberTextsAndSortsMembers) {
  // Number texts are kept verbatim, members sort by byte ("B" < "a" < "b"), and a repeated key
  // keeps its last value. A surrogate pair decodes to one character, while each lone surrogate and
  // the stray 0xFF byte become U+FFFD. U+2029, controls, quotes and backslashes stay escaped, and
  // surrounding whitespace is dropped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1e400, 0.10, -0, 12345678901234567890, -1.5E-7, 0e0]", "[1e400,0.10,-0,12345678901234567890,-1.5E-7,0e0]"},
      {"{\"b\":1,\"B\":2,\"a\":{\"y\":[],\"x\":{}}}", "{\"B\":2,\"a\":{\"x\":{},\"y\":[]},\"b\":1}"},
      {"{\"k\":1,\"k\":2.0}", "{\"k\":2.0}"},
      {"\"\\u00e9\\ud83d\\ude97\\udc00\\ud800x\"", "\"\xC3\xA9\xF0\x9F\x9A\x97\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"\"\\u2029\\u001f\\\"\\\\\"", "\"\\u2029\\u001f\\\"\\\\\""},
      {" true ", "true"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseRawJson(in);
    ASSERT_TRUE(v.has_value()) << in << ": " << v.error().text();
    EXPECT_EQ(writeRawJsonCompact(*v), want) << in;
  }
}

TEST(RawJson, RejectsMalformedNumbersAndStrings) {
  // Numbers follow strict JSON: no leading "+", digits are required after "." and after an
  // exponent sign, and a bare "-" or "1." runs out of input.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1.e5", "json: invalid character \"e\" after a decimal point at offset 2"},
      {"[1e+]", "json: invalid character \"]\" in an exponent at offset 4"},
      {"+1", "json: invalid character \"+\" looking for the beginning of a value at offset 0"},
      {"\"\\x\"", "json: invalid character \"x\" in a string escape at offset 2"},
      {"\"\\u12g4\"", "json: invalid character \"g\" in a \\u escape at offset 5"},
      {"[1 2]", "json: invalid character \"2\" after a list item at offset 3"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseRawJson(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().text(), want) << in;
  }
  // The depth limit is 1000. The error appears at offset 1001 on the 1001st bracket, long before
  // the 2000 brackets run out.
  std::string deep(2000, '[');
  auto v = parseRawJsonPrefix(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "json: nesting deeper than 1000 at offset 1001");
}

// "changed", "unchanged" or the error's text.
std::string editAnswer(const Result<bool>& r) { return !r ? r.error().text() : *r ? "changed" : "unchanged"; }

TEST(EditJsonObject, WritesOnlyWhenTheEditChangesSomething) {
  TempDir dir;
  fs::path p = dir / "f.json";
  // A missing file yields "unchanged" even though the callback returns true, and no file is
  // created.
  EXPECT_EQ(editAnswer(editJSONObject(p, [](RawJson&) { return true; })), "unchanged");  // missing file
  EXPECT_FALSE(fs::exists(p));
  writeText(p, "{\"b\":1, \"a\":2}");
  // When the callback returns false, the original spacing and member order stay on disk untouched.
  EXPECT_EQ(editAnswer(editJSONObject(p, [](RawJson&) { return false; })), "unchanged");
  EXPECT_EQ(readText(p), "{\"b\":1, \"a\":2}");
  auto addC = [](RawJson& o) {
    o.set("c", RawJson::string("<&>"));
    return true;
  };
  EXPECT_EQ(editAnswer(editJSONObject(p, addC)), "changed");
  // After a real change the file is pretty-printed with sorted members, and "<&>" is written
  // without escapes.
  EXPECT_EQ(readText(p), "{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": \"<&>\"\n}");
  EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
}

TEST(EditJsonObject, AFolderInPlaceOfTheFileIsAnError) {
  TempDir dir;
  // A folder at the file's path fails at the read step with an error starting "read ", and leaves
  // no temporary file.
  fs::create_directories(dir / "db.json" / "inner");
  auto r = editJSONObject(dir / "db.json", [](RawJson&) { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().substr(0, 5), "read ") << r.error().text();
  EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
}

// Twenty edits at once, each adding its own member: every one survives (none read the file while
// another was between its read and its write), the file parses and no temporary file is left.
TEST(EditJsonObject, ConcurrentEditsLoseNothing) {
  TempDir dir;
  fs::path p = dir / "db.json";
  writeText(p, R"({"mods":{}})");
  constexpr int kEditors = 20;
  // Each thread owns its own slot, so errors are stored without a lock; empty strings mean
  // success.
  std::vector<std::string> errors(kEditors);
  {
    std::vector<std::jthread> editors;
    for (int i = 0; i < kEditors; ++i)
      editors.emplace_back([&, i] {
        auto r = editJSONObject(p, [i](RawJson& o) {
          o.find("mods")->set("m" + std::to_string(i), RawJson::boolean(true));
          return true;
        });
        if (!r) errors[i] = r.error().text();
      });
  }
  EXPECT_EQ(errors, std::vector<std::string>(kEditors));
  auto db = parseRawJson(readText(p));
  ASSERT_TRUE(db.has_value()) << readText(p);
  // All 20 members must be present. An edit that read the file before another's write would have
  // dropped that member.
  EXPECT_EQ(db->find("mods")->members().size(), size_t{kEditors}) << readText(p);
  EXPECT_EQ(tempFilesBelow(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovelin::mods
