// A stand-in for the browser's app window, for tests under Wine: records its command line (one
// line per start in "args.txt" beside the executable), shows a visible top-level window of the
// browser's window class titled "Drovelin", polls the launcher's /api/status with the token from
// its --app address like the page does, and ends when its window is closed.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::wstring argValue(const std::wstring& cmd, const std::wstring& name) {
  size_t at = cmd.find(name);
  if (at == std::wstring::npos) return {};
  at += name.size();
  size_t end = cmd.find_first_of(L" \"", at);
  return cmd.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

void poll(std::wstring app, std::atomic<bool>& stop) {
  // http://127.0.0.1:PORT/#t=TOKEN
  size_t colon = app.find(L':', 7), slash = app.find(L'/', 7), t = app.find(L"#t=");
  // An empty or malformed --app value ends the poller before any request is made.
  if (colon == std::wstring::npos || slash == std::wstring::npos || t == std::wstring::npos) return;
  INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(app.substr(colon + 1, slash - colon - 1)));
  std::wstring header = L"X-Drovelin-Token: " + app.substr(t + 3);
  HINTERNET s = WinHttpOpen(L"edge-standin", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  // Each round opens a fresh connection and request, then waits 300 ms, until `stop` is set.
  while (s && !stop) {
    if (HINTERNET c = WinHttpConnect(s, L"127.0.0.1", port, 0)) {
      if (HINTERNET r = WinHttpOpenRequest(c, L"GET", L"/api/status", nullptr, nullptr, nullptr, 0)) {
        // A header length of -1 lets WinHTTP take the header's length from its terminating null.
        if (WinHttpSendRequest(r, header.c_str(), static_cast<DWORD>(-1), nullptr, 0, 0, 0) &&
            WinHttpReceiveResponse(r, nullptr)) {
          char buf[4096];
          DWORD got = 0;
          // Drains the body and ignores its content.
          while (WinHttpReadData(r, buf, sizeof buf, &got) && got) {
          }
        }
        WinHttpCloseHandle(r);
      }
      WinHttpCloseHandle(c);
    }
    Sleep(300);
  }
  if (s) WinHttpCloseHandle(s);
}

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  // Quitting makes GetMessageW return 0, which ends the message loop in wWinMain.
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
  std::wstring cmd = GetCommandLineW();
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring record(exe);
  // Keeps the trailing backslash. With no backslash, npos + 1 wraps to 0 and the record is a bare
  // "args.txt".
  record = record.substr(0, record.find_last_of(L'\\') + 1) + L"args.txt";
  // With OPEN_ALWAYS and append-only access, the first start creates the file and each later start
  // adds one line.
  HANDLE f = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    std::wstring line = cmd + L"\n";
    // The first call only measures the UTF-8 size; the second fills a buffer of that size.
    int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), n, nullptr, nullptr);
    DWORD wrote;
    WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &wrote, nullptr);
    CloseHandle(f);
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.hbrBackground = CreateSolidBrush(RGB(0x0C, 0x0D, 0x0E));
  // Registers the browser's class name, so a search by that class finds this window.
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  RegisterClassExW(&wc);
  HWND w = CreateWindowExW(0, L"Chrome_WidgetWin_1", L"Drovelin", WS_OVERLAPPEDWINDOW, 100, 100, 640, 400, nullptr,
                           nullptr, inst, nullptr);
  if (!w) return 1;
  ShowWindow(w, SW_SHOW);
  std::atomic<bool> stop{false};
  std::thread poller(poll, argValue(cmd, L"--app="), std::ref(stop));
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Join waits for the poller's current round to finish, up to its 300 ms sleep plus any request
  // in flight.
  stop = true;
  poller.join();
  return 0;
}
