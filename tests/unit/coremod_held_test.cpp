// Installing the launcher's own mod while the game holds the old archive open, for real: on
// Windows an open file without delete sharing cannot be replaced, so the rename fails. The old
// file must stay, no temporary file may be left, and the player gets the warning. (Built for
// Windows and run under Wine; on Linux an open file can always be replaced.)
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "mods/coremod.h"
#include "platform/files_held.h"
#include "platform/sys.h"
#include "test_util.h"

using namespace drovelin;

TEST(CoreModHeld, ARenameThatFailsKeepsTheOldFile) {
  drovelin::testing::TempDir dir;
  std::string user = sys::pathText(dir.path());
  const mods::ZipEntry v1[] = {{"modScript.lua", "print('one')\n"}};
  const mods::ZipEntry v2[] = {{"modScript.lua", "print('two')\n"}};
  std::string oldArchive = mods::storedZip(v1), newArchive = mods::storedZip(v2);
  ASSERT_TRUE(mods::InstallCoreMod(user, oldArchive));
  fs::path target = mods::coreModPath(user);
  std::vector<std::string> logged;
  std::optional<std::string> warning;
  {
    auto held = sys::holdFileOpen(target);  // the game has the archive open
    ASSERT_TRUE(held) << held.error().text();
    warning = mods::installCoreModLogged(user, newArchive, [&](std::string m) { logged.push_back(std::move(m)); });
  }
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("Could not install the Drovelin mod: could not update ")) << *warning;
  EXPECT_EQ(*readFile(target), oldArchive);
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), target.filename()) << "left behind: " << e.path();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("error: installing Drovelin mod: ")) << logged[0];
  // Once the game lets go, the next install replaces it.
  ASSERT_TRUE(mods::InstallCoreMod(user, newArchive));
  EXPECT_EQ(*readFile(target), newArchive);
}
