// The install folder: listing, installing, pruning and the starter's replacement, and changes of
// install.json from several writers at once.
#include <gtest/gtest.h>

#include <thread>

#include "core/digest.h"
#include "core/strf.h"
#include "test_util.h"
#include "update/install.h"
#include "update/updater.h"

namespace drovelin::install {
namespace {

using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

const std::string kExe = os::kInstalledExeName;

File fileFor(const std::string& bytes) { return File{"linux", "amd64", "x", int64_t(bytes.size()), hexLower(sha256(bytes))}; }

// A version installed some time ago (`age`), as the prune sees it.
void putVersion(const fs::path& root, const std::string& folder, const std::string& bytes = "exe",
                std::chrono::minutes age = std::chrono::minutes(60)) {
  fs::create_directories(root / folder);
  writeText(root / folder / kExe, bytes);
  fs::last_write_time(root / folder / kExe, fs::file_time_type::clock::now() - age);
}

struct InstallFixture : ::testing::Test {
  TempDir tmp;
  Install inst{tmp.path()};
  void SetUp() override { ASSERT_TRUE(inst.SaveState({})); }
};

TEST_F(InstallFixture, VersionsAreFoldersThatNameAVersionExactlyAndHoldTheExecutable) {
  putVersion(tmp.path(), "app-1.0.9");
  putVersion(tmp.path(), "app-1.0.10");
  putVersion(tmp.path(), "APP-1.0.11");   // letter case of the folder is ignored
  putVersion(tmp.path(), "app-1.02.3");   // does not print back as itself
  putVersion(tmp.path(), "app-1.0");      // not three parts
  fs::create_directories(tmp / "app-1.0.12");  // no executable
  writeText(tmp / "app-1.0.13", "a file, not a folder");
  EXPECT_EQ(inst.Versions(), (std::vector<std::string>{"1.0.11", "1.0.10", "1.0.9"}));
  EXPECT_EQ(inst.Newest(), "1.0.11");
  EXPECT_TRUE(Install(tmp / "missing").Versions().empty());
}

TEST_F(InstallFixture, DetectLayoutTellsStarterVersionAndCopyApart) {
  putVersion(tmp.path(), "app-1.0.1");
  putVersion(tmp.path(), "App-1.0.2");
  fs::create_directories(tmp / "elsewhere");
  std::string upper = asciiLower(kExe) == kExe ? kExe : "DROVELIN.EXE";
  struct Case {
    fs::path exe;
    LayoutKind kind;
    fs::path root;
    std::string folder;
  } cases[] = {
      {tmp / kExe, LayoutKind::Starter, tmp.path(), ""},
      {tmp / upper, sys::kIsWindows ? LayoutKind::Starter : (upper == kExe ? LayoutKind::Starter : LayoutKind::Copy),
       sys::kIsWindows || upper == kExe ? tmp.path() : fs::path(), ""},
      {tmp / "app-1.0.1" / kExe, LayoutKind::Version, tmp.path(), "app-1.0.1"},
      {tmp / "App-1.0.2" / kExe, LayoutKind::Version, tmp.path(), "App-1.0.2"},
      {tmp / "elsewhere" / kExe, LayoutKind::Copy, {}, ""},
      {tmp / "other-name", LayoutKind::Copy, {}, ""},
      {{}, LayoutKind::Copy, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    Layout l = DetectLayout(c.exe);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.root, c.root);
    EXPECT_EQ(l.folderName, c.folder);
  }
  // Without install.json the folder is no install at all.
  fs::remove(tmp / kInstallStateFile);
  EXPECT_EQ(DetectLayout(tmp / kExe).kind, LayoutKind::Copy);
  EXPECT_EQ(DetectLayout(tmp / "app-1.0.1" / kExe).kind, LayoutKind::Copy);
}

TEST_F(InstallFixture, StateFileIsIndentedEndsWithALineFeedAndKeepsTheStarterGeneration) {
  ASSERT_TRUE(inst.MarkGood("1.0.1"));
  ASSERT_TRUE(inst.MarkGood("1.0.1"));
  EXPECT_EQ(readText(tmp / kInstallStateFile), "{\n  \"good\": [\n    \"1.0.1\"\n  ],\n  \"starter\": 0\n}\n");
  writeText(tmp / kInstallStateFile, "not json");
  InstallState s = inst.State();
  EXPECT_TRUE(s.Good.empty());
  EXPECT_EQ(s.Starter, 0);
}

TEST_F(InstallFixture, InstallAppCopiesVerifiesAndLeavesNoPartFile) {
  const std::string bytes(200'000, 'x');
  writeText(tmp / "src", bytes);
  ASSERT_TRUE(inst.InstallApp("1.0.3", tmp / "src", nullptr));
  EXPECT_EQ(readText(inst.AppExePath("1.0.3")), bytes);

  // A source that is not the signed file fails and leaves the folder without a copy.
  File other = fileFor(bytes + "y");
  auto st = inst.InstallApp("1.0.4", tmp / "src", &other);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("the file does not match the signed release"), std::string::npos) << st.error().text();
  EXPECT_FALSE(fs::exists(inst.AppExePath("1.0.4")));
  EXPECT_FALSE(fs::exists(fs::path(inst.AppExePath("1.0.4")).concat(".part")));

  // A target that already is the release is kept as it is, even when the source is gone.
  File same = fileFor(bytes);
  fs::remove(tmp / "src");
  EXPECT_TRUE(inst.InstallApp("1.0.3", tmp / "src", &same));
  EXPECT_FALSE(inst.InstallApp("1.0.5", tmp / "src", nullptr));
  EXPECT_FALSE(inst.InstallApp("1.0", tmp / "src", nullptr));
}

TEST_F(InstallFixture, KeepVersionsAndPrune) {
  for (const char* v : {"1.0.10", "1.0.11", "1.0.12", "1.0.9"}) putVersion(tmp.path(), std::string("app-") + v);
  for (const char* v : {"1.0.9", "1.0.10", "1.0.11"}) ASSERT_TRUE(inst.MarkGood(v));
  EXPECT_EQ(inst.KeepVersions("1.0.12"), (std::vector<std::string>{"1.0.12", "1.0.11"}));
  EXPECT_EQ(inst.KeepVersions("1.0.11"), (std::vector<std::string>{"1.0.11", "1.0.10"}));

  // A young copy in progress stays; an empty version folder without one goes.
  fs::create_directories(tmp / "app-1.0.13");
  writeText(tmp / "app-1.0.13" / (kExe + ".part"), "half");
  fs::create_directories(tmp / "app-1.0.14");
  writeText(tmp / "app-1.0.14" / (kExe + ".part"), "old half");
  fs::last_write_time(tmp / "app-1.0.14" / (kExe + ".part"), fs::file_time_type::clock::now() - std::chrono::minutes(11));
  writeText(fs::path(inst.StarterExe()).concat(".new"), "n");
  writeText(fs::path(inst.StarterExe()).concat(".old"), "o");
  fs::create_directories(tmp / "keep-me");
  // Just installed by another process (an update for a restart): not good yet, but not a left-over.
  putVersion(tmp.path(), "app-1.0.15", "new", std::chrono::minutes(1));

  inst.Prune(inst.KeepVersions("1.0.12"));
  EXPECT_TRUE(fs::exists(tmp / "app-1.0.15" / kExe));
  fs::remove_all(tmp / "app-1.0.15");
  EXPECT_EQ(inst.Versions(), (std::vector<std::string>{"1.0.12", "1.0.11"}));
  EXPECT_TRUE(fs::exists(tmp / "app-1.0.13"));
  EXPECT_FALSE(fs::exists(tmp / "app-1.0.14"));
  EXPECT_FALSE(fs::exists(tmp / "app-1.0.9"));
  EXPECT_FALSE(fs::exists(fs::path(inst.StarterExe()).concat(".new")));
  EXPECT_FALSE(fs::exists(fs::path(inst.StarterExe()).concat(".old")));
  EXPECT_TRUE(fs::exists(tmp / "keep-me"));
  // Pruned versions are no longer "good".
  EXPECT_EQ(inst.State().Good, (std::vector<std::string>{"1.0.11"}));
}

TEST_F(InstallFixture, UpdateStarterReplacesOnlyAnOlderGeneration) {
  writeText(tmp / "new-starter", "new");
  ASSERT_TRUE(inst.MarkGood("1.0.1"));

  // Generation 1 (an older install) is replaced and the marks stay.
  writeText(inst.StarterExe(), "old");
  InstallState s = inst.State();
  s.Starter = 1;
  ASSERT_TRUE(inst.SaveState(s));
  auto replaced = inst.UpdateStarter(tmp / "new-starter", "1.0.2");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(readText(inst.StarterExe()), "new");
  s = inst.State();
  EXPECT_EQ(s.Starter, 2);
  EXPECT_EQ(s.StarterVersion, "1.0.2");
  EXPECT_EQ(s.Good, (std::vector<std::string>{"1.0.1"}));
  EXPECT_FALSE(fs::exists(fs::path(inst.StarterExe()).concat(".old")));

  // A current starter stays, whatever later launchers bring.
  writeText(tmp / "newer-starter", "newer");
  replaced = inst.UpdateStarter(tmp / "newer-starter", "1.0.3");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(readText(inst.StarterExe()), "new");

  // Generation 2 without a starter file: written again.
  fs::remove(inst.StarterExe());
  replaced = inst.UpdateStarter(tmp / "newer-starter", "1.0.3");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(readText(inst.StarterExe()), "newer");
}

// Several processes change install.json at once (the starter's marks and prune, a version's
// starter refresh, a copy's self-install); each change must survive the others.
TEST_F(InstallFixture, ConcurrentChangesKeepEveryMarkAndTheStarterGeneration) {
  writeText(tmp / "starter-src", "s");
  constexpr int kWriters = 6, kRounds = 15;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) putVersion(tmp.path(), "app-" + std::to_string(w + 1) + ".0." + std::to_string(r));
  std::vector<std::string> all;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) all.push_back(std::to_string(w + 1) + ".0." + std::to_string(r));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      Install mine(tmp.path());  // as another process would: its own object, its own lock handle
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_TRUE(mine.MarkGood(std::to_string(w + 1) + ".0." + std::to_string(r)));
        if (w == 0 && r == kRounds / 2) EXPECT_TRUE(mine.UpdateStarter(tmp / "starter-src", "9.9.9"));
        if (w == 1) mine.Prune(all);  // keeps every folder, so it must forget no mark
      }
    });
  for (auto& t : writers) t.join();
  InstallState s = inst.State();
  EXPECT_EQ(s.Good.size(), size_t(kWriters * kRounds)) << readText(tmp / kInstallStateFile);
  EXPECT_EQ(s.Starter, 2);
  EXPECT_EQ(s.StarterVersion, "9.9.9");
}

TEST(InstallSize, EstimatedSizeCountsStarterAndVersion) {
  EXPECT_EQ(EstimatedSizeKiB(10'240'000), 20000u);
  EXPECT_EQ(EstimatedSizeKiB(1023), 0u);
  EXPECT_EQ(EstimatedSizeKiB(0), 0u);
}

TEST(InstallPaths, PathWithin) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  EXPECT_TRUE(PathWithin(tmp / "a" / "b", tmp / "a"));
  EXPECT_TRUE(PathWithin(tmp / "a", tmp / "a"));
  EXPECT_TRUE(PathWithin(tmp / "a" / ".." / "a" / "b", tmp / "a"));
  EXPECT_FALSE(PathWithin(tmp / "ab", tmp / "a"));
  EXPECT_FALSE(PathWithin(tmp / "a", tmp / "a" / "b"));
}

}  // namespace
}  // namespace drovelin::install
