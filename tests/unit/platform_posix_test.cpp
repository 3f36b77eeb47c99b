// The Linux protection of saved secrets: only this user's key on this machine reads them back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/install_os.h"
#include "platform/platform.h"
#include "platform/socket.h"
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

// A connect that hangs (the listener's queue is full, so the SYN goes unanswered) ends as soon
// as its caller stops, not after its time limit.
TEST(PosixSockets, DialStopsWhileConnecting) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Fill the accept queue: the listener never accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto hangs = sock::TcpConn::Dial("127.0.0.1", port, std::chrono::milliseconds(600));
  if (hangs) GTEST_SKIP() << "this system answers connects beyond the listen queue";
  ASSERT_EQ(hangs.error().kind(), ErrorKind::Timeout) << hangs.error().text();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto dial = sock::TcpConn::Dial("127.0.0.1", port, std::chrono::seconds(10), stop.get_token());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind(), ErrorKind::Canceled) << dial.error().text();
  EXPECT_LT(took, std::chrono::seconds(1));
  // A name lookup is not started once the stop is requested.
  auto named = sock::TcpConn::Dial("localhost", port, std::chrono::seconds(10), stop.get_token());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), ErrorKind::Canceled);
  auto ip = sock::LookupIPv4("localhost", stop.get_token());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().kind(), ErrorKind::Canceled);
  // Without a stop the lookup answers.
  auto local = sock::LookupIPv4("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(*local, "127.0.0.1");
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

// Unregistering removes the link handler's desktop entry and its default in the user's
// mimeapps.list (and in the older list beside the entries), and nothing of other programs.
TEST(PosixInstall, UnregisterDropsOnlyOurLinkDefault) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"our default only",
       "[Default Applications]\nx-scheme-handler/drovelin=drovelin-launcher.desktop\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\n"},
      {"in both sections, with trailing semicolons and CRLF",
       "[Default Applications]\r\nx-scheme-handler/drovelin=drovelin-launcher.desktop;\r\n"
       "[Added Associations]\r\nx-scheme-handler/drovelin=drovelin-launcher.desktop;\r\nimage/png=eog.desktop;\r\n",
       "[Default Applications]\r\n[Added Associations]\r\nimage/png=eog.desktop;\r\n"},
      {"another handler in the list stays",
       "[Added Associations]\nx-scheme-handler/drovelin=other.desktop;drovelin-launcher.desktop;\n",
       "[Added Associations]\nx-scheme-handler/drovelin=other.desktop;\n"},
      {"another program's default stays",
       "[Default Applications]\nx-scheme-handler/drovelin=other.desktop\nx-scheme-handler/drovelinx=drovelin-launcher.desktop\n",
       "[Default Applications]\nx-scheme-handler/drovelin=other.desktop\nx-scheme-handler/drovelinx=drovelin-launcher.desktop\n"},
      {"last line without a line break", "[Default Applications]\nx-scheme-handler/drovelin=drovelin-launcher.desktop",
       "[Default Applications]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drovelin::testing::TempDir home;
    EnvGuard config("XDG_CONFIG_HOME", (home / "config").string());
    EnvGuard data("XDG_DATA_HOME", (home / "share").string());
    fs::create_directories(home / "config");
    fs::create_directories(home / "share" / "applications");
    drovelin::testing::writeText(home / "config" / "mimeapps.list", c.before);
    drovelin::testing::writeText(home / "share" / "applications" / "mimeapps.list", c.before);
    drovelin::testing::writeText(home / "share" / "applications" / "drovelin-launcher.desktop", "[Desktop Entry]\n");
    os::unregisterInstall();
    EXPECT_FALSE(fs::exists(home / "share" / "applications" / "drovelin-launcher.desktop"));
    EXPECT_EQ(drovelin::testing::readText(home / "config" / "mimeapps.list"), c.after);
    EXPECT_EQ(drovelin::testing::readText(home / "share" / "applications" / "mimeapps.list"), c.after);
  }
  // No list: nothing is made.
  drovelin::testing::TempDir home;
  EnvGuard config("XDG_CONFIG_HOME", (home / "config").string());
  EnvGuard data("XDG_DATA_HOME", (home / "share").string());
  os::unregisterInstall();
  EXPECT_FALSE(fs::exists(home / "config" / "mimeapps.list"));
}
