// The allowed-mods record on real files: what survives a restart, the exact file, damaged files,
// and forgetting when the file will not go away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "mods/approvals.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::mods;
using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Three whole 64-character hashes; kC differs from a plain repeat only in its last character.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(63, 'c') + "0";

// A UTC time on the given day of a fixed month, plus a time of day.
SysTime at(int day, nanoseconds timeOfDay) { return sys_days{year{2026} / 3 / day} + timeOfDay; }

// Returns only the permission bits, so they can be compared with 0600.
unsigned fileMode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ModApprovals, RecordSurvivesARestartInItsExactForm) {
  TempDir tmp;
  fs::path path = tmp / "allowed-mods.json";
  {
    ModApprovals rec(path);
    EXPECT_EQ(rec.Count(), 0);
    // Later first, equal times in reverse hash order, a hash in upper case, a fraction of a second.
    auto st = rec.Approve({
        {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "b.zip", 20, "Server \"Two\"", "", at(2, 1h)},
        {kC, "c.zip", 30, "Two", "owner2", at(1, 18h + 4min + 5s + 700ms)},
        {kA, "Ärger.zip", 10, "One", "owner1", at(1, 18h + 4min + 5s)},
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // The upper-case hash is stored in lower case, an empty owner is left out, the fraction of a
  // second is dropped, and quotes are escaped. Entries are in time order and equal times in hash
  // order, so kA at 18:04:05 comes before kC at 18:04:05.7.
  EXPECT_EQ(readText(path), R"({
  "version": 1,
  "mods": [
    {
      "sha256": ")" + kA + R"(",
      "name": "Ärger.zip",
      "size": 10,
      "server": "One",
      "owner": "owner1",
      "approved": "2026-03-01T18:04:05Z"
    },
    {
      "sha256": ")" + kC + R"(",
      "name": "c.zip",
      "size": 30,
      "server": "Two",
      "owner": "owner2",
      "approved": "2026-03-01T18:04:05Z"
    },
    {
      "sha256": ")" + kB + R"(",
      "name": "b.zip",
      "size": 20,
      "server": "Server \"Two\"",
      "approved": "2026-03-02T01:00:00Z"
    }
  ]
})");
  // The file is readable and writable by its owner only.
  EXPECT_EQ(fileMode(path), 0600u);

  ModApprovals again(path);
  EXPECT_EQ(again.Count(), 3);
  EXPECT_TRUE(again.Approved(kB));
  // Approved compares hashes without regard to case.
  EXPECT_TRUE(again.Approved("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(again.Approved(std::string(64, 'd')));
}

// A 63-character hash is dropped, and of two entries for the same hash in any case the later one
// wins, so only one entry is loaded.
TEST(ModApprovals, LoadKeepsOnlyWholeHashes) {
  TempDir tmp;
  fs::path path = tmp / "allowed-mods.json";
  writeText(path, R"({"version": 1, "mods": [
    {"sha256": ")" + std::string(63, 'e') + R"(", "name": "short.zip", "size": 1, "server": "s", "approved": "2026-01-01T00:00:00Z"},
    {"sha256": ")" + std::string(64, 'F') + R"(", "name": "first.zip", "size": 2, "server": "s", "approved": "2026-01-01T00:00:00Z"},
    {"sha256": ")" + std::string(64, 'f') + R"(", "name": "again.zip", "size": 3, "server": "s", "approved": "2026-01-02T00:00:00+02:00"}
  ]})");
  ModApprovals rec(path);
  EXPECT_EQ(rec.Count(), 1);
  EXPECT_FALSE(rec.Approved(std::string(63, 'e')));
  EXPECT_TRUE(rec.Approved(std::string(64, 'f')));
  // Approve rewrites the file from memory, so the dropped entries are gone from it afterwards.
  ASSERT_TRUE(rec.Approve({{kA, "a.zip", 1, "s", "", at(1, 0s)}}));
  std::string text = readText(path);
  EXPECT_EQ(text.find("short.zip"), std::string::npos);
  EXPECT_EQ(text.find("first.zip"), std::string::npos);  // the later entry for the hash won
  EXPECT_NE(text.find("\"again.zip\""), std::string::npos);
  // The +02:00 time is stored in UTC, two hours earlier: 22:00 on the day before.
  EXPECT_NE(text.find("\"2026-01-01T22:00:00Z\""), std::string::npos);
  // The reloaded file holds again.zip and a.zip.
  EXPECT_EQ(ModApprovals(path).Count(), 2);
}

TEST(ModApprovals, DamagedFilesAllowNothingAndAreReplaced) {
  const char* damaged[] = {
      "{not json",
      "[]",
      R"({"version": "one", "mods": []})",
      R"({"version": 1, "mods": {}})",
      R"({"version": 1, "mods": ["x"]})",
      R"({"version": 1, "mods": [{"sha256": ")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"(", "size": "big"}]})",
      R"({"version": 1, "mods": [{"sha256": ")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"(", "approved": "yesterday"}]})",
  };
  // Each damaged file is read as an empty record, and the next Approve replaces it with a file
  // that loads.
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    TempDir tmp;
    fs::path path = tmp / "allowed-mods.json";
    writeText(path, text);
    ModApprovals rec(path);
    EXPECT_EQ(rec.Count(), 0);
    EXPECT_FALSE(rec.Approved(kA));
    ASSERT_TRUE(rec.Approve({{kB, "b.zip", 2, "s", "", at(1, 0s)}}));
    ModApprovals again(path);
    EXPECT_EQ(again.Count(), 1);
    EXPECT_TRUE(again.Approved(kB));
  }
}

TEST(ModApprovals, ForgetDeletesTheFile) {
  TempDir tmp;
  fs::path path = tmp / "allowed-mods.json";
  ModApprovals none(path);
  // Forget with no file succeeds.
  EXPECT_TRUE(none.Forget());  // no file: no error
  EXPECT_EQ(none.Count(), 0);

  ModApprovals rec(path);
  ASSERT_TRUE(rec.Approve({{kA, "a.zip", 1, "s", "", at(1, 0s)}}));
  ASSERT_TRUE(rec.Forget());
  EXPECT_EQ(rec.Count(), 0);
  // Forget deletes the file and empties memory, so a new record loads nothing.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ModApprovals(path).Count(), 0);
}

// A file that cannot be deleted is emptied instead, so forgotten approvals never return.
TEST(ModApprovals, ForgetEmptiesAFileThatCannotBeDeleted) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  fs::create_directories(dir);
  fs::path path = dir / "allowed-mods.json";
  ASSERT_TRUE(ModApprovals(path).Approve({{kA, "a.zip", 1, "s", "", at(1, 0s)}}));
  // The folder refuses changes of its entries, the file itself stays writable. Root ignores
  // permissions, so as root the call runs under another user id.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Without write permission on the folder, entries can be neither removed nor created inside it;
  // the file itself stays writable for everyone.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  const bool root = ::geteuid() == 0;
  if (root) {
    // The call must run as a user that the permissions apply to.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  ModApprovals rec(path);
  EXPECT_EQ(rec.Count(), 1);
  auto st = rec.Forget();
  // The effective user goes back to root before any assertion, so a failure does not leave the
  // rest of the run under the other user.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  // The folder becomes writable again, so the temporary folder can be removed.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(rec.Count(), 0);
  EXPECT_EQ(ModApprovals(path).Count(), 0);
  // The file is left as an empty record with version 1 and no mods.
  EXPECT_EQ(readText(path), "{\n  \"version\": 1,\n  \"mods\": []\n}");
}

// When the file can be neither deleted nor emptied, the failure reaches the caller.
TEST(ModApprovals, ForgetReportsAFileThatStays) {
  TempDir tmp;
  fs::path path = tmp / "allowed-mods.json";
  // A folder with a file inside stands at the record's path, so it can be neither deleted nor
  // written over as a file.
  fs::create_directories(path);  // something that is no file and cannot be removed or written
  writeText(path / "inside", "x");
  ModApprovals rec(path);
  auto st = rec.Forget();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "could not forget the allowed mods: " + path.string() + " can be neither deleted ("))
      << st.error().text();
  // Memory is emptied even when the file stays.
  EXPECT_EQ(rec.Count(), 0);
  EXPECT_TRUE(fs::exists(path / "inside"));
}

}  // namespace
