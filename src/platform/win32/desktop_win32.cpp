/*
 * Finds, raises and closes the Edge app windows that show the UI. enumerate runs EnumWindows under
 * gEnumMu and passes the question through gQuery, because the callback's LPARAM is unused. A
 * window counts when it is visible, has the Chromium widget class, shows the title and belongs to
 * msedge.exe, and, when a profile is given, that process's command line names the profile.
 * processCommandLine asks ntdll for the command line and falls back to reading the process's
 * parameter block. bringToFront first asks directly; if that fails, it attaches to the foreground
 * thread's input.
 */
#include "platform/win32/desktop_win32.h"

#include <mutex>
#include <vector>

#include "platform/sys.h"
#include "platform/ui_match.h"
#include "platform/win32/wide.h"

namespace drovelin::desktop {

namespace {

// The counted UTF-16 string at the start of the command-line answer (length in bytes, capacity,
// address), laid out as on x64.
struct CountedText {
  USHORT length;
  USHORT capacity;
  PWSTR buffer;
};
using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kProcessCommandLineInformation = 60;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

std::wstring processName(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  // On success n comes back as the number of characters written, and only the part after the last
  // slash is kept: "...\\msedge.exe" gives "msedge.exe". Any failure gives an empty name.
  wchar_t buf[260];
  DWORD n = 260;
  std::wstring out;
  if (QueryFullProcessImageNameW(h, 0, buf, &n)) {
    out.assign(buf, n);
    if (auto slash = out.find_last_of(L"\\/"); slash != std::wstring::npos) out = out.substr(slash + 1);
  }
  CloseHandle(h);
  return out;
}

bool isAppWindow(HWND w, const std::wstring& title, const std::wstring& profile) {
  if (!IsWindowVisible(w)) return false;
  wchar_t cls[65] = {};
  // 65 slots hold 64 characters plus the NUL; a longer class name is cut short and cannot match.
  if (GetClassNameW(w, cls, 65) <= 0 || std::wstring(cls) != L"Chrome_WidgetWin_1") return false;
  wchar_t text[257] = {};
  // A negative or zero count gives empty text. Titles over 256 characters reach titleMatches cut
  // short.
  int n = GetWindowTextW(w, text, 257);
  if (!appwin::titleMatches(sys::narrow(std::wstring(text, n > 0 ? n : 0)), sys::narrow(title))) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == 0 || _wcsicmp(processName(pid).c_str(), L"msedge.exe") != 0) return false;
  // Without a profile, any matching Edge window is accepted, whatever profile it uses.
  if (profile.empty()) return true;
  return appwin::usesProfile(sys::narrow(processCommandLine(pid)), sys::narrow(profile));
}

// One enumeration at a time: the callback reads its question from here.
std::mutex gEnumMu;
struct EnumQuery {
  std::wstring title, profile;
  bool all = false;
  std::vector<HWND> found;
} gQuery;

BOOL CALLBACK enumProc(HWND w, LPARAM) {
  if (!isAppWindow(w, gQuery.title, gQuery.profile)) return TRUE;
  gQuery.found.push_back(w);
  // Returning FALSE stops EnumWindows at the first match unless all windows are wanted.
  return gQuery.all ? TRUE : FALSE;
}

std::vector<HWND> enumerate(const std::wstring& title, const std::wstring& profile, bool all) {
  std::lock_guard lock(gEnumMu);
  // The whole query is replaced, which also clears the previous run's found list.
  gQuery = EnumQuery{title, profile, all, {}};
  EnumWindows(enumProc, 0);
  return std::move(gQuery.found);
}

// Where the system lacks the command-line query (Wine answers STATUS_INVALID_INFO_CLASS): read
// the command line from the process's own parameter block (x64 layout: PEB + 0x20 points to the
// parameters, whose counted command line is at + 0x70).
std::wstring commandLineFromPeb(QueryInformationProcess query, DWORD pid) {
  struct BasicInformation {
    LONG exitStatus;
    PVOID peb;
    ULONG_PTR affinity;
    LONG basePriority;
    ULONG_PTR pid, parentPid;
  } info{};
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) return {};
  std::wstring out;
  PVOID params = nullptr;
  CountedText text{};
  SIZE_T got = 0;
  // Each step must succeed and yield a non-null address before the next read is tried. Info class
  // 0 is the basic information that holds the PEB address.
  if (query(h, 0, &info, sizeof info, nullptr) >= 0 && info.peb &&
      ReadProcessMemory(h, static_cast<char*>(info.peb) + 0x20, &params, sizeof params, &got) && params &&
      ReadProcessMemory(h, static_cast<char*>(params) + 0x70, &text, sizeof text, &got) && text.buffer &&
      text.length > 0) {
    // length counts bytes, so 40 bytes give 20 wide characters.
    out.resize(text.length / sizeof(wchar_t));
    if (!ReadProcessMemory(h, text.buffer, out.data(), text.length, &got)) out.clear();
  }
  CloseHandle(h);
  return out;
}

}  // namespace

std::wstring processCommandLine(DWORD pid) {
  // Static, so ntdll is searched once; a missing export makes every call return empty.
  static auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return {};
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  std::wstring out;
  ULONG size = 4096;
  // Up to three tries. A length mismatch that names a larger need retries with that size; any
  // other answer ends the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(size);
    ULONG need = 0;
    LONG st = query(h, kProcessCommandLineInformation, buf.data(), size, &need);
    if (st == kInfoLengthMismatch && need > size) {
      size = need;
      continue;
    }
    if (st >= 0 && buf.size() >= sizeof(CountedText)) {
      auto* t = reinterpret_cast<CountedText*>(buf.data());
      if (t->buffer) out.assign(t->buffer, t->length / sizeof(wchar_t));
    }
    break;
  }
  CloseHandle(h);
  // An empty result from any failure above falls back to the PEB route.
  if (out.empty()) out = commandLineFromPeb(query, pid);
  return out;
}

bool bringToFront(HWND w) {
  if (!w) return false;
  if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
  if (SetForegroundWindow(w) && GetForegroundWindow() == w) return true;
  HWND fg = GetForegroundWindow();
  DWORD fgThread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  DWORD self = GetCurrentThreadId();
  // With no foreground window, or when it belongs to this thread, attaching cannot help, so the
  // call reports failure.
  if (!fg || fgThread == 0 || fgThread == self) return false;
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread needs a message queue to attach
  // While this thread shares input with the foreground thread, SetForegroundWindow is allowed. The
  // threads are detached again before checking the result.
  if (!AttachThreadInput(self, fgThread, TRUE)) return false;
  BringWindowToTop(w);
  SetForegroundWindow(w);
  AttachThreadInput(self, fgThread, FALSE);
  return GetForegroundWindow() == w;
}

void flash(HWND w) {
  // FLASHW_TIMERNOFG keeps flashing until the window comes to the foreground; zero count and
  // timeout use the defaults.
  FLASHWINFO fi{sizeof fi, w, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  FlashWindowEx(&fi);
}

HWND findAppWindow(const std::wstring& title, const std::wstring& profile) {
  auto found = enumerate(title, profile, false);
  return found.empty() ? nullptr : found.front();
}

int closeAppWindows(const std::wstring& title, const std::wstring& profile) {
  // Without a profile, Edge windows of other profiles with the same title would match, so nothing
  // is closed.
  if (profile.empty()) return 0;
  auto found = enumerate(title, profile, true);
  for (HWND w : found) PostMessageW(w, WM_CLOSE, 0, 0);
  return static_cast<int>(found.size());
}

std::wstring findEdge() {
  std::vector<std::wstring> candidates;
  // Paths from the environment come first, then the fixed default paths. The first entry that
  // exists and is not a folder wins; empty variables are skipped.
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
    if (auto v = sys::getEnv(var); v && !v->empty())
      candidates.push_back(sys::widen(*v) + L"\\Microsoft\\Edge\\Application\\msedge.exe");
  candidates.push_back(L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
  candidates.push_back(L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe");
  for (auto& c : candidates) {
    DWORD attr = GetFileAttributesW(c.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return c;
  }
  return {};
}

}  // namespace drovelin::desktop
