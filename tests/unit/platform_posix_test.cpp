// The Linux protection of saved secrets: only this user's key on this machine reads them back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::EnvGuard;

TEST(PosixPlatform, SecretsRoundTripOnlyWithTheirOwnKey) {
  drovelin::testing::TempDir home1, home2;
  auto plat = makeSystemPlatform();
  std::string sealed;
  {
    EnvGuard g("XDG_DATA_HOME", home1.path().string());
    auto s = plat->protectSecret("token-123");
    ASSERT_TRUE(s) << s.error().text();
    sealed = *s;
    EXPECT_EQ(sealed.find("token-123"), std::string::npos);
    auto back = plat->unprotectSecret(sealed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "token-123");
    // The key is private to the user.
    auto key = home1 / "drovelin-keys/login.key";
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Two protections of the same text differ (fresh nonce) and a flipped byte is refused.
    EXPECT_NE(*plat->protectSecret("token-123"), sealed);
    std::string tampered = sealed;
    tampered.back() ^= 1;
    EXPECT_FALSE(plat->unprotectSecret(tampered));
    EXPECT_FALSE(plat->unprotectSecret("short"));
  }
  {
    // Another user (another key) cannot read it, and reading does not create a key.
    EnvGuard g("XDG_DATA_HOME", home2.path().string());
    EXPECT_FALSE(plat->unprotectSecret(sealed));
    EXPECT_FALSE(fs::exists(home2 / "drovelin-keys/login.key"));
  }
}

TEST(PosixPlatform, OpensOnlyWebAddresses) {
  auto plat = makeSystemPlatform();
  for (const char* bad : {"file:///etc/passwd", "steam://run/1", "javascript:alert(1)", "--help", "http://a b"}) {
    auto st = plat->openURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  }
}
