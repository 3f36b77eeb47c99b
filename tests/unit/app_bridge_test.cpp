// The application's side of the game bridge: the hint file through which the mod finds the
// bridge, and what is logged when it cannot be written.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "bridge/bridge.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::AppFixture;
using drovelin::testing::readText;
using drovelin::testing::writeText;
namespace fs = std::filesystem;

TEST(AppBridge, HintFileIsWrittenForTheUserFolderOrItsFailureNamed) {
  AppFixture f;
  const fs::path user = f.dir / "user";
  fs::create_directories(user);
  SettingsUpdate u;
  u.userFolder = user.string();
  ASSERT_TRUE(f.app->UpdateSettings(u));
  json hint = json::parse(readText(bridge::hintPath(user)), nullptr, false);
  ASSERT_TRUE(hint.is_object()) << readText(bridge::hintPath(user));
  EXPECT_EQ(hint["port"], f.app->Bridge().Port());
  EXPECT_EQ(hint["secret"], f.app->Bridge().Secret());

  // A file where the hint's folder should be: the warning names the hint file and the cause.
  const fs::path blocked = f.dir / "blocked";
  fs::create_directories(blocked);
  writeText(blocked / "settings", "in the way");
  u.userFolder = blocked.string();
  ASSERT_TRUE(f.app->UpdateSettings(u));
  const std::string line = f.loggedStartingWith("warning: cannot write ");
  EXPECT_TRUE(line.starts_with(strf("warning: cannot write %s: ", bridge::hintPath(blocked)))) << line;
  EXPECT_GT(line.size(), strf("warning: cannot write %s: ", bridge::hintPath(blocked)).size()) << line;
}
