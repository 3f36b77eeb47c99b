// Installing the launcher's own mod into the game's user folder, the placeholder test, the
// digest text and the look for other multiplayer mods.

#include "mods/coremod.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/digest.h"
#include "core/error.h"
#include "mods/modcheck.h"
#include "platform/sys.h"
#include "test_util.h"

namespace drovelin::mods {
namespace {

namespace fs = std::filesystem;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

// Two entries, one of them below nested folders, packed by storedZip; IsPlaceholder is false for
// it (the "real archive" case below), so installs treat it as a real mod and tests compare the
// installed file with it byte for byte.
std::string sampleArchive() {
  const ZipEntry entries[] = {{"modScript.lua", "print('hi')\n"}, {"lua/ge/extensions/x.lua", "return {}\n"}};
  return storedZip(entries);
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Real file operations, except for the steps a test makes fail; remembers what was renamed.
struct FaultyOps : FileOps {
  // When nonzero, rename returns this errno value without renaming; zero lets the real operation
  // run.
  int renameErr = 0;
  int writeErr = 0;
  int takenNames = 0;  // createNew reports this many names as taken before it creates one
  // Every name createNew was asked for, refused ones included, in call order.
  std::vector<fs::path> created;
  // Source of the last rename call, recorded even when the rename is made to fail; stays empty
  // when rename was never reached.
  fs::path renamedFrom;

  // While takenNames is above zero, answers EEXIST without touching the disk, so the installer
  // must try another name; with takenNames = 2 the first two names are refused and the third is
  // really created.
  int createNew(const fs::path& file) override {
    if (takenNames > 0) {
      --takenNames;
      created.push_back(file);
      return EEXIST;
    }
    created.push_back(file);
    return FileOps::createNew(file);
  }
  // Fails before writing anything when writeErr is set, so the temporary file exists but is empty.
  int write(const fs::path& file, std::string_view data) override {
    return writeErr ? writeErr : FileOps::write(file, data);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    renamedFrom = from;
    return renameErr ? renameErr : FileOps::rename(from, to);
  }
};

// The user folder is tmp/current, which no test creates up front; target is where the installer
// puts the mod, and `log` gathers every line installCoreModLogged reports.
class InstallCoreModTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string user = sys::pathText(tmp / "current");
  fs::path modsDir = tmp / "current" / "mods";
  fs::path target = modsDir / "drovelin.zip";
  std::string archive = sampleArchive();
  std::vector<std::string> logged;
  std::function<void(std::string)> log = [this](std::string line) { logged.push_back(std::move(line)); };

  // Creates the mods folder and an existing mod file with the given bytes.
  void putTarget(const std::string& bytes) {
    fs::create_directories(modsDir);
    writeText(target, bytes);
  }
};

// nullopt from installCoreModLogged means no warning; the install must create current/mods itself
// and log exactly one line naming the target.
TEST_F(InstallCoreModTest, MissingFileIsInstalledWithItsFolders) {
  ASSERT_FALSE(fs::exists(tmp / "current"));
  EXPECT_EQ(installCoreModLogged(user, archive, log), std::nullopt);
  EXPECT_EQ(readText(target), archive);
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "installed Drovelin mod into " + sys::pathText(target));
  EXPECT_TRUE(logged[0].ends_with(sys::pathText(fs::path("mods") / "drovelin.zip"))) << logged[0];
}

TEST_F(InstallCoreModTest, SameBytesAreLeftAloneAndNotLogged) {
  putTarget(archive);
  // Moves the file's time 400 days back: a rewrite of identical bytes would reset it, so the check
  // at the end shows the file was not touched at all.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(target, old);

  EXPECT_EQ(installCoreModLogged(user, archive, log), std::nullopt);
  EXPECT_TRUE(logged.empty());
  // The Result's bool tells whether the file was written: false here, where the bytes match, and
  // true in TakenTemporaryNameIsNotReused.
  auto again = InstallCoreMod(user, archive);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(fs::last_write_time(target), old);
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
}

TEST_F(InstallCoreModTest, OneByteDifferentIsReplaced) {
  std::string changed = archive;
  // Flips the lowest bit of the middle byte: same size, different content, so only a byte
  // comparison notices the change.
  changed[changed.size() / 2] ^= 0x01;
  putTarget(changed);

  EXPECT_EQ(installCoreModLogged(user, archive, log), std::nullopt);
  EXPECT_EQ(readText(target), archive);
  EXPECT_EQ(logged, std::vector<std::string>{"installed Drovelin mod into " + sys::pathText(target)});
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
}

TEST_F(InstallCoreModTest, FailedRenameKeepsOldFileAndRemovesTemporaryFile) {
  putTarget("old mod");
  FaultyOps ops;
  ops.renameErr = EACCES;  // what a running game holding the file gives

  // The overload taking FileOps routes every file step through the faulty operations.
  auto r = InstallCoreMod(user, archive, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Permission));
  EXPECT_EQ(readText(target), "old mod");
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
  EXPECT_EQ(ops.renamedFrom.parent_path(), modsDir);
  // The temporary file sits in the target's own folder under the .dvtmp- prefix and is removed
  // again after the failed rename, as the folder listing above shows.
  EXPECT_TRUE(ops.renamedFrom.filename().string().starts_with(".dvtmp-")) << ops.renamedFrom;

  // Error text: the target, the hint to close the game, then the failed step with both paths and
  // the system message for EACCES.
  std::string expected = "could not update " + sys::pathText(target) +
                         " (close BeamNG.drive and try again): rename " + sys::pathText(ops.renamedFrom) + " " +
                         sys::pathText(target) + ": " + std::strerror(EACCES);
  EXPECT_EQ(r.error().text(), expected);

  logged.clear();
  // The logged variant turns the same failure into a warning for the player and one "error:" log
  // line; the line below checks both carry the same detail after their prefixes.
  auto warning = installCoreModLogged(user, archive, log, ops);
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("Could not install the Drovelin mod: could not update " + sys::pathText(target) +
                                   " (close BeamNG.drive and try again): rename "))
      << *warning;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "error: installing Drovelin mod: " + warning->substr(std::strlen("Could not install the Drovelin mod: ")));
  EXPECT_EQ(readText(target), "old mod");
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
}

TEST_F(InstallCoreModTest, FailedWriteKeepsOldFileAndRemovesTemporaryFile) {
  putTarget("old mod");
  FaultyOps ops;
  // A full disk while writing the temporary file.
  ops.writeErr = ENOSPC;

  auto r = InstallCoreMod(user, archive, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().native(), ENOSPC);
  // The error names the temporary file, and the empty renamedFrom shows a failed write stops
  // before the target could be replaced.
  EXPECT_TRUE(r.error().text().starts_with("write " + sys::pathText(modsDir / ".dvtmp-"))) << r.error().text();
  EXPECT_TRUE(ops.renamedFrom.empty());
  EXPECT_EQ(readText(target), "old mod");
  EXPECT_EQ(namesIn(modsDir), std::vector<std::string>{"drovelin.zip"});
}

TEST_F(InstallCoreModTest, TakenTemporaryNameIsNotReused) {
  fs::create_directories(modsDir);
  FaultyOps ops;
  // Two names refused before one is created.
  ops.takenNames = 2;

  auto r = InstallCoreMod(user, archive, ops);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  // Three names tried, and the file renamed into place is the third one, the one actually created.
  ASSERT_EQ(ops.created.size(), 3u);
  EXPECT_EQ(ops.renamedFrom, ops.created[2]);
  EXPECT_EQ(readText(target), archive);
}

TEST_F(InstallCoreModTest, ExistingTemporaryFileIsNeverOverwritten) {
  // The real exclusive create refuses a name in use; the install then picks another.
  fs::create_directories(modsDir);
  writeText(modsDir / ".dvtmp-1", "someone else's");
  // The real FileOps::createNew refuses a name in use with EEXIST and leaves the existing file's
  // content as it was.
  EXPECT_EQ(FileOps().createNew(modsDir / ".dvtmp-1"), EEXIST);
  EXPECT_EQ(readText(modsDir / ".dvtmp-1"), "someone else's");
}

TEST_F(InstallCoreModTest, MissingInputsAreErrors) {
  struct Case {
    const char* name;
    bool withFolder;
    bool withArchive;
    const char* error;
  };
  // With both inputs missing the user folder is reported, so it is checked first; no case may
  // create the mods folder.
  const Case cases[] = {
      {"no user folder", false, true, "BeamNG.drive user folder not set"},
      {"no archive", true, false, "no embedded mod"},
      {"neither", false, false, "BeamNG.drive user folder not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = InstallCoreMod(c.withFolder ? user : "", c.withArchive ? archive : "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(fs::exists(modsDir));
  }
  // Preparing the game without a known user folder does nothing at all.
  EXPECT_EQ(installCoreModLogged("", archive, log), std::nullopt);
  EXPECT_TRUE(logged.empty());
  // An empty archive with a known user folder is not skipped: it gives the warning and one error
  // line.
  EXPECT_EQ(installCoreModLogged(user, "", log), "Could not install the Drovelin mod: no embedded mod");
  EXPECT_EQ(logged, std::vector<std::string>{"error: installing Drovelin mod: no embedded mod"});
}

// ---- zip archives, placeholder test, digest text ---------------------------------------------

std::string fromHex(std::string_view hex) {
  std::string out;
  // Reads pairs of hex digits; a trailing odd digit is dropped because the loop needs two
  // characters.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Written by another zip tool: a stored entry, a deflated placeholder marker and an archive
// comment.
const std::string kForeignPlaceholderZip = fromHex(
    "504b03041400000000000000215af0711ac428000000280000000d000000736372697074732f612e6c756178787878787878787878787878"
    "787878787878787878787878787878787878787878787878787878504b03041400000008000000215ad8b2aa9a110000003c000000180000"
    "0044524f56454c494e5f504c414345484f4c4445522e7478742bc8494c4ecdc8cf49492d522820910d00504b010214031400000000000000"
    "215af0711ac428000000280000000d0000000000000000000000800100000000736372697074732f612e6c7561504b010214031400000008"
    "000000215ad8b2aa9a110000003c00000018000000000000000000000080015300000044524f56454c494e5f504c414345484f4c4445522e"
    "747874504b05060000000002000200810000009a0000000f006275696c7420656c73657768657265");

// Each name becomes a stored entry holding one byte, for tests where only the entry names matter.
std::string zipOf(std::initializer_list<const char*> names) {
  std::vector<ZipEntry> entries;
  for (const char* n : names) entries.push_back({n, "x"});
  return storedZip(entries);
}

TEST(CoreModArchive, PlaceholderTestAndDigestText) {
  std::string real = sampleArchive();
  struct Case {
    const char* name;
    std::string bytes;
    bool placeholder;
  };
  // Anything that cannot be read as a zip counts as a placeholder; otherwise only an exact
  // top-level entry name matches, with the same letter case, and an empty zip is not a
  // placeholder.
  const Case cases[] = {
      {"placeholder archive", placeholderArchive(), true},
      {"foreign zip with the marker", kForeignPlaceholderZip, true},
      {"marker among other entries", zipOf({"a.lua", "DROVELIN_PLACEHOLDER.txt", "b.lua"}), true},
      {"no bytes", "", true},
      {"not a zip", "this is not a zip archive at all", true},
      {"real archive cut short", real.substr(0, real.size() - 1), true},
      {"real archive", real, false},
      {"marker in a folder", zipOf({"sub/DROVELIN_PLACEHOLDER.txt"}), false},
      {"marker in other letter case", zipOf({"drovelin_placeholder.txt"}), false},
      {"longer name", zipOf({"DROVELIN_PLACEHOLDER.txt.bak"}), false},
      {"empty zip", storedZip({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlaceholder(c.bytes), c.placeholder);
    // Placeholders get the text "placeholder"; every other input gets "sha256:" plus the first 12
    // lowercase hex digits of its SHA-256, 7 + 12 = 19 characters.
    std::string d = digestText(c.bytes);
    if (c.placeholder) {
      EXPECT_EQ(d, "placeholder");
    } else {
      ASSERT_EQ(d.size(), 19u) << d;
      // Starts after the 7-character "sha256:" prefix, so only the digest digits are checked.
      EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos) << d;
      EXPECT_EQ(d, "sha256:" + hexLower(sha256(c.bytes)).substr(0, 12));
    }
  }
  // Checked against sha256sum of the same bytes.
  EXPECT_EQ(digestText(real), "sha256:fb7a0a42f65f");
}

TEST(CoreModArchive, EntryNamesAndStoredLayout) {
  // zipNames gives the entry names in archive order, for foreign archives too.
  auto foreign = zipNames(kForeignPlaceholderZip);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().text();
  EXPECT_EQ(*foreign, (std::vector<std::string>{"scripts/a.lua", "DROVELIN_PLACEHOLDER.txt"}));

  auto ph = zipNames(placeholderArchive());
  ASSERT_TRUE(ph.has_value());
  EXPECT_EQ(*ph, std::vector<std::string>{"DROVELIN_PLACEHOLDER.txt"});
  // Two calls give identical bytes, so the placeholder's digest never changes between runs.
  EXPECT_EQ(placeholderArchive(), placeholderArchive());

  // Local header of a stored entry: fixed time (00:00:00) and date (2025-01-01), then the CRC-32
  // of the data (the check value of "123456789") and its size twice.
  const ZipEntry one[] = {{"a", "123456789"}};
  std::string z = storedZip(one);
  // The slice below reads bytes 10 to 25, so at least 26 bytes are needed.
  ASSERT_GE(z.size(), 26u);
  // Local file header signature.
  EXPECT_EQ(z.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(z.substr(10, 16), std::string("\x00\x00\x21\x5a\x26\x39\xf4\xcb\x09\x00\x00\x00\x09\x00\x00\x00", 16));
  // The archive built by storedZip reads back through zipNames with its one name.
  EXPECT_EQ(zipNames(z).value(), std::vector<std::string>{"a"});
}

// ---- other multiplayer mods ------------------------------------------------------------------

TEST(OtherMultiplayerMod, FoundByNameWithoutCase) {
  // Results are paths relative to the mods folder; names match without letter case, and only files
  // directly in mods or in its multiplayer folder count, never folders or deeper files.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the user folder; a trailing '/' makes a folder
    std::vector<std::string> archives;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both places",
       {"mods/OtherMP.zip", "mods/Multiplayer/othermp.ZIP", "mods/drovelin.zip"},
       {"OtherMP.zip"},
       {"OtherMP.zip", "Multiplayer/othermp.ZIP"}},
      {"absent", {"mods/drovelin.zip", "mods/other.zip", "mods/multiplayer/readme.txt"}, {"OtherMP.zip"}, {}},
      {"our builds name no archives", {"mods/OtherMP.zip", "mods/multiplayer/OtherMP.zip"}, {}, {}},
      {"folder with the archive's name", {"mods/OtherMP.zip/", "mods/multiplayer/OtherMP.zip/"}, {"OtherMP.zip"}, {}},
      {"only directly in mods or its multiplayer folder",
       {"mods/deep/OtherMP.zip", "mods/multiplayer/deep/OtherMP.zip", "OtherMP.zip"},
       {"OtherMP.zip"},
       {}},
      {"a file named multiplayer", {"mods/multiplayer"}, {"OtherMP.zip"}, {}},
      {"name order, then folders",
       {"mods/b.zip", "mods/A.zip", "mods/MULTIPLAYER/a.zip", "mods/multiplayer/B.ZIP"},
       {"a.zip", "b.zip"},
       {"A.zip", "b.zip", "MULTIPLAYER/a.zip", "multiplayer/B.ZIP"}},
      {"no mods folder", {"settings/x.json"}, {"OtherMP.zip"}, {}},
  };
  // Each case gets a fresh temporary user folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const std::string& f : c.files) {
      fs::path p = tmp.path() / fs::path(f);
      // A trailing '/' makes a folder, to check that a folder carrying an archive's name is not
      // reported.
      if (f.ends_with('/')) {
        fs::create_directories(p);
      } else {
        fs::create_directories(p.parent_path());
        writeText(p, "zip");
      }
    }
    // The "name order" case lists mods entries before those of the multiplayer folder, and both
    // differently cased multiplayer folders are searched.
    EXPECT_EQ(DetectOtherMultiplayerMod(sys::pathText(tmp.path()), c.archives), c.want);
  }
  const std::vector<std::string> names = {"OtherMP.zip"};
  // An empty user folder yields no matches.
  EXPECT_TRUE(DetectOtherMultiplayerMod("", names).empty());
}

}  // namespace
}  // namespace drovelin::mods
