// Entry point: picks the run mode (version print, uninstall, hand-off to a running launcher,
// starter, launcher proper) and, for the launcher proper, wires the application, the log and the
// UI server together and waits in one loop until the launcher must end.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/cli.h"
#include "app/handover.h"
#include "app/restarter.h"
#include "app/starter.h"
#include "build_config.h"
#include "core/build_info.h"
#include "core/embedded.h"
#include "core/jsonutil.h"
#include "core/log.h"
#include "core/strf.h"
#include "core/sync.h"
#include "launcher/app.h"
#include "launcher/links.h"
#include "launcher/selfupdate.h"
#include "mods/coremod.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "shell/app_window.h"
#include "shell/window.h"
#include "ui/instance.h"
#include "ui/ui_server.h"
#include "update/install.h"
#include "update/updater.h"

namespace drovelin {
namespace {

constexpr int64_t kLogMaxSize = 5'242'880;
constexpr int kLogKeep = 3;

// Set while the first start after an install must not show message boxes.
bool gFirstStart = false;

[[noreturn]] void fatalMsg(Logger* log, const std::string& msg) {
  if (log) log->log("ERROR", msg);
  std::fprintf(stderr, "drovelin-launcher: %s\n", msg.c_str());
  std::fflush(stderr);
  if (!gFirstStart) os::showFatal(msg);
  std::exit(1);
}

template <class... A>
[[noreturn]] void fatal(Logger* log, std::string_view format, const A&... args) {
  fatalMsg(log, strf(format, args...));
}

// The carried game mod: the archive built from mod/ at build time.
const std::string& carriedMod() {
  static const std::string archive = [] {
    const auto& files = embedded::coremod();
    return files.empty() ? mods::placeholderArchive() : std::string(files.front().bytes);
  }();
  return archive;
}

std::string embeddedMod() { return mods::digestText(carriedMod()); }

std::string builtInUpdates() {
  std::string_view url = build::updateUrl(), keys = build::updateKeys();
  if (url.empty() || keys.empty()) return "updates off";
  return strf("updates %s (%s %s)", url, keys.find(',') != std::string_view::npos ? "keys" : "key", keys);
}

Result<fs::path> defaultDataDir() {
  if (auto v = sys::getEnv("DROVELIN_LAUNCHER_DIR"); v && !v->empty()) return sys::pathFromText(*v);
  auto base = os::userConfigDir();
  if (!base) return fail(base.error());
  return *base / "Drovelin";
}

Result<fs::path> defaultCacheDir() {
  if (auto v = sys::getEnv("DROVELIN_LAUNCHER_DIR"); v && !v->empty()) return sys::pathFromText(*v);
  auto base = os::userCacheDir();
  if (!base) return fail(base.error());
  return *base / "Drovelin";
}

struct Folders {
  fs::path data;
  fs::path cache;
  fs::path instance;
};

Folders chooseFolders(const CommandLine& cl) {
  Folders f;
  if (!cl.dataDir.empty()) {
    std::error_code ec;
    fs::path given = sys::pathFromText(cl.dataDir);
    f.data = fs::absolute(given, ec);
    if (ec) f.data = given;
    f.cache = f.data;
  } else {
    auto data = defaultDataDir();
    if (!data) fatal(nullptr, "cannot find the user config folder: %v", data.error());
    f.data = *data;
    auto cache = defaultCacheDir();
    f.cache = cache ? *cache : f.data;
  }
  if (auto st = makeDirs(f.data, 0700); !st) fatal(nullptr, "cannot create %s: %v", f.data, st.error());
  f.instance = f.data / "instance.json";
  return f;
}

// Whether `path` lies inside the system's temporary folder.
bool inTempDir(const fs::path& path) {
  std::error_code ec;
  fs::path tmp = fs::weakly_canonical(os::tempDir(), ec);
  if (ec || tmp.empty()) return false;
  fs::path rel = path.lexically_normal().lexically_relative(tmp.lexically_normal());
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

// Makes this program (or the installed starter) the handler of join links. A program run from
// the temporary folder is not registered: the next clean-up would leave links pointing nowhere.
void registerLinks(const fs::path& target, const std::string& dataDir, Logger& log) {
  if (target.empty() || inTempDir(target)) return;
  std::vector<std::string> extra;
  if (!dataDir.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(sys::pathFromText(dataDir), ec);
    if (!ec) extra = {"--data-dir", sys::pathText(abs)};
  }
  auto changed = os::RegisterLinkHandler(target, extra);
  if (!changed) log.logf("warning: could not register %s:// links: %v", kLinkScheme, changed.error());
  else if (*changed) log.logf("%s:// links now open %s", kLinkScheme, target);
}

// Opens a rotating log file with its extra writer on standard error when that is a console (and
// always when the file cannot be opened).
std::shared_ptr<Logger> openLog(const fs::path& path, int64_t maxSize, int keep) {
  auto log = std::make_shared<Logger>(1000);
  auto file = RotatingFile::open(path, maxSize, keep);
  bool extraToStderr = os::stderrIsConsole();
  if (file) {
    log->setFile(std::shared_ptr<RotatingFile>(std::move(*file)));
  } else {
    extraToStderr = true;
  }
  if (extraToStderr) {
    log->setExtra([](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  }
  if (!file) log->logf("warning: could not open the log file: %v", file.error());
  return log;
}

// The starter's own log in the data folder.
std::shared_ptr<Logger> openStarterLog(const Folders& folders) {
  return openLog(folders.data / "starter.log", 1 << 20, 2);
}

// The feed of this run: --update-url, else the built-in one.
std::string feedOf(const CommandLine& cl) { return cl.updateUrl.empty() ? std::string(build::updateUrl()) : cl.updateUrl; }

// What the record says happened to the update that started this run. A failure is shown with
// "latest" left empty: this run has not checked the feed yet, so nothing is known to be on offer.
void reportHandover(const Handover& h, Logger& log, SelfUpdater& updater) {
  if (!h.Failed.empty()) {
    log.logf("update: %s", h.Failed);
    updater.ShowFailure("", h.Failed);
  } else if (std::string from = h.UpdatedFrom(build::version()); !from.empty()) {
    log.logf("update: updated from %s to %s", from, build::version());
  }
}

int runLauncher(const CommandLine& cl, const std::vector<std::string>& args, const Folders& folders,
                const std::string& startLink, const std::optional<Handover>& handover, const fs::path& exe,
                const install::Layout& layout) {
  // Console interrupts go to the main loop; this must happen before the first thread starts.
  os::holdInterrupts();
  Waker waker;  // declared first: every source attached to it is destroyed before it
  Signal interrupted;

  // 1. The log.
  auto log = openLog(folders.data / "launcher.log", kLogMaxSize, kLogKeep);

  // 2. The carried mod.
  if (mods::IsPlaceholder(carriedMod()))
    log->logf("warning: this launcher build contains a placeholder instead of the Drovelin mod (build it with `make launcher`)");

  // 3. A copy outside an install installs itself and hands over to the installed starter.
  fs::path root = layout.root;
  if (layout.kind == install::LayoutKind::Copy &&
      starter::canInstall(exe, cl.noUpdate, feedOf(cl), std::string(build::updateKeys()), install::InstallRoot())) {
    const fs::path target = install::InstallRoot();
    if (auto st = starter::installSelf(target, exe, build::version(), *log); !st) {
      log->logf("warning: could not install Drovelin into %s: %v", target, st.error());
    } else {
      if (!handover) {
        if (auto started = starter::startStarter(target, args, {}); started) {
          log->logf("starting Drovelin from %s", target);
          if (auto f = log->file()) (void)f->close();
          return 0;
        } else {
          log->logf("warning: could not start %s: %v", install::Install(target).StarterExe(), started.error());
        }
      }
      root = target;
    }
  }
  // 4. Caches of older versions.
  moveCaches(folders.data, folders.cache, [&](std::string msg) { log->logf("%s", msg); },
             [](const fs::path& a, const fs::path& b) { return sys::replaceFile(a, b); });

  // 5. The application.
  Options opt;
  opt.DataDir = folders.data;
  opt.CacheDir = folders.cache;
  opt.Platform = std::shared_ptr<Platform>(makeSystemPlatform());
  opt.CoreMod = carriedMod();
  opt.Logger = log;
  opt.MasterURL = cl.master;
  // Tests run several launchers on one machine; each needs a bridge port of its own. The variable
  // stays in the environment: the starter and the versions this one restarts into inherit it and
  // listen on the same port.
  if (auto port = sys::getEnv("DROVELIN_BRIDGE_PORT")) {
    int n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec == std::errc() && end == port->data() + port->size() && n > 0 && n < 65536) opt.BridgePort = n;
    else log->logf("warning: ignoring DROVELIN_BRIDGE_PORT=%q (not a port)", *port);
  }
  auto made = App::NewApp(std::move(opt));
  if (!made) fatal(log.get(), "%v", made.error());
  App& app = **made;

  // 6. Updates are off with --no-update, DROVELIN_NO_UPDATE, or when this executable cannot be
  // found (there would be nothing to replace).
  auto noUpdateEnv = sys::getEnv("DROVELIN_NO_UPDATE");
  const bool noUpdate = cl.noUpdate || (noUpdateEnv && !noUpdateEnv->empty()) || exe.empty();
  // 7., 8. The self-updater (the application keeps it).
  SelfUpdaterOptions upd;
  upd.FeedURL = cl.updateUrl;
  upd.Off = noUpdate;
  upd.UpdatedFrom = handover ? handover->UpdatedFrom(build::version()) : "";
  if (!root.empty()) upd.StagingDir = install::Install(root).Packages();
  upd.Version = build::version();
  upd.BuiltInFeedURL = build::updateUrl();
  upd.BuiltInKeys = build::updateKeys();
  auto selfUpdater = SelfUpdater::NewSelfUpdater(app, std::move(upd));
  if (handover) reportHandover(*handover, *log, *selfUpdater);

  // 9. Start the application, then 10. the UI server.
  (void)app.Start();
  bool resumed = false;
  Result<std::unique_ptr<UIServer>> server = fail(Error("no server"));
  if (handover && handover->Port > 0) {
    server = UIServer::ResumeUIServer(app, static_cast<int>(handover->Port), handover->Token);
    if (server) resumed = true;
    else log->logf("warning: could not take over the window of the previous launcher (%v); opening a new one", server.error());
  }
  if (!resumed) server = UIServer::NewUIServer(app, cl.uiPort);
  if (!server) fatal(log.get(), "cannot start the UI server: %v", server.error());
  UIServer& ui = **server;

  // 11. Serve on a thread of its own.
  std::jthread serving([&] {
    if (auto st = ui.Serve(); !st) log->logf("error: UI server: %v", st.error());
  });

  // 12. The instance file, so that a second start finds this one.
  InstanceInfo inst{os::processId(), ui.URL(), ui.BaseURL(), ui.Token()};
  if (auto st = writeInstance(folders.instance, inst); !st) log->logf("warning: could not write %s: %v", folders.instance, st.error());
  gFirstStart = false;

  // 13. Leftovers of earlier swaps next to this executable go once the old versions have ended.
  std::jthread cleanup;
  if (!exe.empty())
    cleanup = std::jthread([exe](std::stop_token stop) { update::Cleanup(exe, std::chrono::seconds(60), stop); });
  log->logf("UI at %s", ui.BaseURL());

  // 14. Join links open the installed starter, which a background task refreshes from this
  // executable; without an install they open this program.
  std::jthread starterRefresh;
  if (!root.empty()) {
    starterRefresh = std::jthread([root, exe, log] { starter::refreshInstall(root, exe, build::version(), *log); });
  }
  registerLinks(root.empty() ? exe : install::Install(root).StarterExe(), cl.dataDir, *log);

  // 15. The window supervisor, with a browser profile of the launcher's own.
  const fs::path profile = folders.cache / "webview";
  std::unique_ptr<Window> window;
  if (!cl.noWindow) {
    // The launcher's own window where the system has one; the platform falls back to a browser.
    auto logLine = [&log](const std::string& line) { log->logf("%s", line); };
    appwin::SetLog(logLine);
    os::setAppWindowHooks({appwin::openAppWindow, appwin::focusAppWindow, logLine});
    window = std::make_unique<Window>(
        app.platform(), ui.URL(), profile,
        [&ui] {
          auto a = ui.Activity();
          return Window::Activity{a.lastSeen, a.hidden};
        },
        [&log](const std::string& line) { log->logf("%s", line); });
  }

  // 16. The window. A resumed server keeps the previous version's browser window connected,
  // unless that version had its own window open or a browser window of it can be closed.
  bool openWindow = true;
  if (resumed && !handover->Reopen) {
    if (os::CloseEdgeWindows("Drovelin", profile) > 0) log->logf("closed the previous version's Edge window; opening Drovelin's own");
    else openWindow = false;
  }
  if (!openWindow) {
  } else if (cl.noWindow) {
    std::printf("Drovelin launcher UI: %s\n", ui.URL().c_str());
    std::fflush(stdout);
  } else if (auto st = window->Open(); !st) {
    // The address is logged without its token: the log is not a place for secrets.
    log->logf("error: could not open the UI window: %v (open %s manually)", st.error(), ui.BaseURL());
    std::printf("Drovelin launcher UI: %s\n", ui.URL().c_str());
    std::fflush(stdout);
  }

  // The self-updater's loop (started after the start-up check, 19.).
  std::jthread updateLoop;
  auto startLoop = [&] { updateLoop = std::jthread([&selfUpdater](std::stop_token stop) { selfUpdater->Run(stop); }); };

  // 17. The restarter.
  Restarter restarter;
  restarter.exe = exe;
  restarter.root = root;
  restarter.instancePath = folders.instance;
  restarter.version = build::version();
  restarter.ui = &ui;
  restarter.updater = selfUpdater.get();
  restarter.log = log.get();
  restarter.hooks.pauseBackground = [&] {
    cleanup.request_stop();
    if (cleanup.joinable()) cleanup.join();
    updateLoop.request_stop();
    if (updateLoop.joinable()) updateLoop.join();
  };
  restarter.hooks.resumeBackground = startLoop;
  // The UI server stops before the application, as at the orderly end: no request can then
  // start work on a stopped application. Both are stopped before the next version takes the
  // port over.
  restarter.hooks.stopServing = [&] {
    ui.Shutdown();
    if (serving.joinable()) serving.join();
    app.Stop();
  };
  restarter.hooks.windowOpen = [] { return appwin::appWindowOpen(); };
  restarter.hooks.fatal = [&](const std::string& msg) { fatalMsg(log.get(), msg); };
  restarter.hooks.exit = [&] {
    if (auto f = log->file()) (void)f->close();
    std::fflush(nullptr);
    std::_Exit(0);  // the window's and the helpers' threads end with the process
  };

  // 18. A copy outside an install installs a release found at start-up at once.
  if (!handover && root.empty()) {
    if (auto ready = selfUpdater->StartupUpdate({}))
      restarter.installAndRestart(ready->first, ready->second, restartArgs(cl, true));
  }
  startLoop();

  // 20. The link this launcher was started with.
  if (!startLink.empty()) {
    if (auto st = app.OpenLink(startLink); !st) log->logf("error: %v", st.error());
  }

  // 21. --login and --join, on a thread of their own.
  std::jthread startActions;
  if (!cl.login.empty() || !cl.join.empty()) {
    startActions = std::jthread([&app, login = cl.login, join = cl.join](std::stop_token stop) {
      if (size_t colon = login.find(':'); colon != std::string::npos) {
        std::string user = login.substr(0, colon);
        auto signedIn = app.Login(user, login.substr(colon + 1), false,
                                  master::Call{std::chrono::seconds(20), stop});
        if (!signedIn) app.logf("error: --login %s: %v", user, signedIn.error());
      }
      if (!join.empty() && !stop.stop_requested())
        if (auto st = app.Join("", join, ""); !st) app.logf("error: --join %s: %v", join, st.error());
    });
  }


  // 22. Show requests go to the window supervisor on a thread of their own.
  std::jthread showing;
  if (window) showing = std::jthread([&] { window->Serve(app.ShowRequests()); });

  // 23. Interrupts and the main wait loop, with a one-second ticker.
  auto watch = os::watchInterrupt([&] { interrupted.close(); });
  interrupted.attach(&waker);
  app.Quitting().attach(&waker);
  if (!window) app.ShowRequests().attach(&waker);
  selfUpdater->RestartRequested().attach(&waker);

  std::string lastReason;
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool gone = false;
  for (;;) {
    uint64_t seen = waker.count();
    if (interrupted.closed()) {
      log->logf("interrupted");
      break;
    }
    if (app.Quitting().closed()) {
      log->logf("quit requested");
      break;
    }
    if (selfUpdater->RestartRequested().tryTake()) {
      if (auto ready = selfUpdater->Pending(); ready && !app.Busy())
        restarter.installAndRestart(ready->first, ready->second, restartArgs(cl, false));
    }
    if (!window && app.ShowRequests().tryTake())
      log->logf("not opening a window (--no-window); the UI is at %s", ui.BaseURL());
    if (window && std::chrono::steady_clock::now() >= nextTick) {
      nextTick += std::chrono::seconds(1);
      const bool uiGone = window->Gone();
      if (uiGone) (void)app.TestVoice(false);  // nobody is left to hear a microphone test
      if (!uiGone) {
        lastReason.clear();
      } else if (std::string reason = app.KeepAlive(); reason.empty()) {
        log->logf("UI window gone and BeamNG.drive is not running; exiting");
        gone = true;
      } else if (reason != lastReason) {
        log->logf("UI window gone; staying in the background because %s", reason);
        lastReason = reason;
      }
    }
    if (gone) break;
    waker.waitUntil(seen, window ? std::min(nextTick, std::chrono::steady_clock::now() + std::chrono::seconds(1))
                                 : std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }

  // Orderly end. The UI server stops first, so no request can start work on a stopped
  // application; then the application stops and every thread is joined.
  ui.Shutdown();
  if (serving.joinable()) serving.join();
  startActions.request_stop();
  if (startActions.joinable()) startActions.join();
  if (window) window->Stop();
  if (showing.joinable()) showing.join();
  os::setAppWindowHooks({});
  appwin::StopUI();
  app.Stop();
  updateLoop.request_stop();
  if (updateLoop.joinable()) updateLoop.join();
  cleanup.request_stop();
  if (cleanup.joinable()) cleanup.join();
  if (starterRefresh.joinable()) starterRefresh.join();
  std::error_code ec;
  fs::remove(folders.instance, ec);
  if (auto f = log->file()) (void)f->close();
  // Only now may a waiting close, log-off or shut-down handler let the system end the process.
  watch->ended();
  watch.reset();
  return 0;
}

int run(int argc, char** argv) {
  os::prepareProcess();
  appwin::InitDPI();
  CommandLine cl;
  std::vector<std::string> args = os::arguments(argc, argv);
  ParseOutcome parsed = parseCommandLine(args, cl);
  if (parsed.kind == ParseOutcome::Kind::Help) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Bad) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), usageText().c_str());
    return 2;
  }

  // A relative data folder means this working folder's; the starter and the next version run
  // elsewhere, so everything handed on names it absolutely.
  {
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec && absoluteDataDir(cl, cwd)) args = restartArgs(cl, true);
  }

  // Version print: nothing else happens, no folder is made and no file is read.
  if (cl.version) {
    std::fputs(strf("drovelin-launcher %s (%s %s), default master %s, mod %s, %s\n", build::version(), "Drovelin",
                    "0.1.0", build::kMasterUrl, embeddedMod(), builtInUpdates())
                   .c_str(),
               stdout);
    return 0;
  }

  // Start link: the first positional argument when it is a join link. A malformed one ends the
  // start here, before anything is handed to a running launcher.
  std::string startLink;
  if (!cl.positional.empty() && IsLink(cl.positional[0])) {
    if (auto target = ParseLink(cl.positional[0]); !target) fatal(nullptr, "%v", target.error());
    startLink = cl.positional[0];
  }

  // The hand-over record of an update restart and the first-start flag; both leave the
  // environment so that child processes do not see them.
  // An unparsable record counts as no hand-over.
  std::optional<Handover> handover;
  if (auto text = os::takeEnv("DROVELIN_UPDATE_HANDOVER")) handover = Handover::Parse(*text);
  auto firstStart = os::takeEnv("DROVELIN_FIRST_START");
  gFirstStart = firstStart && !firstStart->empty();

  // Where this executable lies decides its role; a version that is not what its folder or the
  // record says it is ends at once with 87, which its starter or restarter reads.
  const fs::path exe = os::executable();
  const install::Layout layout = install::DetectLayout(exe);
  if (layout.kind == install::LayoutKind::Version && layout.folderName != "app-" + std::string(build::version()))
    return 87;
  if (layout.kind != install::LayoutKind::Starter && handover && handover->WrongVersion(build::version())) return 87;

  Folders folders = chooseFolders(cl);

  if (cl.uninstall) {
    if (layout.kind != install::LayoutKind::Starter) fatal(nullptr, "--uninstall works only for the installed Drovelin.exe");
    auto log = openStarterLog(folders);
    return starter::uninstall(layout.root, folders.instance, folders.data, folders.cache, cl.quiet, *log);
  }

  // Hand-off to a running launcher.
  if (auto running = runningInstance(folders.instance); running && !handover) {
    if (!cl.noWindow || !startLink.empty()) {
      if (running->pid > 0) os::allowSetForeground(running->pid);
      if (auto st = ShowRunning(running->baseUrl, running->token, startLink); !st) {
        if (!startLink.empty()) fatal(nullptr, "Could not pass the link to the running Drovelin launcher: %v", st.error());
        // The running launcher did not answer: open its address in a browser window of its
        // profile (errors are ignored; the address is printed as well).
        (void)makeSystemPlatform()->openUI(running->url, folders.cache / "webview");
        std::printf("%s\n", running->url.c_str());
      }
    } else {
      std::printf("%s\n", running->url.c_str());
    }
    return 0;
  }

  if (layout.kind == install::LayoutKind::Starter) {
    auto log = openStarterLog(folders);
    auto noUpdateEnv = sys::getEnv("DROVELIN_NO_UPDATE");
    std::unique_ptr<splash::Splash> shown;
    if (!cl.noWindow) shown = splash::NewSplash("Starting");
    starter::Config sc;
    sc.root = layout.root;
    sc.exe = exe;
    sc.dataDir = folders.data;
    sc.instancePath = folders.instance;
    sc.args = args;
    sc.link = startLink;
    sc.handover = handover;
    sc.log = log.get();
    sc.splash = shown.get();
    sc.feedURL = feedOf(cl);
    sc.keys = build::updateKeys();
    sc.version = build::version();
    sc.noUpdate = cl.noUpdate || (noUpdateEnv && !noUpdateEnv->empty());
    int code = starter::runStarter(std::move(sc));
    if (auto f = log->file()) (void)f->close();
    return code;
  }

  return runLauncher(cl, args, folders, startLink, handover, exe, layout);
}

}  // namespace
}  // namespace drovelin

int main(int argc, char** argv) { return drovelin::run(argc, argv); }
