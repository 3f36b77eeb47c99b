// The launcher's own window on Windows: a window without a system title bar that hosts the
// WebView2 control showing the UI, run on one apartment-threaded UI thread. Elsewhere these
// functions report that there is no such window.
//
// Thread use: every function may be called from any thread except the UI thread itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/sync.h"
#include "shell/app_window_logic.h"
#include "shell/webview2.h"

namespace drovelin::appwin {

// Once per process: per-monitor DPI awareness (version 2) where the system has it.
void InitDPI();
// Where the window's log lines go (none: dropped).
void SetLog(std::function<void(const std::string&)> log);
// Opens the window (or brings the open one forward) and gives its "closed" signal; waits at most
// 20 s for the control.
Result<std::shared_ptr<Signal>> openAppWindow(const std::string& url, const std::filesystem::path& profile);
// Reveals the window and brings it to the front; false when there is none.
bool focusAppWindow();
// A rectangle of width × height logical pixels centred in the work area of the monitor under the
// mouse pointer; `scale` receives that monitor's DPI scale. Windows only.
Box cursorMonitorRect(int width, int height, double* scale);
// A window with a ready control exists.
bool appWindowOpen();
// Closes the window and ends the UI thread (joined). For the orderly end of the process.
void StopUI();

// For tests of the window: the WebView2 runtime to use instead of the installed one (set before
// the first window opens), and running work on the UI thread (waits until it has run).
void UseRuntime(webview2::Runtime* rt);
Outcome RunOnUI(std::function<void()> f);

}  // namespace drovelin::appwin
