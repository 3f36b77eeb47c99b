// Swapping an executable while it runs, rolling back, and cleaning up the siblings.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <regex>
#include <thread>

#include "core/digest.h"
#include "platform/files_held.h"
#include "test_util.h"
#include "update/updater.h"

namespace drovelin::update {
namespace {

using drovelin::testing::readText;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

File fileFor(const std::string& bytes) { return File{"linux", "amd64", "x", int64_t(bytes.size()), hexLower(sha256(bytes))}; }

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Swap, ADamagedStagedFileChangesNothing) {
  TempDir tmp;
  const std::string oldBytes = "old launcher", newBytes = "new launcher!";
  writeText(tmp / "app", oldBytes);
  writeText(tmp / "staged", newBytes);
  for (const File& f : {fileFor("new launcher?"), fileFor(newBytes + "x"), fileFor("new")}) {
    auto r = Install(tmp / "app", tmp / "staged", f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "install: the downloaded file is damaged (it does not match the signed release)");
    EXPECT_EQ(readText(tmp / "app"), oldBytes);
    EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"app", "staged"}));
  }
  auto missing = Install(tmp / "nothing", tmp / "staged", fileFor(newBytes));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("install: ")) << missing.error().text();
}

#ifndef _WIN32
std::string run(const fs::path& exe, const char* arg) {
  std::string out;
  FILE* p = popen((exe.string() + " " + arg + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The real launcher (this build's version) runs from `exe` in a private home while the launcher
// of version 1.0.1 (a relink of the same objects) replaces it.
TEST(Swap, InstallReplacesARunningLauncherAndRollbackRestoresIt) {
  const std::string current = testing::env("DROVELIN_LAUNCHER"), next = testing::env("DROVELIN_LAUNCHER_1_0_1");
  if (current.empty() || next.empty()) FAIL() << "DROVELIN_LAUNCHER and DROVELIN_LAUNCHER_1_0_1 name the launchers";
  TempDir tmp;
  const fs::path exe = tmp / "drovelin-launcher";
  fs::copy_file(current, exe);
  fs::copy_file(next, tmp / "staged");
  const std::string oldBytes = readText(exe), newBytes = readText(tmp / "staged");
  const std::string oldVersion = run(exe, "--version");
  ASSERT_TRUE(oldVersion.starts_with("drovelin-launcher ")) << oldVersion;
  ASSERT_FALSE(oldVersion.starts_with("drovelin-launcher 1.0.1 ")) << "the two launchers differ in version";

  const std::string home = (tmp / "home").string(), data = (tmp / "data").string();
  fs::create_directories(home);
  // The launcher clears swap leftovers beside itself once it runs; it must be done with them
  // before the swap, whose own ".new" file would otherwise be one of them. This leftover shows
  // when that pass is over.
  const fs::path leftover = tmp / ".drovelin-launcher.old-earlier";
  writeText(leftover, "an earlier version");
  std::string bridge = "DROVELIN_BRIDGE_PORT=" + std::to_string(freePort());  // not the shared default
  pid_t running = fork();
  if (running == 0) {
    std::string h = "HOME=" + home, x = "XDG_CONFIG_HOME=" + home, d = "XDG_DATA_HOME=" + home;
    char* envp[] = {h.data(), x.data(), d.data(), const_cast<char*>("DROVELIN_NO_UPDATE=1"), bridge.data(), nullptr};
    freopen("/dev/null", "w", stdout);
    execle(exe.c_str(), exe.c_str(), "--no-window", "--data-dir", data.c_str(), static_cast<char*>(nullptr), envp);
    _exit(127);
  }
  ASSERT_GT(running, 0);
  struct Reaper {  // the old launcher ends with the test, also when an assertion ends it early
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reaper{running};
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "data" / "instance.json"); })) << "the old launcher runs";
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(leftover); })) << "the old launcher clears leftovers";

  auto done = Install(exe, tmp / "staged", fileFor(newBytes));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Old, tmp / ".drovelin-launcher.old");
  EXPECT_TRUE(run(exe, "--version").starts_with("drovelin-launcher 1.0.1 ")) << run(exe, "--version");
  EXPECT_EQ(readText(done->Old), oldBytes);
  EXPECT_EQ(waitpid(running, nullptr, WNOHANG), 0) << "the old launcher runs on";

  ASSERT_TRUE(done->Rollback());
  EXPECT_EQ(readText(exe), oldBytes) << "the exact bytes are back";
  EXPECT_EQ(run(exe, "--version"), oldVersion);
  EXPECT_FALSE(fs::exists(done->Old));
  EXPECT_FALSE(fs::exists(tmp / ".drovelin-launcher.failed"));
  EXPECT_FALSE(fs::exists(tmp / ".drovelin-launcher.new"));
  EXPECT_EQ(waitpid(running, nullptr, WNOHANG), 0);
}
#endif

TEST(Swap, AnOldSiblingThatCannotBeFreedGetsATimeSuffix) {
  TempDir tmp;
  const fs::path exe = tmp / "Drovelin.exe";
  writeText(exe, "v1");
  writeText(tmp / "staged", "v2");
  // A sibling that cannot be deleted (a folder with something in it stands in for a previous
  // version that still runs).
  fs::create_directories(tmp / ".Drovelin.exe.old" / "busy");
  auto done = Install(exe, tmp / "staged", fileFor("v2"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(std::regex_match(done->Old.filename().string(), std::regex(R"(\.Drovelin\.exe\.old-[0-9a-z]+)")))
      << done->Old;
  EXPECT_EQ(readText(done->Old), "v1");
  EXPECT_EQ(readText(exe), "v2");

  fs::create_directories(tmp / ".Drovelin.exe.failed" / "busy");
  ASSERT_TRUE(done->Rollback());
  EXPECT_EQ(readText(exe), "v1");
  EXPECT_FALSE(fs::exists(done->Old));
}

TEST(Swap, CleanupRemovesSwapLeftoversInAnyLetterCase) {
  TempDir tmp;
  const fs::path exe = tmp / "Drovelin.exe";
  for (const char* n : {"Drovelin.exe", ".drovelin.exe.new", ".DROVELIN.EXE.OLD", ".Drovelin.exe.old-k3x9",
                        ".Drovelin.exe.failed", ".drovelin.exe.failed-z1", ".Drovelin.exe.bak", ".Drovelin.exe.newer",
                        ".Other.exe.old", "Drovelin.exe.old"})
    writeText(tmp / n, n);
  fs::create_directories(tmp / ".Drovelin.exe.old-dir");
  Cleanup(exe, std::chrono::milliseconds(0));
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{".Drovelin.exe.bak", ".Drovelin.exe.newer",
                                                          ".Drovelin.exe.old-dir", ".Other.exe.old", "Drovelin.exe",
                                                          "Drovelin.exe.old"}));
}

TEST(Swap, RenameRetryWaitsForABlockedTargetButNotForAMissingSource) {
  TempDir tmp;
  writeText(tmp / "from", "x");
  fs::create_directories(tmp / "to" / "busy");  // a rename over a non-empty folder fails
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    fs::remove_all(tmp / "to");
  });
  ASSERT_TRUE(renameRetry(tmp / "from", tmp / "to"));
  EXPECT_EQ(readText(tmp / "to"), "x");

  auto start = std::chrono::steady_clock::now();
  auto missing = renameRetry(tmp / "absent", tmp / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // All 15 attempts would take 2.8 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace drovelin::update

#ifdef _WIN32
namespace drovelin::update {
namespace {

// On Windows a file that a program holds open (as a running executable is) can be neither
// renamed nor deleted until it lets go; sys::holdFileOpen holds one that way.
TEST(SwapHeld, RenameRetryWaitsUntilTheFileIsReleased) {
  TempDir tmp;
  writeText(tmp / "from", "x");
  auto held = sys::holdFileOpen(tmp / "from");
  ASSERT_TRUE(held) << held.error().text();
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    held->reset();
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(renameRetry(tmp / "from", tmp / "to"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(readText(tmp / "to"), "x");
}

TEST(SwapHeld, AHeldOldFileGetsASuffixAndCleanupWaitsForIt) {
  TempDir tmp;
  const fs::path exe = tmp / "Drovelin.exe";
  writeText(exe, "v2");
  writeText(tmp / ".Drovelin.exe.old", "v1, still running");
  writeText(tmp / ".Drovelin.exe.bak", "kept");
  writeText(tmp / "staged", "v3");
  auto held = sys::holdFileOpen(tmp / ".Drovelin.exe.old");
  ASSERT_TRUE(held) << held.error().text();
  auto done = Install(exe, tmp / "staged", fileFor("v3"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(std::regex_match(done->Old.filename().string(), std::regex(R"(\.Drovelin\.exe\.old-[0-9a-z]+)")))
      << done->Old;
  EXPECT_EQ(readText(done->Old), "v2");
  EXPECT_EQ(readText(exe), "v3");

  // Without time to wait, the held file stays; with it, Cleanup retries until it is released.
  Cleanup(exe, std::chrono::milliseconds(0));
  EXPECT_TRUE(fs::exists(tmp / ".Drovelin.exe.old"));
  EXPECT_FALSE(fs::exists(done->Old));
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    held->reset();
  });
  auto start = std::chrono::steady_clock::now();
  Cleanup(exe, std::chrono::seconds(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{".Drovelin.exe.bak", "Drovelin.exe", "staged"}));
}

}  // namespace
}  // namespace drovelin::update
#endif

#ifdef _WIN32
#include <windows.h>

namespace drovelin::update {
namespace {

// A program started with its standard output in `out`; the handle is closed by the caller.
HANDLE startProgram(const fs::path& exe, const std::wstring& args, const fs::path& out) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = file;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(file);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

std::string versionOf(const fs::path& exe, const fs::path& out) {
  HANDLE p = startProgram(exe, L"--version", out);
  if (!p) return "";
  WaitForSingleObject(p, 60000);
  CloseHandle(p);
  return readText(out);
}

// The Windows launcher runs from `exe` while the launcher of version 1.0.1 replaces it: renaming
// the running file works, deleting it does not, so Cleanup keeps trying until the process ends.
TEST(SwapRunning, InstallReplacesARunningLauncherAndCleanupWaitsForItsEnd) {
  const std::string current = testing::env("DROVELIN_LAUNCHER"), next = testing::env("DROVELIN_LAUNCHER_1_0_1");
  if (current.empty() || next.empty()) FAIL() << "DROVELIN_LAUNCHER and DROVELIN_LAUNCHER_1_0_1 name the launchers";
  TempDir tmp;
  const fs::path exe = tmp / "Drovelin.exe";
  fs::copy_file(sys::pathFromText(current), exe);
  fs::copy_file(sys::pathFromText(next), tmp / "staged.exe");
  const std::string oldBytes = readText(exe), newBytes = readText(tmp / "staged.exe");
  const std::string oldVersion = versionOf(exe, tmp / "v0.txt");
  ASSERT_TRUE(oldVersion.starts_with("drovelin-launcher ")) << oldVersion;

  HANDLE running = startProgram(exe, L"--no-window --data-dir \"" + (tmp / "data").wstring() + L"\"", tmp / "run.txt");
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp / "data" / "instance.json"); }, std::chrono::seconds(60)))
      << readText(tmp / "run.txt");

  auto done = Install(exe, tmp / "staged.exe", fileFor(newBytes));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(versionOf(exe, tmp / "v1.txt").starts_with("drovelin-launcher 1.0.1 "));
  EXPECT_EQ(readText(done->Old), oldBytes);
  EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the old launcher runs on";
  EXPECT_TRUE(GetFileAttributesW(done->Old.c_str()) & FILE_ATTRIBUTE_HIDDEN);

  // The running file cannot go yet; Cleanup tries again every 500 ms until the process has ended.
  writeText(tmp / ".Drovelin.exe.bak", "kept");
  Cleanup(exe, std::chrono::milliseconds(0));
  EXPECT_TRUE(fs::exists(done->Old));
  std::jthread end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    TerminateProcess(running, 0);
  });
  Cleanup(exe, std::chrono::seconds(60));
  end.join();
  CloseHandle(running);
  EXPECT_FALSE(fs::exists(done->Old));
  EXPECT_TRUE(fs::exists(tmp / ".Drovelin.exe.bak"));
  EXPECT_EQ(readText(exe), newBytes);
}

}  // namespace
}  // namespace drovelin::update
#endif
