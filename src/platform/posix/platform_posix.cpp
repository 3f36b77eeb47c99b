// The Linux platform: folders after the XDG conventions, processes from /proc, the browser
// through xdg-open, and the saved-secret protection with a per-user key kept outside the
// launcher's data folder.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/strf.h"
#include "game/names.h"
#include "platform/cmdline.h"
#include "platform/install_os.h"
#include "platform/platform.h"
#include "platform/sys.h"

extern char** environ;

namespace drovelin {

namespace {

Result<fs::path> home() {
  auto h = sys::getEnv("HOME");
  if (!h || h->empty()) return fail(Error("$HOME is not defined", ErrorKind::NotFound));
  return fs::path(*h);
}

Result<fs::path> xdgDir(const char* var, const char* fallback) {
  if (auto v = sys::getEnv(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto h = home();
  if (!h) return fail(Error(strf("neither $%s nor $HOME is defined", var), ErrorKind::NotFound));
  return *h / fallback;
}

// The secret-protection key: 32 random bytes in a 0600 file of the user's data folder, which is
// not the launcher's data folder, so a copied launcher.json cannot be read elsewhere.
Result<fs::path> keyPath() {
  auto base = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!base) return fail(base.error());
  return *base / "drovelin-keys" / "login.key";
}

std::string boundData() {
  // Binds the sealed text to this user on this machine.
  std::string machine;
  std::ifstream in("/etc/machine-id");
  std::getline(in, machine);
  return strf("drovelin login token|uid %d|machine %s", static_cast<int64_t>(::getuid()), machine);
}

Result<std::string> loadKey(bool create) {
  auto path = keyPath();
  if (!path) return fail(path.error());
  auto data = readFile(*path);
  if (data && data->size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return *data;
  if (data) return fail(Error(strf("%s is damaged", *path), ErrorKind::InvalidInput));
  if (!create) return fail(Error::wrap("no key to read the saved secret", data.error()));
  std::string key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  if (auto st = makeDirs(path->parent_path(), 0700); !st) return fail(st.error());
  ::chmod(path->parent_path().c_str(), 0700);
  // A new key never replaces an existing one: link() fails when another process won the race.
  fs::path tmp = *path;
  tmp += strf(".%d.tmp", static_cast<int64_t>(::getpid()));
  if (int err = sys::writeWholeFile(tmp, key, 0600); err != 0) return fail(errnoError(strf("write %s", tmp), err));
  int rc = ::link(tmp.c_str(), path->c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return fail(errnoError(strf("create %s", *path), err));
  return loadKey(false);
}

constexpr std::string_view kSealMagic = "DVS1";

class PosixPlatform final : public Platform {
 public:
  Result<fs::path> documents() override {
    auto h = home();
    if (!h) return fail(h.error());
    return *h / "Documents";
  }
  bool focusUI(const std::string&, const fs::path&) override { return false; }
  bool gameRunning() override {
    // Tests run several launchers, each with its own scripted game, on one machine: there the
    // variable names the one folder whose games count.
    static const std::string onlyUnder = sys::getEnv("DROVELIN_TEST_GAME_ROOT").value_or("");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec2;
      fs::path exe = fs::read_symlink(entry.path() / "exe", ec2);
      if (!ec2 && onlyUnder.empty() && isGameImage(exe.filename().string())) return true;
      // Under Proton the process image is Wine's loader; the game's path is the first argument.
      std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      if (!onlyUnder.empty() && !argv0.starts_with(onlyUnder)) continue;
      size_t slash = argv0.find_last_of("/\\");
      if (isGameImage(slash == std::string::npos ? argv0 : argv0.substr(slash + 1))) return true;
    }
    return false;
  }
  Outcome launchGame(const fs::path& installDir) override {
    // 1. The 64-bit executable in the install folder, started there with no arguments.
    if (!installDir.empty()) {
      fs::path exe64 = installDir / game::kBin64Dir / game::kGameExe64;
      std::error_code ec;
      if (fs::is_regular_file(exe64, ec) && spawnDetached({exe64.string()}, installDir)) return ok();
    }
    // 2. Steam, through its own address (never through openURL, which opens web addresses only).
    if (auto steam = steamPath(); steam && !steam->empty()) {
      if (spawnDetached({"xdg-open", std::string(game::kSteamRunURL)}, {})) return ok();
    }
    // 3. Any game executable in the install folder.
    if (!installDir.empty()) {
      for (fs::path exe : {installDir / game::kGameExe, installDir / game::kBin64Dir / game::kGameExe64}) {
        std::error_code ec;
        if (fs::exists(exe, ec)) return spawnDetached({exe.string()}, installDir);
      }
    }
    return fail(Error("Steam was not found and the BeamNG.drive install folder is not set", ErrorKind::NotFound));
  }
  Result<fs::path> localAppData() override { return xdgDir("XDG_DATA_HOME", ".local/share"); }
  // Chromium as an app window with a profile of its own (the arguments of the Windows Edge
  // window); without Chromium, the default browser through xdg-open (no close signal then).
  Result<std::shared_ptr<Signal>> openUI(const std::string& url, const fs::path& profile) override {
    if (auto browser = findOnPath({"chromium", "chromium-browser"}); !browser.empty()) {
      std::vector<std::string> args = {browser, "--app=" + url, "--no-first-run", "--no-default-browser-check",
                                       "--disable-extensions", "--disable-sync", "--window-size=1280,820",
                                       "--disable-features=Translate"};
      if (!profile.empty()) {
        std::error_code ec;
        fs::create_directories(profile, ec);
        args.push_back("--user-data-dir=" + profile.string());
      }
      pid_t pid = 0;
      if (spawnDetached(args, {}, &pid)) {
        auto closed = std::make_shared<Signal>();
        watchBrowser(pid, closed);
        return closed;
      }
    }
    if (auto st = spawnDetached({"xdg-open", url}, {}); !st)
      return fail(Error::wrap("could not open a browser", st.error()));
    return std::shared_ptr<Signal>();
  }
  Outcome openURL(const std::string& url) override {
    if (!isWebAddress(url))
      return fail(Error(strf("refusing to open %q: only http and https addresses are opened", url), ErrorKind::InvalidInput));
    return spawnDetached({"xdg-open", url}, {});
  }
  Result<fs::path> steamPath() override {
    auto h = home();
    if (!h) return fail(h.error());
    for (const char* rel : {".steam/steam", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
      std::error_code ec;
      fs::path p = fs::canonical(*h / rel, ec);
      if (!ec && fs::is_directory(p, ec)) return p;
    }
    return fail(Error("Steam is not installed", ErrorKind::NotFound));
  }

  Result<std::string> protectSecret(std::string_view plain) override {
    auto key = loadKey(true);
    if (!key) return fail(key.error());
    std::string ad = boundData();
    std::string out(kSealMagic);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    size_t at = out.size();
    out.resize(at + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data() + at), &clen, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce,
        reinterpret_cast<const unsigned char*>(key->data()));
    out.resize(at + clen);
    return out;
  }

  Result<std::string> unprotectSecret(std::string_view sealed) override {
    const size_t head = kSealMagic.size() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    if (sealed.size() < head + crypto_aead_xchacha20poly1305_ietf_ABYTES || !sealed.starts_with(kSealMagic))
      return fail(Error("not a protected secret of this launcher", ErrorKind::InvalidInput));
    auto key = loadKey(false);
    if (!key) return fail(key.error());
    std::string ad = boundData();
    std::string out(sealed.size() - head, '\0');
    unsigned long long mlen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr,
            reinterpret_cast<const unsigned char*>(sealed.data() + head), sealed.size() - head,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
            reinterpret_cast<const unsigned char*>(sealed.data() + kSealMagic.size()),
            reinterpret_cast<const unsigned char*>(key->data())) != 0)
      return fail(Error("the secret was protected by another user or on another machine", ErrorKind::Permission));
    out.resize(mlen);
    return out;
  }

 private:
  static bool isGameImage(std::string_view name) {
    auto eq = [&](std::string_view want) {
      if (name.size() != want.size()) return false;
      for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(want[i])))
          return false;
      return true;
    };
    for (std::string_view n : game::kGameProcessNames)
      if (eq(n)) return true;
    return false;
  }


 public:
  ~PosixPlatform() override {
    std::vector<std::jthread> watchers;
    {
      std::lock_guard lock(childMu_);
      watchers.swap(watchers_);
    }
    watchers.clear();  // stops and joins each
  }

 private:

  static std::string findOnPath(std::initializer_list<const char*> names) {
    std::string path = sys::getEnv("PATH").value_or("/usr/bin:/bin");
    for (const char* name : names) {
      size_t at = 0;
      while (at <= path.size()) {
        size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(at, end - at);
        at = end + 1;
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
    }
    return {};
  }

  // A browser that ends within 5 s handed its window to one already running with the profile:
  // that is not the window closing.
  void watchBrowser(pid_t pid, std::shared_ptr<Signal> closed) {
    auto started = std::chrono::steady_clock::now();
    std::lock_guard lock(childMu_);
    watchers_.emplace_back([pid, closed, started](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) != 0) {
          if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) closed->close();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  Outcome spawnDetached(std::vector<std::string> args, const fs::path& workDir, pid_t* own = nullptr) {
    reapChildren();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);  // the launcher blocks SIGINT in its threads
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    // Started programs outlive the launcher: they must not hold its console or its pipes open.
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(errnoError(strf("start %s", args[0]), rc));
    if (own) {  // the caller waits for this one itself
      *own = pid;
      return ok();
    }
    std::lock_guard lock(childMu_);
    children_.push_back(pid);
    return ok();
  }

  // Collects finished helper processes (browser openers) so none lingers as a zombie.
  void reapChildren() {
    std::lock_guard lock(childMu_);
    std::erase_if(children_, [](pid_t pid) {
      int status;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  std::mutex childMu_;  // guards: children_, watchers_
  std::vector<pid_t> children_;
  std::vector<std::jthread> watchers_;  // one per browser window opened
};

class PosixInterruptWatch final : public os::InterruptWatch {
 public:
  explicit PosixInterruptWatch(std::function<void()> cb)
      : thread_([cb = std::move(cb)](std::stop_token stop) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          timespec wait{0, 100 * 1000 * 1000};
          while (!stop.stop_requested()) {
            int sig = sigtimedwait(&set, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) cb();
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<PosixPlatform>(); }

namespace os {

void prepareProcess() {
  if (sodium_init() < 0) std::abort();
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void holdInterrupts() {
  // Interrupts are taken by watchInterrupt's thread with sigtimedwait; every thread inherits
  // this mask, so no thread is ever interrupted by them asynchronously.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void showFatal(const std::string&) {}
bool confirm(const std::string&) { return false; }
void allowSetForeground(int64_t) {}

fs::path executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::optional<std::string> takeEnv(const char* name) {
  auto v = sys::getEnv(name);
  sys::unsetEnv(name);
  return v;
}

Result<fs::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

fs::path tempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

bool stderrIsConsole() { return ::isatty(STDERR_FILENO) == 1; }
int64_t processId() { return ::getpid(); }

std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt) {
  return std::make_unique<PosixInterruptWatch>(std::move(onInterrupt));
}

void setExclusiveBind(intptr_t socket) {
  // SO_REUSEADDR alone lets a restarted launcher take its port back at once while old
  // connections linger; unlike SO_REUSEPORT it never lets a second listener share the port.
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

namespace {

constexpr const char* kLinkDesktopFile = "drovelin-launcher.desktop";
constexpr const char* kLinkMimeType = "x-scheme-handler/drovelin";

// Runs a short helper and waits for it. nullopt when the program is not installed.
std::optional<Outcome> runHelper(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) return Outcome(fail(errnoError(strf("start %s", args[0]), rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Outcome(fail(errnoError(strf("wait for %s", args[0]), errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Outcome(fail(Error(strf("%s failed (status %d)", args[0], status))));
  return Outcome(ok());
}

}  // namespace

Result<bool> RegisterLinkHandler(const fs::path& executable, const std::vector<std::string>& extraArgs) {
  auto dataHome = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!dataHome) return fail(dataHome.error());
  std::string exec = desktopExecArg(sys::pathText(executable));
  for (const std::string& a : extraArgs) {
    std::string q = desktopExecArg(a);
    if (q.empty() || exec.empty())
      return fail(Error("an argument of the link handler has a line break", ErrorKind::InvalidInput));
    exec += ' ';
    exec += q;
  }
  if (exec.empty()) return fail(Error("the executable's path has a line break", ErrorKind::InvalidInput));
  const std::string entry = strf(
      "[Desktop Entry]\nType=Application\nName=Drovelin\nComment=Opens Drovelin join links\nExec=%s %%u\n"
      "Terminal=false\nNoDisplay=true\nMimeType=%s;\n",
      exec, kLinkMimeType);
  const fs::path dir = *dataHome / "applications";
  const fs::path file = dir / kLinkDesktopFile;
  if (auto old = readFile(file); old && *old == entry) return false;
  if (auto st = makeDirs(dir, 0755); !st) return fail(st.error());
  if (auto st = writeFileAtomic(file, entry, 0644); !st) return fail(st.error());
  // Without xdg-mime the desktop entry alone announces the handler.
  auto mime = runHelper({"xdg-mime", "default", kLinkDesktopFile, kLinkMimeType});
  if (mime && !*mime) {
    // The entry goes again, so that the next start does not take it for a finished
    // registration and tries xdg-mime once more.
    std::error_code ec;
    fs::remove(file, ec);
    return fail(mime->error());
  }
  return true;
}

}  // namespace os
namespace os {
// Linux has no window of the launcher's own: the UI opens in Chromium or the default browser.
void setAppWindowHooks(AppWindowHooks) {}
int CloseEdgeWindows(const std::string&, const fs::path&) { return 0; }
}  // namespace os

// The install folder's system side on Linux.
namespace os {
namespace {
constexpr const char* kShortcutDesktopFile = "drovelin.desktop";

Result<fs::path> applicationsDir() {
  auto dataHome = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!dataHome) return fail(dataHome.error());
  return *dataHome / "applications";
}

class FileStarterLock final : public StarterLock {
 public:
  explicit FileStarterLock(sys::FileLock lock) : lock_(std::move(lock)) {}

 private:
  sys::FileLock lock_;
};
}  // namespace

Result<fs::path> defaultInstallRoot() {
  auto dataHome = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!dataHome) return fail(dataHome.error());
  return *dataHome / "drovelin-launcher";
}

Outcome createShortcuts(const fs::path& starter, const fs::path& root) {
  auto dir = applicationsDir();
  if (!dir) return fail(dir.error());
  std::string exec = desktopExecArg(sys::pathText(starter));
  std::string path = sys::pathText(root);
  if (exec.empty() || path.find_first_of("\r\n") != std::string::npos)
    return fail(Error("the install folder's path has a line break", ErrorKind::InvalidInput));
  const std::string entry = strf(
      "[Desktop Entry]\nType=Application\nName=Drovelin\nComment=Multiplayer launcher for BeamNG.drive\n"
      "Exec=%s\nPath=%s\nTerminal=false\nCategories=Game;\n",
      exec, path);
  if (auto st = makeDirs(*dir, 0755); !st) return fail(st.error());
  return writeFileAtomic(*dir / kShortcutDesktopFile, entry, 0644);
}

void removeShortcuts() {
  if (auto dir = applicationsDir()) {
    std::error_code ec;
    fs::remove(*dir / kShortcutDesktopFile, ec);
  }
}

Outcome registerUninstall(const fs::path&, const fs::path&, const std::string&, uint32_t) { return ok(); }

namespace {
// `text` (a mimeapps.list) without our entry for the link scheme: the entry leaves every
// "x-scheme-handler/drovelin=" list, and a list left empty goes with its line. Other programs'
// entries and every other line stay as they are.
std::string withoutOurLinkHandler(const std::string& text) {
  const std::string key = std::string(kLinkMimeType) + "=";
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = end;
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!body.starts_with(key)) {
      out += line;
      continue;
    }
    std::string kept;
    bool ours = false;
    std::string_view list = body.substr(key.size());
    while (!list.empty()) {
      size_t semi = list.find(';');
      std::string_view item = list.substr(0, semi);
      list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
      if (item == kLinkDesktopFile) ours = true;
      if (item.empty() || item == kLinkDesktopFile) continue;
      kept += item;
      kept += ';';
    }
    if (!ours) {
      out += line;
      continue;
    }
    if (kept.empty()) continue;
    out += key + kept;
    out += line.substr(body.size());
  }
  return out;
}
}  // namespace

void unregisterInstall() {
  if (auto dir = applicationsDir()) {
    std::error_code ec;
    fs::remove(*dir / kLinkDesktopFile, ec);
  }
  // xdg-mime wrote the default into the user's mimeapps.list (older versions beside the entries).
  std::vector<fs::path> lists;
  if (auto config = xdgDir("XDG_CONFIG_HOME", ".config")) lists.push_back(*config / "mimeapps.list");
  if (auto dir = applicationsDir()) lists.push_back(*dir / "mimeapps.list");
  for (const fs::path& list : lists) {
    auto text = readFile(list);
    if (!text) continue;
    std::string cleaned = withoutOurLinkHandler(*text);
    if (cleaned != *text) (void)writeFileAtomic(list, cleaned, 0644);
  }
}

Outcome removeLater(const fs::path& path) {
  // A running executable can be deleted here, so nothing needs to wait for the starter's end.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(errnoError(strf("remove %s", sys::pathText(path)), ec.value()));
  return ok();
}

std::unique_ptr<StarterLock> lockStarter(const fs::path& root, std::chrono::milliseconds wait) {
  sys::FileLock lock;
  int err = lock.lock(root / ".starter.lock", wait.count());
  if (err == ETIMEDOUT) return nullptr;
  return std::make_unique<FileStarterLock>(std::move(lock));  // unlocked when the file cannot be made
}

}  // namespace os

}  // namespace drovelin
