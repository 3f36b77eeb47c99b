// The built launcher (version 1.0.1) as a process: it refuses to run as another version than the
// one it was started for (exit code 87, which its starter or restarter reads), and a copy that
// installs itself hands its data folder on so that the installed version uses the same one, and a
// version started with a hand-over record takes the previous version's UI address over.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/socket.h"
#include "test_util.h"
#include "update/install.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(LauncherProcess, AnotherVersionEndsWith87) {
  const std::string built = testing::env("DROVELIN_LAUNCHER_1_0_1");
  if (built.empty()) FAIL() << "DROVELIN_LAUNCHER_1_0_1 names the launcher of version 1.0.1";
  struct Case {
    const char* name;
    fs::path place;        // below the test's folder
    std::string handover;  // empty: none
  } cases[] = {
      {"record for another version", "copy/drovelin-launcher", R"({"from":"1.0.0","to":"1.0.2"})"},
      {"record naming no version", "copy/drovelin-launcher", R"({"from":"1.0.0","port":4000,"token":"t"})"},
      {"version folder of another version", "root/app-1.0.2/drovelin-launcher", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path exe = tmp / c.place;
    fs::create_directories(exe.parent_path());
    fs::copy_file(built, exe);
    // A version folder counts as one inside an install folder only.
    if (c.place.begin()->string() == "root") ASSERT_TRUE(install::Install(tmp / "root").EnsureState());
    os::ProcessOptions launch;
    launch.exe = exe;
    launch.args = {"--no-window", "--data-dir", (tmp / "data").string()};
    // Should the guard let it through, it runs in a private home and never updates or installs.
    launch.env = {{"HOME", tmp.path().string()},
                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                  {"XDG_DATA_HOME", (tmp / "share").string()},
                  {"DROVELIN_NO_UPDATE", "1"},
                  {"DROVELIN_BRIDGE_PORT", std::to_string(testing::freeTcpPort())}};
    if (!c.handover.empty()) launch.env.emplace_back("DROVELIN_UPDATE_HANDOVER", c.handover);
    launch.stderrFile = tmp / "err.log";
    auto p = os::StartProcess(launch);
    ASSERT_TRUE(p) << p.error().text();
    auto end = (*p)->Wait(std::chrono::seconds(20));
    if (!end) {
      (*p)->Kill();
      (void)(*p)->Wait(std::chrono::seconds(5));
      ADD_FAILURE() << "the launcher ran on";
      continue;
    }
    EXPECT_EQ(end->code, 87) << end->text << " " << testing::readText(tmp / "err.log");
    EXPECT_FALSE(fs::exists(tmp / "data" / "instance.json"));
  }
}

// The copy runs in one working folder, the starter in the install folder and the version in its
// own: a relative --data-dir must name the copy's folder in all three.
TEST(LauncherProcess, RelativeDataFolderReachesTheInstalledVersion) {
  const std::string built = testing::env("DROVELIN_LAUNCHER_1_0_1");
  if (built.empty()) FAIL() << "DROVELIN_LAUNCHER_1_0_1 names the launcher of version 1.0.1";
  TempDir tmp;
  const fs::path exe = tmp / "copy" / "drovelin-launcher", cwd = tmp / "cwd", root = tmp / "root";
  fs::create_directories(exe.parent_path());
  fs::create_directories(cwd);
  fs::copy_file(built, exe);
  os::ProcessOptions launch;
  launch.exe = exe;
  // Nobody answers at this feed: the starter's check fails at once and it starts 1.0.1.
  launch.args = {"--no-window", "--data-dir", "data", "--update-url", "http://127.0.0.1:1/feed.json"};
  launch.workDir = cwd;
  launch.env = {{"HOME", tmp.path().string()},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"XDG_DATA_HOME", (tmp / "share").string()},
                {"DROVELIN_INSTALL_ROOT", root.string()},
                {"DROVELIN_BRIDGE_PORT", std::to_string(testing::freeTcpPort())}};
  launch.unset = {"DROVELIN_NO_UPDATE"};
  auto p = os::StartProcess(launch);
  ASSERT_TRUE(p) << p.error().text();
  auto end = (*p)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0) << end->text;
  // The installed version's instance record lands in the copy's data folder.
  const fs::path instance = cwd / "data" / "instance.json";
  const bool up = testing::eventually([&] { return fs::exists(instance); }, std::chrono::seconds(40));
  // Whatever came up ends with the test, wherever it wrote its record.
  for (const fs::path& record : {instance, root / "data" / "instance.json", root / "app-1.0.1" / "data" / "instance.json"}) {
    const std::string text = testing::readText(record);
    if (size_t at = text.find("\"pid\":"); at != std::string::npos) {
      const int pid = std::atoi(text.c_str() + at + 6);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  EXPECT_TRUE(up) << "no instance record in " << (cwd / "data").string();
  EXPECT_TRUE(fs::exists(root / "app-1.0.1" / "drovelin-launcher"));
  EXPECT_FALSE(fs::exists(root / "data"));
  EXPECT_FALSE(fs::exists(root / "app-1.0.1" / "data"));
}

// The hand-over record's address: taken over when it is free (then no new window unless the
// record asks to reopen), else a new server with the warning, and a window of its own.
TEST(LauncherProcess, HandOverTakesTheUIAddressOver) {
  const std::string built = testing::env("DROVELIN_LAUNCHER_1_0_1");
  if (built.empty()) FAIL() << "DROVELIN_LAUNCHER_1_0_1 names the launcher of version 1.0.1";
  const std::string token(48, 'a');
  struct Case {
    const char* name;
    bool portTaken;
    bool reopen;
    bool resumed;
    bool window;  // with --no-window: the address printed for the user
  } cases[] = {
      {"address free", false, false, true, false},
      {"address free, window was open", false, true, true, true},
      {"address still taken", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path exe = tmp / "copy" / "drovelin-launcher", data = tmp / "data";
    fs::create_directories(exe.parent_path());
    fs::copy_file(built, exe);
    std::shared_ptr<sock::TcpListener> holder;
    int port = testing::freeTcpPort();
    if (c.portTaken) {
      auto ln = sock::TcpListener::Listen(0);
      ASSERT_TRUE(ln);
      holder = std::move(*ln);
      port = holder->Port();
    }
    std::string record = R"({"from":"1.0.0","to":"1.0.1","port":)" + std::to_string(port) + R"(,"token":")" + token + "\"";
    if (c.reopen) record += R"(,"reopen":true)";
    record += "}";
    os::ProcessOptions launch;
    // The shell keeps the launcher's standard output in a file and then becomes the launcher.
    launch.exe = "/bin/sh";
    launch.args = {"-c", "exec \"$0\" \"$@\" > '" + (tmp / "out.txt").string() + "'", exe.string(), "--no-window",
                   "--data-dir", data.string()};
    launch.env = {{"HOME", tmp.path().string()},
                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                  {"XDG_DATA_HOME", (tmp / "share").string()},
                  {"DROVELIN_NO_UPDATE", "1"},
                  {"DROVELIN_BRIDGE_PORT", std::to_string(testing::freeTcpPort())},
                  {"DROVELIN_UPDATE_HANDOVER", record}};
    auto p = os::StartProcess(launch);
    ASSERT_TRUE(p) << p.error().text();
    std::string inst;
    // Up once the instance record is whole and, where the address is to be shown, printed (the line
    // may follow the record; a slow build prints it later).
    const bool up = testing::eventually(
        [&] {
          inst = testing::readText(data / "instance.json");
          return inst.ends_with("}") &&
                 (!c.window || testing::readText(tmp / "out.txt").find("Drovelin launcher UI: ") != std::string::npos);
        },
        std::chrono::seconds(30));
    (*p)->Kill();
    ASSERT_TRUE((*p)->Wait(std::chrono::seconds(10)));
    ASSERT_TRUE(up) << testing::readText(data / "launcher.log");
    const std::string sameAddress = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(inst.find(sameAddress) != std::string::npos, c.resumed) << inst;
    EXPECT_EQ(inst.find(token) != std::string::npos, c.resumed) << inst;
    const std::string log = testing::readText(data / "launcher.log");
    EXPECT_EQ(log.find("warning: could not take over the window of the previous launcher (") != std::string::npos,
              !c.resumed)
        << log;
    EXPECT_NE(log.find("update: updated from 1.0.0 to 1.0.1"), std::string::npos) << log;
    EXPECT_EQ(testing::readText(tmp / "out.txt").find("Drovelin launcher UI: ") != std::string::npos, c.window);
  }
}

}  // namespace
}  // namespace drovelin
#endif
