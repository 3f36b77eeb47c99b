// The update restart with small shell scripts standing in for the launcher's versions and the
// starter: which end each new process is reported with, the swap and its rollback, the fatal
// ends, an install failure that leaves the launcher running, the order of the hooks, and the
// wait for the page.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "app/restarter.h"
#include "app_fixture.h"
#include "launcher/selfupdate.h"
#include "ui/ui_server.h"
#include "update/failure_record.h"
#include "update/install.h"
#include "update/updater.h"

namespace drovelin {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::readText;
using testing::writeText;

// Thrown by the hooks that end the process in the launcher.
struct Ended {
  bool fatal;
  std::string message;
};

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  writeText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// A version that comes up: it keeps its hand-over record in `seen` and writes the instance
// record with its own process id.
std::string comesUp(const fs::path& instance, const fs::path& seen) {
  return "printf '%s' \"$DROVELIN_UPDATE_HANDOVER\" > '" + seen.string() + "'\n" +
         "printf '{\"pid\":%d,\"url\":\"u\",\"baseUrl\":\"b\",\"token\":\"t\"}' $$ > '" + instance.string() +
         ".tmp'\nmv '" + instance.string() + ".tmp' '" + instance.string() + "'";
}

struct Fixture {
  AppFixture f;
  std::shared_ptr<SelfUpdater> updater;
  std::unique_ptr<UIServer> ui;
  Restarter r;
  std::vector<std::string> calls;
  bool windowOpen = true;
  std::function<void()> duringStop;  // runs inside stopServing

  Fixture() {
    SelfUpdaterOptions o;
    o.Off = true;
    o.Version = "1.0.1";
    updater = SelfUpdater::NewSelfUpdater(*f.app, o);
    auto made = UIServer::NewUIServer(*f.app, 0);
    if (!made) throw std::runtime_error(made.error().text());
    ui = std::move(*made);
    r.exe = f.dir / "bin" / "drovelin-launcher";
    r.instancePath = f.dir / "instance.json";
    r.version = "1.0.1";
    r.ui = ui.get();
    r.updater = updater.get();
    r.log = f.log.get();
    r.startWindow = 1s;
    // Each hook notes the self-updater's state it met.
    auto note = [this](const std::string& what) { calls.push_back(what + ":" + updater->Info().State); };
    r.hooks.pauseBackground = [=] { note("pause"); };
    r.hooks.resumeBackground = [=] { note("resume"); };
    r.hooks.stopServing = [=, this] {
      note("stop");
      if (duringStop) duringStop();
    };
    r.hooks.windowOpen = [this] { return windowOpen; };
    r.hooks.fatal = [this](const std::string& msg) {
      calls.push_back("fatal");
      throw Ended{true, msg};
    };
    r.hooks.exit = [this] {
      calls.push_back("exit");
      throw Ended{false, ""};
    };
  }

  update::Release release(const fs::path& staged) const {
    update::Release rel;
    rel.Version = "1.0.2";
    rel.File.OS = "linux";
    rel.File.Arch = "amd64";
    rel.File.SHA256 = update::FileSHA256(staged);
    std::error_code ec;
    rel.File.Size = static_cast<int64_t>(fs::file_size(staged, ec));
    return rel;
  }

  // Runs one install-and-restart; the end the hooks met, when any.
  std::optional<Ended> restart(const update::Release& rel, const fs::path& staged) {
    try {
      r.installAndRestart(rel, staged, {"--ui-port=0"});
    } catch (const Ended& e) {
      return e;
    }
    return std::nullopt;
  }
};

TEST(Restarter, StartReportsHowTheNewProcessEnded) {
  Fixture x;
  const fs::path seen = x.f.dir / "seen.json";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: it came up
  } cases[] = {
      {"writes its instance record", comesUp(x.r.instancePath, seen), ""},
      {"exits without error", "exit 0", "it exited right away"},
      {"exits with 87", "exit 87", "the download is another version than the update feed announced"},
      {"never opens", "exec sleep 30", "it did not open within 1s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script of its own per case: a shell may still read the previous one as it ends.
    x.r.exe = x.f.dir / ("case" + std::to_string(++n));
    writeScript(x.r.exe, c.body);
    std::error_code ec;
    fs::remove(x.r.instancePath, ec);
    Handover h;
    h.From = "1.0.1";
    h.To = "1.0.2";
    h.Port = 4321;
    auto st = x.r.start({}, h);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(readText(seen), h.Json());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // Another exit code is reported with the process's own exit text.
  x.r.exe = x.f.dir / "exit3";
  writeScript(x.r.exe, "exit 3");
  auto st = x.r.start({}, Handover{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "it exited right away");
  EXPECT_NE(st.error().text().find('3'), std::string::npos) << st.error().text();
  // A program that cannot be started is no wait at all.
  x.r.exe = x.f.dir / "missing";
  EXPECT_FALSE(x.r.start({}, Handover{}));
}

// A copy outside an install: the swap, the hand-over, and the rollback when the new version does
// not come up.
TEST(Restarter, CopySwapsAndRollsBack) {
  struct Case {
    const char* name;
    bool newComesUp;
    std::string newBody;  // when it does not come up
    bool oldComesUp;
    bool loseOld;  // the previous executable vanishes before the rollback
    std::string failure;  // the recorded failure text, or the fatal message's start
    bool fatal;
  } cases[] = {
      {"new version comes up", true, "", false, false, "", false},
      {"new version exits at once", false, "exit 0", true, false,
       "Drovelin 1.0.2 did not start (it exited right away), so the launcher went back to 1.0.1", false},
      {"new version is another one", false, "exit 87", true, false,
       "Drovelin 1.0.2 did not start (the download is another version than the update feed announced), so the "
       "launcher went back to 1.0.1",
       false},
      {"new version never opens", false, "exec sleep 30", true, false,
       "Drovelin 1.0.2 did not start (it did not open within 1s), so the launcher went back to 1.0.1", false},
      {"previous version cannot restart", false, "exit 0", false, false,
       "Drovelin could not restart after a failed update: ", true},
      {"previous version cannot be put back", false, "exit 0", true, true,
       "Drovelin could not update itself and could not put the previous version back (rollback: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    const fs::path seenNew = x.f.dir / "seen-new.json", seenOld = x.f.dir / "seen-old.json";
    writeScript(x.r.exe, c.oldComesUp ? comesUp(x.r.instancePath, seenOld) : "exit 0");
    const std::string oldBytes = readText(x.r.exe);
    const fs::path staged = x.f.dir / "staged" / "drovelin-launcher";
    writeScript(staged, c.newComesUp ? comesUp(x.r.instancePath, seenNew) : c.newBody);
    const std::string newBytes = readText(staged);
    // The previous run's record: the new process must write its own.
    writeText(x.r.instancePath, R"({"pid":1,"url":"u","baseUrl":"b","token":"t"})");
    if (c.loseOld) {
      x.duringStop = [&] {
        for (const auto& e : fs::directory_iterator(x.r.exe.parent_path()))
          if (e.path().filename().string().starts_with(".drovelin-launcher.old")) fs::remove(e.path());
      };
    }
    const update::Release rel = x.release(staged);

    auto end = x.restart(rel, staged);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->fatal, c.fatal);
    EXPECT_EQ(x.calls, (std::vector<std::string>{"pause:disabled", "stop:restarting", c.fatal ? "fatal" : "exit"}));
    if (c.fatal) {
      EXPECT_TRUE(end->message.starts_with(c.failure)) << end->message;
      if (c.loseOld) EXPECT_TRUE(end->message.ends_with(". Please download Drovelin again.")) << end->message;
      continue;
    }
    auto got = Handover::Parse(readText(c.newComesUp ? seenNew : seenOld));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Port, x.ui->Port());
    EXPECT_EQ(got->Token, x.ui->Token());
    EXPECT_EQ(got->From, "1.0.1");
    EXPECT_TRUE(got->Reopen);
    if (c.newComesUp) {
      EXPECT_EQ(got->To, "1.0.2");
      EXPECT_EQ(got->SHA256, rel.File.SHA256);
      EXPECT_EQ(readText(x.r.exe), newBytes);
      EXPECT_EQ(x.updater->Info().State, "restarting");
      EXPECT_EQ(x.updater->Info().Latest, "1.0.2");  // "installing" named the release
      continue;
    }
    EXPECT_EQ(got->Failed, c.failure);
    EXPECT_EQ(got->To, "");
    EXPECT_EQ(readText(x.r.exe), oldBytes);
    EXPECT_EQ(x.updater->Info().State, "failed");
    EXPECT_EQ(x.updater->Info().Error, c.failure);
    EXPECT_TRUE(x.f.logged("error: update: " + c.failure));
    EXPECT_TRUE(update::KnownBadUpdate(x.f.app->options().DataDir, rel.File.SHA256));
  }
}

// A failed install leaves the launcher running: "failed" with the text, the background work
// resumed, nothing stopped. The background work is always paused before the state says
// "installing", so that a pass of the loop cannot overwrite it.
TEST(Restarter, InstallFailureLeavesTheLauncherRunning) {
  struct Case {
    const char* name;
    bool withRoot;
    bool missing;  // the staged file is gone (else it does not match the release)
  } cases[] = {
      {"copy, staged file gone", false, true},
      {"copy, staged file altered", false, false},
      {"install root, staged file gone", true, true},
      {"install root, staged file altered", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    writeScript(x.r.exe, "exit 0");
    const std::string before = readText(x.r.exe);
    if (c.withRoot) {
      x.r.root = x.f.dir / "root";
      fs::create_directories(x.r.root);
    }
    const fs::path staged = x.f.dir / "staged" / "drovelin-launcher";
    writeScript(staged, "exit 0");
    const update::Release rel = x.release(staged);
    if (c.missing) fs::remove(staged);
    else writeScript(staged, "exit 1");

    auto end = x.restart(rel, staged);
    EXPECT_FALSE(end) << (end ? end->message : "");
    EXPECT_EQ(x.calls, (std::vector<std::string>{"pause:disabled", "resume:failed"}));
    const UpdateInfo info = x.updater->Info();
    EXPECT_EQ(info.State, "failed");
    EXPECT_EQ(info.Latest, "1.0.2");  // "installing" came, after the pause
    EXPECT_TRUE(info.Error.starts_with("Could not install Drovelin 1.0.2: ")) << info.Error;
    EXPECT_GT(info.Error.size(), std::string("Could not install Drovelin 1.0.2: ").size());
    EXPECT_FALSE(x.f.loggedStartingWith("error: update: could not install Drovelin launcher 1.0.2: ").empty());
    EXPECT_EQ(readText(x.r.exe), before);
    if (c.withRoot) EXPECT_FALSE(fs::exists(install::Install(x.r.root).AppExePath("1.0.2")));
  }
}

// With an install root the release becomes a version folder and the starter takes over with the
// hand-over record and without its own update check.
TEST(Restarter, InstallRootHandsOverToTheStarter) {
  Fixture x;
  x.windowOpen = false;
  x.r.root = x.f.dir / "root";
  install::Install inst(x.r.root);
  const fs::path seen = x.f.dir / "starter-env.txt";
  writeScript(inst.StarterExe(),
              "printf '%s\\n%s\\n%s' \"$DROVELIN_UPDATE_HANDOVER\" \"$DROVELIN_STARTER_NO_CHECK\" \"$*\" > '" +
                  seen.string() + ".tmp'\nmv '" + seen.string() + ".tmp' '" + seen.string() + "'");
  const fs::path staged = x.f.dir / "staged" / "drovelin-launcher";
  writeScript(staged, "exit 0");
  const update::Release rel = x.release(staged);

  auto end = x.restart(rel, staged);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->fatal) << end->message;
  EXPECT_EQ(x.calls, (std::vector<std::string>{"pause:disabled", "stop:restarting", "exit"}));
  EXPECT_EQ(update::FileSHA256(inst.AppExePath("1.0.2")), rel.File.SHA256);
  EXPECT_TRUE(x.f.logged("update: installed Drovelin 1.0.2 into " + inst.AppDir("1.0.2").string() + ", restarting"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen); }, 10s));
  const std::string text = readText(seen);
  const size_t a = text.find('\n'), b = text.find('\n', a + 1);
  ASSERT_NE(b, std::string::npos) << text;
  auto h = Handover::Parse(text.substr(0, a));
  ASSERT_TRUE(h) << text;
  EXPECT_EQ(h->To, "1.0.2");
  EXPECT_EQ(h->From, "1.0.1");
  EXPECT_EQ(h->SHA256, rel.File.SHA256);
  EXPECT_EQ(h->Port, x.ui->Port());
  EXPECT_FALSE(h->Reopen);
  EXPECT_EQ(text.substr(a + 1, b - a - 1), "1");
  EXPECT_EQ(text.substr(b + 1), "--ui-port=0");

  // Without a starter to run, the restart ends with the fatal message.
  Fixture y;
  y.r.root = y.f.dir / "root";
  auto fatal = y.restart(rel, staged);
  ASSERT_TRUE(fatal);
  EXPECT_TRUE(fatal->fatal);
  EXPECT_TRUE(fatal->message.starts_with("Drovelin could not restart after installing 1.0.2: ")) << fatal->message;
}

// The wait for the page ends as soon as an authorised request arrives, and after 1.5 s without.
TEST(Restarter, WaitForWindow) {
  Fixture x;
  std::jthread serving([&] { (void)x.ui->Serve(); });
  auto t0 = std::chrono::steady_clock::now();
  x.r.waitForWindow();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);

  // A page polling every 50 ms, as the open window does while the state changes.
  std::jthread page([&](std::stop_token stop) {
    httplib::Client cli("127.0.0.1", x.ui->Port());
    cli.set_read_timeout(5, 0);
    while (!stop.stop_requested()) {
      (void)cli.Get("/api/status", {{"X-Drovelin-Token", x.ui->Token()}});
      std::this_thread::sleep_for(50ms);
    }
  });
  t0 = std::chrono::steady_clock::now();
  const SysTime since = std::chrono::system_clock::now();
  x.r.waitForWindow();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_GT(x.ui->Activity().lastSeen, since);
  page.request_stop();
  page.join();
  x.ui->Shutdown();
}

}  // namespace
}  // namespace drovelin
#endif
