// A desktop probe for the window tests under Wine:
//   desktop_probe take DIR      shows a window of its own, puts it in the foreground and keeps it
//                                until DIR\done exists
//   desktop_probe foreground    prints the foreground window's class and title
//   desktop_probe close PROFILE closes the browser app windows showing the UI with that profile
//                                and prints how many
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/win32/desktop_win32.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "foreground") {
    HWND w = GetForegroundWindow();
    wchar_t cls[65] = {}, title[257] = {};
    if (w) {
      GetClassNameW(w, cls, 65);
      GetWindowTextW(w, title, 257);
    }
    std::printf("%ls|%ls\n", cls, title);
    return 0;
  }
  if (mode == "find") {  // what the search sees: found without a profile, and the command line
    HWND w = FindWindowW(L"Chrome_WidgetWin_1", nullptr);
    DWORD pid = 0;
    if (w) GetWindowThreadProcessId(w, &pid);
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    auto q = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    unsigned char buf[4096];
    ULONG need = 0;
    LONG st = q && h ? q(h, 60, buf, sizeof buf, &need) : -1;
    if (h) CloseHandle(h);
    std::wstring profile = argc > 2 ? std::filesystem::path(argv[2]).wstring() : L"";
    std::printf("%d|%d|%ls|%08lx\n", drovelin::desktop::findAppWindow(L"Drovelin", L"") != nullptr,
                drovelin::desktop::findAppWindow(L"Drovelin", profile) != nullptr,
                drovelin::desktop::processCommandLine(pid).c_str(), static_cast<unsigned long>(st));
    return 0;
  }
  if (mode == "close" && argc > 2) {
    std::printf("%d\n", drovelin::os::CloseEdgeWindows("Drovelin", std::filesystem::path(argv[2])));
    return 0;
  }
  if (mode == "take" && argc > 2) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DesktopProbe";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, L"DesktopProbe", L"Probe", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                             wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOW);
    drovelin::desktop::bringToFront(w);
    std::filesystem::path done = std::filesystem::path(argv[2]) / "done";
    while (!std::filesystem::exists(done)) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(50);
    }
    return 0;
  }
  return 2;
}
