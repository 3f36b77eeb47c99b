/*
 * Runs the installed starter, and provides the install's life-cycle helpers. `Starter::run` takes
 * the install lock. Without a handover it first shows an already running launcher, then optionally
 * updates from the feed; a successful update becomes a handover for the new version. `start` then
 * tries the installed versions in the order `Versions()` gives them. A version that is not yet
 * marked good is watched on its first start, and if it fails it is recorded as bad and the next
 * version receives a handover carrying the failure. The splash is closed before `run` returns.
 */
#include "app/starter.h"

#include <condition_variable>
#include <thread>

#include "core/strf.h"
#include "platform/install_os.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "ui/instance.h"
#include "update/failure_record.h"
#include "update/install.h"
#include "update/updater.h"

namespace drovelin::starter {

namespace {

#ifdef _WIN32
// Sent to the feed as the release's OS.
constexpr const char* kThisOS = "windows";
#else
constexpr const char* kThisOS = "linux";
#endif

// Truncates to whole seconds: 1500 ms gives "1s".
std::string limitText(std::chrono::milliseconds limit) {
  return strf("%ds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// Requests `src`'s stop after `limit` unless destroyed first.
class Deadline {
 public:
  // The predicate is always false, so `wait_for` returns false both on timeout and on the
  // jthread's own stop. Checking `stop_requested` tells them apart: only a real timeout stops
  // `src`. Destroying the `Deadline` early stops and joins the thread, and nothing is cancelled.
  Deadline(std::stop_source src, std::chrono::milliseconds limit)
      : t_([src, limit](std::stop_token stop) mutable {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) src.request_stop();
        }) {}

 private:
  std::jthread t_;
};

class Starter {
 public:
  // `inst_` reads `c_.root`, which works because `c_` is declared before `inst_` and so is built
  // first.
  explicit Starter(Config c) : c_(std::move(c)), inst_(c_.root) {}

  int run() {
    // If the lock is not obtained within `kLockWait`, this run exits with code 0 and leaves the
    // work to the starter that holds the lock.
    auto lock = install::LockStarter(c_.root, kLockWait);
    if (!lock) {
      c_.log->logf("starter: another starter is still updating Drovelin; leaving it to that one");
      closeSplash();
      return 0;
    }
    // With a handover, the launcher that wrote it is shutting down, so the running-instance check
    // is skipped.
    if (!c_.handover) {
      if (auto running = runningInstance(c_.instancePath)) {
        if (running->pid > 0) os::allowSetForeground(running->pid);
        if (auto st = ShowRunning(running->baseUrl, running->token, c_.link); !st)
          c_.log->logf("starter: could not reach the running launcher: %v", st.error());
        closeSplash();
        return 0;
      }
    }
    // The feed is checked only on a plain start. The variable is then removed so that the started
    // version does not inherit it.
    if (!c_.handover && !c_.noUpdate && !sys::getEnv("DROVELIN_STARTER_NO_CHECK")) update();
    sys::unsetEnv("DROVELIN_STARTER_NO_CHECK");
    int code = start();
    closeSplash();
    return code;
  }

 private:
  void closeSplash() {
    splash::Close(c_.splash);
    c_.splash = nullptr;
  }

  // Unparsable or empty keys, or an empty feed URL, turn the check off without a log line. The
  // current version is the newest installed one, or this build's version when none is installed.
  void update() {
    auto keys = update::ParsePublicKeys(c_.keys);
    if (!keys || keys->empty() || c_.feedURL.empty()) return;
    std::string installed = inst_.Newest();
    if (installed.empty()) installed = c_.version;
    update::Config cfg;
    cfg.Product = "drovelin-launcher";
    cfg.FeedURL = c_.feedURL;
    cfg.Keys = *keys;
    cfg.Current = installed;
    cfg.OS = kThisOS;
    cfg.Arch = "amd64";
    cfg.Dir = inst_.Packages();
    cfg.UserAgent = "Drovelin-Starter/" + c_.version;
    auto u = update::Updater::New(std::move(cfg));
    if (!u) {
      c_.log->logf("starter: updates are off: %v", u.error());
      return;
    }
    splash::Set(c_.splash, "Checking for updates", -1);
    // The `Deadline` lives only inside this lambda, so the 6 s limit covers `Check` alone, and its
    // thread ends once `Check` returns.
    Result<update::Release> rel = [&] {
      std::stop_source limit;
      Deadline deadline(limit, kFeedCheck);
      return u->Check(limit.get_token());
    }();
    if (!rel) {
      c_.log->logf("starter: update check failed: %v", rel.error());
      return;
    }
    if (!rel->Newer) {
      u->RemoveDownloads();
      return;
    }
    // A release whose file hash has a failure record is not downloaded again for now.
    if (auto why = update::KnownBadUpdate(c_.dataDir, rel->File.SHA256)) {
      c_.log->logf("starter: not installing %s again yet: %s", rel->Version, *why);
      return;
    }
    c_.log->logf("starter: Drovelin %s is available (installed: %s), downloading", rel->Version, installed);
    splash::Set(c_.splash, "Updating", 0);
    auto staged = u->Download({}, *rel, [&](int64_t bytes, int64_t total) {
      // With an unknown size (`total` ≤ 0) nothing is shown. For example, 512 of 2048 bytes shows
      // "Updating · 25%" and a fraction of 0.25.
      if (total > 0) splash::Set(c_.splash, strf("Updating · %d%%", bytes * 100 / total), double(bytes) / double(total));
    });
    // A failed download becomes a failed `Outcome`, so both failures share the log line below.
    Outcome st = staged ? inst_.InstallApp(rel->Version, *staged, &rel->File) : Outcome(fail(staged.error()));
    if (!st) {
      c_.log->logf("starter: could not update to %s: %v", rel->Version, st.error());
      return;
    }
    u->RemoveDownloads();
    c_.log->logf("starter: installed Drovelin %s", rel->Version);
    // This handover has no port or token, and `start` keeps it only for the version named in `To`.
    Handover h;
    h.From = installed;
    h.To = rel->Version;
    c_.handover = h;
  }

  // When nothing is installed, this executable is installed as its own version and marked good, so
  // the loop always has a version to try.
  int start() {
    auto versions = inst_.Versions();
    if (versions.empty()) {
      Outcome st = inst_.InstallApp(c_.version, c_.exe, nullptr);
      if (st) st = inst_.MarkGood(c_.version);
      if (!st) return failWith(strf("Drovelin is not installed properly (%v). Please download it again.", st.error()));
      versions = inst_.Versions();
    }
    const install::InstallState state = inst_.State();
    std::optional<Handover> h = c_.handover;
    std::string lastFailure;
    for (const std::string& v : versions) {
      const std::string sha = update::FileSHA256(inst_.AppExePath(v));
      // Only versions not yet marked good are checked against failure records, timed on their
      // first start, and allowed to fall back to the next version.
      const bool isNew = !state.IsGood(v);
      if (isNew) {
        if (auto why = update::KnownBadUpdate(c_.dataDir, sha)) {
          c_.log->logf("starter: skipping %s: %s", v, *why);
          continue;
        }
      }
      // A handover that carries no failure is meant only for the version in `To`. One that carries
      // a failure goes on to whichever version starts next.
      if (h && h->Failed.empty() && h->To != v) h.reset();
      splash::Set(c_.splash, "Starting", -1);
      Outcome up = runVersion(v, isNew, h);
      if (up) {
        c_.log->logf("starter: Drovelin %s is up", v);
        if (auto st = inst_.MarkGood(v); !st) c_.log->logf("starter: %v", st.error());
        // After a good start, versions outside `KeepVersions(v)` are removed.
        inst_.Prune(inst_.KeepVersions(v));
        return 0;
      }
      // A version already marked good that fails ends the run with code 1, with no fallback to
      // older versions.
      if (!isNew) {
        c_.log->logf("starter: Drovelin %s stopped: %v", v, up.error());
        return 1;
      }
      std::string text = strf("Drovelin %s did not start (%v)", v, up.error());
      c_.log->logf("starter: %s", text);
      if (auto st = update::RecordUpdateFailure(c_.dataDir, v, sha, text); !st) c_.log->logf("starter: %v", st.error());
      // Keeping the port, token and reopen flag lets the fallback version serve on the UI address
      // of the process that started the update.
      Handover next;
      next.From = v;
      next.Failed = text;
      if (h) {
        next.Port = h->Port;
        next.Token = h->Token;
        next.Reopen = h->Reopen;
      }
      h = next;
      lastFailure = text;
    }
    // `lastFailure` stays empty when every version was skipped as known bad.
    return failWith((lastFailure.empty() ? std::string("Drovelin could not start") : lastFailure) +
                ". Please download Drovelin again.");
  }

  // Both variables are removed from the inherited environment before any are set, so none leaks
  // from this process. Only a first start gets the flag, the stderr log and the time limit; a good
  // version is waited on until it writes its record or exits. Unlike `Restarter::start`, a clean
  // exit counts as success here.
  Outcome runVersion(const std::string& v, bool first, const std::optional<Handover>& h) {
    os::ProcessOptions launch;
    launch.exe = inst_.AppExePath(v);
    launch.args = c_.args;
    launch.workDir = inst_.AppDir(v);
    launch.unset = {"DROVELIN_UPDATE_HANDOVER", "DROVELIN_FIRST_START"};
    if (h) launch.env.emplace_back("DROVELIN_UPDATE_HANDOVER", h->Json());
    const fs::path firstLog = c_.dataDir / kFirstStartLog;
    if (first) {
      launch.env.emplace_back("DROVELIN_FIRST_START", "1");
      launch.stderrFile = firstLog;
    }
    auto proc = os::StartProcess(launch);
    if (!proc) return fail(proc.error());
    os::Process& p = **proc;
    os::allowSetForeground(p.Pid());
    const auto deadline = std::chrono::steady_clock::now() + c_.firstStartLimit;
    for (;;) {
      if (auto seen = readInstance(c_.instancePath); seen && seen->pid == p.Pid()) return ok();
      if (auto end = p.Wait(std::chrono::milliseconds(0))) {
        if (end->clean) return ok();
        if (end->code == 87) return fail(Error("its folder says another version than it is"));
        if (first) {
          // On a first start, the last line of the stderr log is preferred over the generic exit
          // text.
          if (std::string line = lastErrorLine(firstLog); !line.empty()) return fail(Error(line));
        }
        return fail(Error(end->text));
      }
      if (first && std::chrono::steady_clock::now() >= deadline) {
        p.Kill();
        (void)p.Wait(std::chrono::seconds(5));
        return fail(Error(strf("it did not open within %s", limitText(c_.firstStartLimit))));
      }
      (void)p.Wait(kPoll);
    }
  }

  int failWith(const std::string& message) {
    c_.log->logf("starter: %s", message);
    closeSplash();
    os::showFatal(message);
    return 1;
  }

  Config c_;
  install::Install inst_;
};

bool isUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Drops invalid UTF-8 sequences.
std::string validUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length. For example, 0xC3 followed by 0xA9 keeps 2 bytes, while 0xC3
    // followed by 'a' drops only the 0xC3 and goes on at 'a'.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool okSeq = n > 0 && i + n <= s.size();
    for (size_t k = 1; okSeq && k < n; ++k) okSeq = isUtf8Continuation(static_cast<unsigned char>(s[i + k]));
    if (okSeq) out.append(s.substr(i, n));
    i += okSeq ? n : 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// If the temp folder cannot be resolved, the path counts as outside it.
bool inTemp(const fs::path& path) {
  std::error_code ec;
  fs::path tmp = fs::weakly_canonical(os::tempDir(), ec);
  if (ec || tmp.empty()) return false;
  return install::PathWithin(path, tmp);
}

}  // namespace

int runStarter(Config c) { return Starter(std::move(c)).run(); }

// Only the last 2048 bytes are read. A multi-byte character cut at that boundary is dropped by
// `validUtf8`. A missing file gives an empty line.
std::string lastErrorLine(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return "";
  std::string_view tail(*text);
  if (tail.size() > 2048) tail = tail.substr(tail.size() - 2048);
  std::string clean = validUtf8(tail);
  std::string_view all = trim(clean);
  size_t nl = all.find_last_of('\n');
  // Without a newline, the whole trimmed text is the line.
  std::string_view line = trim(nl == std::string_view::npos ? all : all.substr(nl + 1));
  constexpr std::string_view kPrefix = "drovelin-launcher: ";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  return std::string(line);
}

// The checks run in order: missing inputs or `noUpdate` refuse, then a non-empty
// `DROVELIN_NO_UPDATE` refuses, then a non-empty `DROVELIN_INSTALL_ROOT` allows even a copy
// running from the temp folder.
bool canInstall(const fs::path& exe, bool noUpdate, const std::string& feedURL, const std::string& keys,
                const fs::path& root) {
  if (feedURL.empty() || keys.empty() || noUpdate || exe.empty() || root.empty()) return false;
  if (auto v = sys::getEnv("DROVELIN_NO_UPDATE"); v && !v->empty()) return false;
  if (auto v = sys::getEnv("DROVELIN_INSTALL_ROOT"); v && !v->empty()) return true;
  return !inTemp(exe);
}

// A version that does not parse on either side makes the result false.
bool newerVersion(const std::string& a, const std::string& b) {
  auto va = update::ParseVersion(a), vb = update::ParseVersion(b);
  return va && vb && va->Compare(*vb) > 0;
}

Outcome installSelf(const fs::path& root, const fs::path& exe, const std::string& version, Logger& log) {
  if (auto st = makeDirs(root, 0755); !st) return fail(st.error());
  install::Install inst(root);
  if (auto st = inst.EnsureState(); !st) return fail(st.error());
  const std::string newest = inst.Newest();
  // The app is installed only into an empty install or when this build is newer. The starter is
  // updated in every case, and failures with shortcuts or the installed-apps entry are logged only
  // as warnings.
  if (newest.empty() || newerVersion(version, newest)) {
    if (auto st = inst.InstallApp(version, exe, nullptr); !st) return fail(st.error());
    if (auto st = inst.MarkGood(version); !st) return fail(st.error());
  }
  if (auto st = inst.UpdateStarter(exe, version); !st) return fail(st.error());
  if (auto st = inst.CreateShortcuts(); !st) log.logf("warning: shortcuts: %v", st.error());
  if (auto st = inst.RegisterUninstall(inst.Newest()); !st) log.logf("warning: installed apps entry: %v", st.error());
  log.logf("installed Drovelin %s into %s", version, root);
  return ok();
}

void refreshInstall(const fs::path& root, const fs::path& exe, const std::string& version, Logger& log) {
  install::Install inst(root);
  // A success carries whether the starter was actually replaced, and only a replacement is logged.
  auto replaced = inst.UpdateStarter(exe, version);
  if (!replaced) log.logf("warning: could not update %s: %v", inst.StarterExe(), replaced.error());
  else if (*replaced) log.logf("updated the starter %s", inst.StarterExe());
  if (inst.Newest() == version)
    if (auto st = inst.RegisterUninstall(version); !st) log.logf("warning: installed apps entry: %v", st.error());
}

Outcome startStarter(const fs::path& root, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  os::ProcessOptions launch;
  launch.exe = install::Install(root).StarterExe();
  launch.args = args;
  launch.workDir = root;
  launch.env = env;
  auto proc = os::StartProcess(launch);
  if (!proc) return fail(proc.error());
  return ok();  // not waited for: the Process stops watching, the starter runs on
}

int uninstall(const fs::path& root, const fs::path& instancePath, const fs::path& dataDir, const fs::path& cacheDir,
              bool quiet, Logger& log) {
  // `quiet` skips the confirmation. A running launcher is asked to quit and polled every 200 ms
  // for up to 15 s, after which the uninstall goes on regardless.
  if (!quiet && !os::confirm("Uninstall Drovelin?")) return 0;
  if (auto running = runningInstance(instancePath)) {
    quitRunning(running->baseUrl, running->token);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (runningInstance(instancePath) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  install::Install inst(root);
  inst.RemoveShortcuts();
  inst.Unregister();

  // The data folder (settings and logs) stays, also when the cache folder or the install folder
  // holds it: then only what is not the data folder goes.
  auto sameFolder = [](const fs::path& a, const fs::path& b) {
    // Each path containing the other means the same folder.
    return install::PathWithin(a, b) && install::PathWithin(b, a);
  };
  // The cache folder is left alone when it is empty or is the install or data folder itself.
  // Inside it, only entries that do not hold the data folder are removed, and removal errors are
  // ignored.
  if (!cacheDir.empty() && !sameFolder(cacheDir, root) && !sameFolder(cacheDir, dataDir)) {
    std::error_code ec;
    if (install::PathWithin(dataDir, cacheDir)) {
      for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (install::PathWithin(dataDir, it->path())) continue;
        std::error_code re;
        fs::remove_all(it->path(), re);
      }
      log.logf("uninstall: kept %s: it holds the data folder %s", cacheDir, dataDir);
    } else {
      fs::remove_all(cacheDir, ec);
    }
  }
  Outcome st = ok();
  // When the data folder lies inside the install, the install's own entries go except the starter,
  // which is handed to `os::removeLater` along with any others' removal left undone. Otherwise the
  // whole root is handed to `os::removeLater`.
  if (install::PathWithin(dataDir, root)) {
    for (const fs::path& e : inst.OwnEntries()) {
      if (e == inst.StarterExe()) continue;
      std::error_code re;
      fs::remove_all(e, re);
    }
    st = os::removeLater(inst.StarterExe());
    log.logf("uninstall: kept %s: it holds the data folder %s", root, dataDir);
  } else {
    st = os::removeLater(root);
  }
  if (!st) {
    log.logf("uninstall: %v", st.error());
    return 1;
  }
  log.logf("uninstalled Drovelin from %s", root);
  return 0;
}

}  // namespace drovelin::starter
