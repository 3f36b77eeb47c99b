// The Windows platform: known folders, the registry, process snapshots, shell execution, message
// boxes, the console control handler, and the data-protection API for the saved login token.
#include <winsock2.h>
#include <windows.h>
#include <dpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "core/strf.h"
#include "game/names.h"
#include "platform/cmdline.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "platform/win32/desktop_win32.h"
#include "platform/win32/wide.h"

namespace drovelin {

namespace {

Error winError(std::string_view what, DWORD err = GetLastError()) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = buf ? sys::narrow(buf) : strf("error %d", static_cast<int64_t>(err));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  ErrorKind kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                   : err == ERROR_ACCESS_DENIED                               ? ErrorKind::Permission
                                                                              : ErrorKind::Other;
  return Error(strf("%s: %s", what, text), kind, static_cast<long>(err));
}

Result<fs::path> knownFolder(REFKNOWNFOLDERID id, std::string_view name) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return fail(Error(strf("cannot find the %s folder (0x%08x)", name, static_cast<uint32_t>(hr)), ErrorKind::NotFound));
  }
  fs::path out(path);
  CoTaskMemFree(path);
  return out;
}

std::optional<std::wstring> regString(HKEY root, const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return buf;
}

DATA_BLOB entropyBlob() {
  static std::string entropy = build::kTokenEntropy;
  return DATA_BLOB{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
}

// The launcher's own window, handed over by the entry point.
std::mutex gHooksMu;
os::AppWindowHooks gHooks;

os::AppWindowHooks hooks() {
  std::lock_guard lock(gHooksMu);
  return gHooks;
}

class WindowsPlatform final : public Platform {
 public:
  ~WindowsPlatform() override {
    std::vector<std::jthread> waiters;
    {
      std::lock_guard lock(waitMu_);
      waiters.swap(waiters_);
    }
    waiters.clear();  // stops and joins each
  }
  Result<fs::path> documents() override { return knownFolder(FOLDERID_Documents, "Documents"); }
  bool focusUI(const std::string& title, const fs::path& profile) override {
    if (auto h = hooks(); h.focus && h.focus()) return true;
    HWND w = desktop::findAppWindow(sys::widen(title), profile.native());
    if (!w) return false;
    if (!desktop::bringToFront(w)) desktop::flash(w);
    return true;
  }
  bool gameRunning() override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    bool found = false;
    for (BOOL more = Process32FirstW(snap, &pe); more && !found; more = Process32NextW(snap, &pe))
      for (std::string_view name : game::kGameProcessNames)
        found = found || _wcsicmp(pe.szExeFile, sys::widen(name).c_str()) == 0;
    CloseHandle(snap);
    return found;
  }
  Outcome launchGame(const fs::path& installDir) override {
    if (!installDir.empty()) {
      fs::path exe64 = installDir / game::kBin64Dir / game::kGameExe64;
      std::error_code ec;
      if (fs::is_regular_file(exe64, ec) && startProcess(exe64, installDir)) return ok();
    }
    if (auto steam = steamPath(); steam && !steam->empty()) {
      if (shellOpen(std::string(game::kSteamRunURL))) return ok();
    }
    if (!installDir.empty()) {
      for (fs::path exe : {installDir / game::kGameExe, installDir / game::kBin64Dir / game::kGameExe64}) {
        std::error_code ec;
        if (fs::exists(exe, ec)) return startProcess(exe, installDir);
      }
    }
    return fail(Error("Steam was not found and the BeamNG.drive install folder is not set", ErrorKind::NotFound));
  }
  Result<fs::path> localAppData() override { return knownFolder(FOLDERID_LocalAppData, "local application data"); }
  // The launcher's own window; failing that an Edge app window with the profile; failing that the
  // default browser (which gives no "closed" signal).
  Result<std::shared_ptr<Signal>> openUI(const std::string& url, const fs::path& profile) override {
    auto h = hooks();
    auto edgeOnly = sys::getEnv("DROVELIN_EDGE_WINDOW");
    if ((!edgeOnly || edgeOnly->empty()) && !profile.empty() && h.open) {
      auto opened = h.open(url, profile);
      if (opened) return opened;
      if (h.log) h.log(strf("warning: Drovelin's window could not start (%v); opening an Edge window instead", opened.error()));
    }
    if (std::wstring edge = desktop::findEdge(); !edge.empty()) {
      std::vector<std::string> args = {"--app=" + url, "--no-first-run", "--no-default-browser-check",
                                       "--disable-extensions", "--disable-sync", "--window-size=1280,820",
                                       "--disable-features=Translate"};
      if (!profile.empty()) {
        std::error_code ec;
        fs::create_directories(profile, ec);
        args.push_back("--user-data-dir=" + sys::pathText(profile));
      }
      if (auto proc = startWithArgs(edge, args)) {
        auto closed = std::make_shared<Signal>();
        // An Edge that ends within 5 s handed its window to one already running with the profile.
        wait(*proc, [closed, started = std::chrono::steady_clock::now()] {
          if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) closed->close();
        });
        return closed;
      }
    }
    auto proc = startWithArgs(L"rundll32", {"url.dll,FileProtocolHandler", url});
    if (!proc) return fail(Error::wrap("could not open a browser", proc.error()));
    wait(*proc, [] {});
    return std::shared_ptr<Signal>();
  }

  // Starts a program with arguments quoted by the command-line rules; the process handle.
  static Result<HANDLE> startWithArgs(const std::wstring& exe, const std::vector<std::string>& args) {
    std::wstring cmd = L"\"" + exe + L"\"";
    for (auto& a : args) cmd += L" " + sys::widen(os::quoteWindowsArg(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    bool bare = exe.find_first_of(L"\\/") == std::wstring::npos;  // found on the search path
    if (!CreateProcessW(bare ? nullptr : exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return fail(winError(strf("start %s", sys::narrow(exe))));
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  // Waits on a thread of this platform for the process to end, then runs `ended`.
  void wait(HANDLE proc, std::function<void()> ended) {
    std::lock_guard lock(waitMu_);
    waiters_.emplace_back([proc, ended = std::move(ended)](std::stop_token stop) {
      DWORD rc;
      while ((rc = WaitForSingleObject(proc, 200)) == WAIT_TIMEOUT)
        if (stop.stop_requested()) break;
      if (rc == WAIT_OBJECT_0) ended();
      CloseHandle(proc);
    });
  }
  Outcome openURL(const std::string& url) override {
    if (!isWebAddress(url))
      return fail(Error(strf("refusing to open %q: only http and https addresses are opened", url), ErrorKind::InvalidInput));
    return shellOpen(url);
  }
  // Hands a text to the system's default handler; only this file's own callers reach it.
  static Outcome shellOpen(const std::string& text) {
    if (text.find('\0') != std::string::npos) return fail(Error("cannot open a text holding a NUL character"));
    std::wstring w = sys::widen(text);
    auto rc = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return fail(Error(strf("could not open %s (shell error %d)", text, static_cast<int64_t>(rc))));
    return ok();
  }

  static Outcome startProcess(const fs::path& exe, const fs::path& workDir) {
    std::wstring cmd = L"\"" + exe.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, workDir.c_str(), &si, &pi))
      return fail(winError(strf("start %s", exe)));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok();
  }

  Result<fs::path> steamPath() override {
    // The user's key first (written with forward slashes by Steam), then the machine's keys.
    if (auto v = regString(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath"); v && !v->empty()) {
      std::replace(v->begin(), v->end(), L'/', L'\\');
      return fs::path(*v).lexically_normal();
    }
    for (const wchar_t* key : {L"SOFTWARE\\WOW6432Node\\Valve\\Steam", L"SOFTWARE\\Valve\\Steam"})
      if (auto v = regString(HKEY_LOCAL_MACHINE, key, L"InstallPath"); v && !v->empty()) return fs::path(*v).lexically_normal();
    return fail(Error("Steam is not installed", ErrorKind::NotFound));
  }

  Result<std::string> protectSecret(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB entropy = entropyBlob();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return fail(winError("CryptProtectData"));
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
  }
  Result<std::string> unprotectSecret(std::string_view sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB entropy = entropyBlob();
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return fail(winError("CryptUnprotectData"));
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
  }

 private:
  std::mutex waitMu_;  // guards: waiters_
  std::vector<std::jthread> waiters_;
};

std::mutex gInterruptMu;  // guards: gInterrupt
std::function<void()> gInterrupt;

// Closed when the orderly end after an interrupt is complete. It lives as long as the process: a
// handler may still be waiting on it while the process ends.
Signal& endedSignal() {
  static Signal* ended = new Signal;
  return *ended;
}

// How long a close, log-off or shut-down handler waits for the orderly end. Windows ends the
// process itself when its own time is up (5 seconds after a console close; the log-off and
// shut-down timeouts are set by the system), so this only bounds the wait where it does not.
constexpr auto kEndWait = std::chrono::seconds(20);

// Runs the interrupt callback; with `waitForEnd`, returns only when the orderly end is complete
// (or kEndWait has passed), because the system ends the process as soon as the caller returns.
bool interrupt(bool waitForEnd) {
  std::function<void()> cb;
  {
    std::lock_guard lock(gInterruptMu);
    cb = gInterrupt;
  }
  if (!cb) return false;
  cb();
  if (waitForEnd) endedSignal().waitFor(kEndWait);
  return true;
}

BOOL WINAPI consoleHandler(DWORD type) {
  // The system runs this handler on a thread of its own.
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return interrupt(false) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return interrupt(true) ? TRUE : FALSE;
    default: return FALSE;
  }
}

// A process that uses user32 (message boxes, the UI window) gets no console events for log-off
// and shut-down; it learns of them from WM_QUERYENDSESSION and WM_ENDSESSION, which only reach
// top-level windows. A hidden one on a thread of its own receives them.
LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns.
      if (wParam) interrupt(true);
      return 0;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

class WinInterruptWatch final : public os::InterruptWatch {
 public:
  explicit WinInterruptWatch(std::function<void()> cb) {
    {
      std::lock_guard lock(gInterruptMu);
      gInterrupt = std::move(cb);
    }
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    session_ = std::jthread([made = std::move(made)]() mutable { sessionLoop(made); });
    window_ = window.get();
  }
  ~WinInterruptWatch() override {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (session_.joinable()) session_.join();
    SetConsoleCtrlHandler(consoleHandler, FALSE);
    std::lock_guard lock(gInterruptMu);
    gInterrupt = nullptr;
  }
  void ended() override { endedSignal().close(); }

 private:
  // Creates the hidden window and serves its messages until it is closed. Without a window
  // system (a service, or Wine without a display) there is no window and the thread ends.
  static void sessionLoop(std::promise<HWND>& made) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"DrovelinSessionEnd";
    RegisterClassW(&wc);
    // No title: nothing that looks for the launcher's windows by their title can mistake it.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    made.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::jthread session_;
  HWND window_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<WindowsPlatform>(); }

namespace os {

void prepareProcess() {
  if (sodium_init() < 0) std::abort();
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
}

std::vector<std::string> arguments(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wargv && i < n; ++i) out.push_back(sys::narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return out;
}

void holdInterrupts() {}

void showFatal(const std::string& message) {
  std::wstring w = sys::widen(message);
  MessageBoxW(nullptr, w.c_str(), L"Drovelin", MB_OK | MB_ICONERROR);
}

bool confirm(const std::string& message) {
  std::wstring w = sys::widen(message);
  return MessageBoxW(nullptr, w.c_str(), L"Drovelin", MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void allowSetForeground(int64_t pid) { AllowSetForegroundWindow(static_cast<DWORD>(pid)); }

fs::path executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(buf), ec);
  return ec ? fs::path(buf) : resolved;
}

std::optional<std::string> takeEnv(const char* name) {
  auto v = sys::getEnv(name);
  sys::unsetEnv(name);
  return v;
}

Result<fs::path> userConfigDir() { return knownFolder(FOLDERID_RoamingAppData, "application data"); }
Result<fs::path> userCacheDir() { return knownFolder(FOLDERID_LocalAppData, "local application data"); }

fs::path tempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path() : p;
}

bool stderrIsConsole() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

int64_t processId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt) {
  return std::make_unique<WinInterruptWatch>(std::move(onInterrupt));
}

void setExclusiveBind(intptr_t socket) {
  // Without this, Windows lets another program bind the same port with SO_REUSEADDR and take
  // over connections meant for the launcher.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

namespace {

constexpr const wchar_t* kLinkKey = L"Software\\Classes\\drovelin";
constexpr const wchar_t* kLinkCommandKey = L"Software\\Classes\\drovelin\\shell\\open\\command";

// The default value of an HKEY_CURRENT_USER key as text; nullopt when the key or value is missing.
std::optional<std::wstring> readDefaultValue(const wchar_t* subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS &&
        type == REG_SZ) {
      buf.resize(got / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      out = std::move(buf);
    }
  }
  RegCloseKey(key);
  return out;
}

Outcome writeStringValue(const wchar_t* subKey, const wchar_t* name, const std::wstring& data) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(winError(strf("open HKCU\\%s", sys::narrow(subKey)), static_cast<DWORD>(rc)));
  rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail(winError(strf("write HKCU\\%s", sys::narrow(subKey)), static_cast<DWORD>(rc)));
  return ok();
}

}  // namespace

Result<bool> RegisterLinkHandler(const fs::path& executable, const std::vector<std::string>& extraArgs) {
  const std::string exe = sys::pathText(executable);
  const std::wstring command = sys::widen(linkCommandLine(exe, extraArgs));
  if (auto current = readDefaultValue(kLinkCommandKey); current && *current == command) return false;
  const std::wstring icon = sys::widen("\"" + exe + "\",0");
  const std::wstring iconKey = std::wstring(kLinkKey) + L"\\DefaultIcon";
  struct Entry {
    const wchar_t* key;
    const wchar_t* name;
    std::wstring data;
  } entries[] = {
      {kLinkKey, nullptr, L"URL:Drovelin join link"},
      {kLinkKey, L"URL Protocol", L""},
      {iconKey.c_str(), nullptr, icon},
      {kLinkCommandKey, nullptr, command},
  };
  for (const Entry& e : entries)
    if (auto st = writeStringValue(e.key, e.name, e.data); !st) return fail(st.error());
  return true;
}

}  // namespace os
namespace os {
void setAppWindowHooks(AppWindowHooks h) {
  std::lock_guard lock(gHooksMu);
  gHooks = std::move(h);
}
int CloseEdgeWindows(const std::string& title, const fs::path& profile) {
  return desktop::closeAppWindows(sys::widen(title), profile.native());
}
}  // namespace os

}  // namespace drovelin
