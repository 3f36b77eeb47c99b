// The app window: one UI thread (apartment-threaded COM) owns a message-only control window that
// runs queued work, and at most one top-level window hosting the WebView2 control. The page draws
// its own title bar and talks to the window through web messages.
#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/strf.h"
#include "platform/sys.h"
#include "platform/win32/desktop_win32.h"
#include "platform/win32/wide.h"
#include "shell/app_window.h"
#include "shell/app_window_logic.h"
#include "shell/webview2.h"
#include "shell/win32/runtime_win32.h"

namespace drovelin::appwin {

namespace {

// Posted to the message-only control window: kRunQueue drains gUI.queue, and kQuit tears down both
// windows and ends the UI thread's message loop.
constexpr UINT kRunQueue = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;
constexpr UINT_PTR kRevealTimer = 1;
constexpr DWORD kDarkMode = 20, kCloak = 13;
constexpr uint32_t kBackground = 0x0C0D0E;

// Guards gLog, so SetLog on any thread never races a logLine on the UI thread; with no log set,
// lines are dropped.
std::mutex gLogMu;
std::function<void(const std::string&)> gLog;
void logLine(const std::string& s) {
  std::lock_guard lock(gLogMu);
  if (gLog) gLog(s);
}

// Looks up an export that may be absent on older systems, giving nullptr when either the module or
// the symbol is missing. A module loaded here is never freed, so the pointer stays valid.
template <class F>
F proc(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Window DPI over the 96 baseline, e.g. 144 gives 1.5; falls back to 1.0 when GetDpiForWindow is
// missing or returns 0.
double windowScale(HWND w) {
  static auto getDpi = proc<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow");
  UINT dpi = getDpi ? getDpi(w) : 0;
  return dpi ? dpi / 96.0 : 1.0;
}

// Height of the sizing frame plus padded border, at the window's DPI when the per-DPI calls exist.
// WM_NCCALCSIZE adds it to the client top while maximized.
int frameY(HWND w) {
  static auto metricsForDpi = proc<int(WINAPI*)(int, UINT)>(L"user32.dll", "GetSystemMetricsForDpi");
  static auto getDpi = proc<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow");
  if (metricsForDpi && getDpi) {
    UINT dpi = getDpi(w);
    return metricsForDpi(SM_CYSIZEFRAME, dpi) + metricsForDpi(SM_CXPADDEDBORDER, dpi);
  }
  return GetSystemMetrics(SM_CYSIZEFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
}

// The one app window; lives on the UI thread.
struct AppWin {
  HWND hwnd = nullptr;
  std::shared_ptr<webview2::WebView> wv;
  std::string url, origin;
  std::filesystem::path profile;
  // Closed on WM_DESTROY; openAppWindow hands the same shared signal to every caller while the
  // window lives.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  // Whether the window is active, as last reported by WM_ACTIVATE and sent to the page in the
  // state message.
  bool active = false;
  bool native = false;
  // Set by the first reveal, so Ready and the reveal timer uncloak only once; focusAppWindow
  // clears it to reveal again.
  bool shown = false;
  FailurePolicy failures;
  // Moved out before it is called, so whichever of attach, a failed creation or WM_DESTROY comes
  // first reports, and the others find it empty.
  std::function<void(std::optional<Error>)> onReady;
};
AppWin* gWin = nullptr;  // the current window (UI thread only)
// Set by UseRuntime from any thread and read by createWindow on the UI thread.
std::atomic<webview2::Runtime*> gRuntime{nullptr};  // none: the installed runtime

// Reports from the UI thread to a waiting opener: a queue of one place filled without waiting.
struct Report {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::shared_ptr<Signal>>> value;
  // The first value wins and later offers are dropped, so a timeout offered after a real result,
  // or the reverse, changes nothing.
  void offer(Result<std::shared_ptr<Signal>> r) {
    std::lock_guard lock(mu);
    if (value) return;
    value = std::move(r);
    cv.notify_all();
  }
};

struct UI {
  std::once_flag once;
  std::optional<Error> initErr;
  HWND ctl = nullptr;
  // True only between a successful UI-thread start and StopUI; runOnUI refuses work when it is
  // false.
  std::atomic<bool> started{false};
  std::mutex mu;  // guards: queue, links
  std::deque<std::function<void()>> queue;
  // One thread per opened link, joined only when StopUI swaps the vector out and destroys it.
  std::vector<std::jthread> links;  // opening external links
  std::thread thread;
} gUI;

void sendState(AppWin& w) {
  if (w.wv) w.wv->Post(stateMessage(IsZoomed(w.hwnd) != 0, w.active));
}

void layout(AppWin& w) {
  if (!w.wv) return;
  RECT rc;
  GetClientRect(w.hwnd, &rc);
  // The client rectangle becomes the control's box through controlBounds, which also takes the
  // maximized flag and the DPI scale.
  Box b = controlBounds({rc.left, rc.top, rc.right, rc.bottom}, IsZoomed(w.hwnd) != 0, windowScale(w.hwnd));
  w.wv->SetBounds({b.left, b.top, b.right, b.bottom});
  sendState(w);
}

void cloak(AppWin& w, bool on) {
  BOOL v = on ? TRUE : FALSE;
  // While cloaked, the window is shown but not drawn, so the page can load before anyone sees it.
  DwmSetWindowAttribute(w.hwnd, kCloak, &v, sizeof v);
}

void reveal(AppWin& w) {
  if (w.shown) return;
  w.shown = true;
  cloak(w, false);
  desktop::bringToFront(w.hwnd);
  // Moves keyboard focus into the page once the window comes forward.
  if (w.wv) w.wv->Focus();
}

// Opens an http or https link in the default browser, on a thread of its own.
void external(const std::string& url) {
  // Only addresses externalLink accepts are opened; others are dropped. The shell call runs on its
  // own thread, off the UI thread.
  if (!externalLink(url)) return;
  std::lock_guard lock(gUI.mu);
  gUI.links.emplace_back([url] {
    ShellExecuteW(nullptr, L"open", sys::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  });
}

void pageMessage(AppWin& w, const std::string& msg) {
  // Tells the failure policy that the page is responding before the message is acted on.
  w.failures.pageAnswered();
  // The left button's live state is passed along with the message, so pageAction can judge a drag
  // request against it.
  switch (pageAction(msg, (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0)) {
    case PageAction::Close: PostMessageW(w.hwnd, WM_CLOSE, 0, 0); break;
    case PageAction::Ready: reveal(w); break;
    case PageAction::State: sendState(w); break;
    case PageAction::Maximize:
      if (IsZoomed(w.hwnd)) SendMessageW(w.hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
      else ShowWindow(w.hwnd, SW_MAXIMIZE);
      break;
    case PageAction::Minimize: ShowWindow(w.hwnd, SW_MINIMIZE); break;
    case PageAction::Drag:
      // Releasing the page's mouse capture and posting a caption press hands the drag to the
      // system's own window-move loop.
      ReleaseCapture();
      PostMessageW(w.hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      break;
    case PageAction::None: break;
  }
}

void processFailed(AppWin& w, int kind) {
  switch (w.failures.failed(kind)) {
    case FailurePolicy::Action::CloseWindow:
      logLine("warning: UI window: WebView2's browser process exited; closing the window");
      // WM_DESTROY does the cleanup: it closes the view, clears gWin and releases the done signal.
      DestroyWindow(w.hwnd);
      break;
    case FailurePolicy::Action::Reload:
      logLine("warning: UI window: the page's process failed; reloading");
      if (w.wv) w.wv->Reload();
      break;
    case FailurePolicy::Action::LogOnly:
      logLine(strf("warning: UI window: a WebView2 helper process ended (kind %d); the runtime restarts it", kind));
      break;
    case FailurePolicy::Action::Nothing: break;
  }
}

void attach(AppWin& w, std::shared_ptr<webview2::WebView> view) {
  // The view is stored and laid out before the script is added, so its bounds are right when the
  // first page appears.
  w.wv = std::move(view);
  w.native = w.wv->NativeDrag();
  layout(w);
  AppWin* self = &w;
  // Runs after a late callback only if this window is still current; once WM_DESTROY clears gWin,
  // self is never dereferenced.
  auto navigate = [self] {
    if (gWin != self || !self->wv) return;
    if (auto st = self->wv->Navigate(self->url); !st) logLine(strf("error: UI window: %v", st.error()));
  };
  // Navigation waits for the runtime to confirm the script, so the script is in place for the
  // first document. A failed confirmation is logged and navigation still happens.
  auto added = w.wv->AddScript(shellScript(w.native), [self, navigate](const Outcome& o) {
    if (!o) logLine(strf("error: UI window: %v", o.error()));
    navigate();
  });
  // On an immediate failure the completion is never called, so navigation starts here instead.
  if (!added) {
    logLine(strf("error: UI window: %v", added.error()));
    navigate();
  }
  cloak(w, true);
  ShowWindow(w.hwnd, SW_SHOW);
  // Reveals the window after 3000 ms even if the page never sends Ready.
  SetTimer(w.hwnd, kRevealTimer, 3000, nullptr);
  if (auto ready = std::move(w.onReady)) ready(std::nullopt);
}

LRESULT CALLBACK windowProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  AppWin* w = gWin;
  // Messages sent during CreateWindowExW, before gWin is set, and those of any other window take
  // the default path.
  if (!w || w->hwnd != h) return DefWindowProcW(h, m, wp, lp);
  switch (m) {
    case WM_DESTROY: {
      if (w->wv) w->wv->Close();
      w->wv.reset();
      gWin = nullptr;
      w->done->close();
      // Still set only when the window goes away before attach, so a waiting opener gets an error,
      // not a timeout.
      if (auto ready = std::move(w->onReady)) ready(Error("the window was closed before WebView2 started"));
      // Every field is released by now; callbacks that capture w compare it with gWin first, and
      // gWin is already cleared.
      delete w;
      return 0;
    }
    case WM_MOVE:
      if (w->wv) w->wv->NotifyMoved();
      break;
    case WM_SIZE: layout(*w); return 0;
    case WM_ACTIVATE:
      w->active = LOWORD(wp) != 0;
      sendState(*w);
      break;
    case WM_SETFOCUS:
      if (w->wv) w->wv->Focus();
      return 0;
    case WM_GETMINMAXINFO: {
      Box min = minimumSize(windowScale(h));
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      mmi->ptMinTrackSize = {min.width(), min.height()};
      return 0;
    }
    case WM_NCCALCSIZE:
      if (wp) {
        auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
        LONG top = p->rgrc[0].top;
        // The default handler trims the frame from every side; restoring the top removes the
        // caption and top border. When maximized, frameY is added back so the top edge is not cut
        // off.
        DefWindowProcW(h, m, wp, lp);
        p->rgrc[0].top = top;  // no caption and no top border
        if (IsZoomed(h)) p->rgrc[0].top += frameY(h);
        return 0;
      }
      break;
    // hitTest reshapes the default result, which may turn frame or caption hits into other hits
    // since the page draws the title bar.
    case WM_NCHITTEST: return hitTest(static_cast<int>(DefWindowProcW(h, m, wp, lp)), IsZoomed(h) != 0);
    case 0x02E0: {  // WM_DPICHANGED
      auto* r = reinterpret_cast<RECT*>(lp);
      // Applies the size and position the system suggests for the new DPI.
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_TIMER:
      if (wp == kRevealTimer) {
        KillTimer(h, kRevealTimer);
        if (w->wv) reveal(*w);
        return 0;
      }
      break;
  }
  return DefWindowProcW(h, m, wp, lp);
}

LRESULT CALLBACK controlProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kRunQueue) {
    // The queue is swapped out under the lock and run outside it, so a task that queues more work
    // doesn't block; new items wait for the next kRunQueue.
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(gUI.mu);
      work.swap(gUI.queue);
    }
    for (auto& f : work) f();
    return 0;
  }
  if (m == kQuit) {
    // The app window goes first so its WM_DESTROY cleanup runs before the loop ends.
    if (gWin) DestroyWindow(gWin->hwnd);
    DestroyWindow(h);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

// Creates the window and starts the control; the outcome arrives through `report`.
Outcome createWindow(const std::string& url, const std::filesystem::path& profile, std::shared_ptr<Report> report) {
  // The origin is kept for allowedNavigation, which decides whether a navigation stays in the
  // window or goes to the browser.
  auto origin = originOf(url);
  if (!origin) return fail(Error("the UI address is not an absolute URL", ErrorKind::InvalidInput));
  // 1280×820 logical pixels, centred on the monitor under the pointer and scaled to its DPI.
  Box r = cursorMonitorRect(1280, 820, nullptr);
  HWND h = CreateWindowExW(0, L"DrovelinWindow", L"Drovelin", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, r.left, r.top,
                           r.width(), r.height(), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!h) return fail(Error(strf("creating the window failed (error %d)", static_cast<int64_t>(GetLastError()))));
  auto* w = new AppWin;
  w->hwnd = h;
  w->url = url;
  w->origin = *origin;
  w->profile = profile;
  w->onReady = [w, report](std::optional<Error> e) {
    if (e) report->offer(fail(*e));
    else report->offer(w->done);
  };
  gWin = w;
  BOOL dark = TRUE;
  DwmSetWindowAttribute(h, kDarkMode, &dark, sizeof dark);
  // gWin was unset while CreateWindowExW ran, so its frame got default handling; SWP_FRAMECHANGED
  // sends WM_NCCALCSIZE again through windowProc.
  SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);

  webview2::Options o;
  o.DataDir = sys::pathText(profile / "webview2");
  o.DevTools = false;
  o.Background = kBackground;
  o.OnMessage = [w](const std::string& msg) {
    if (gWin == w) pageMessage(*w, msg);
  };
  o.OnTitle = [w](const std::string& t) {
    if (gWin == w) SetWindowTextW(w->hwnd, sys::widen(t).c_str());
  };
  o.OnNavigate = [w](const std::string& to) {
    // A disallowed address is cancelled here and handed to the default browser.
    if (allowedNavigation(to, w->origin)) return true;
    external(to);
    return false;
  };
  o.OnNewWindow = [](const std::string& to) { external(to); };
  o.OnProcessFailed = [w](int32_t kind) {
    if (gWin == w) processFailed(*w, kind);
  };
  webview2::Runtime* rt = gRuntime.load();
  auto st = webview2::Create(rt ? *rt : webview2::systemRuntime(), h, std::move(o),
                             [w](std::shared_ptr<webview2::WebView> view, std::optional<Error> err) {
                               // The window went away before the control finished, and w is
                               // already deleted, so the new control is just closed.
                               if (gWin != w) {
                                 if (view) view->Close();
                                 return;
                               }
                               if (err) {
                                 // Taken before DestroyWindow so WM_DESTROY finds onReady empty
                                 // and the runtime's own error is what gets reported.
                                 auto ready = std::move(w->onReady);
                                 DestroyWindow(w->hwnd);
                                 if (ready) ready(*err);
                                 return;
                               }
                               attach(*w, std::move(view));
                             });
  if (!st) {
    // Cleared so WM_DESTROY doesn't offer its generic error first; since the first offer wins, the
    // caller reports Create's error.
    w->onReady = nullptr;
    DestroyWindow(h);
    return fail(st.error());
  }
  return ok();
}

void startUI() {
  std::call_once(gUI.once, [] {
    std::promise<std::optional<Error>> started;
    auto ready = started.get_future();
    // started is captured by reference: startUI blocks on the future until the thread sets a
    // value.
    gUI.thread = std::thread([&started] {
      InitDPI();
      // The WebView2 binding needs an apartment-threaded UI thread whose message loop delivers its
      // callbacks.
      if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        started.set_value(Error("CoInitializeEx failed"));
        return;
      }
      static auto setAppId = proc<HRESULT(WINAPI*)(PCWSTR)>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
      if (setAppId) setAppId(L"Drovelin.Launcher");
      HINSTANCE inst = GetModuleHandleW(nullptr);
      HICON large = nullptr, small = nullptr;
      wchar_t exe[MAX_PATH];
      // The executable's first icon, in both sizes, for the window class.
      if (GetModuleFileNameW(nullptr, exe, MAX_PATH)) ExtractIconExW(exe, 0, &large, &small, 1);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = inst;
      wc.hIcon = large;
      wc.hIconSm = small;
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.hbrBackground = CreateSolidBrush(RGB(0x0C, 0x0D, 0x0E));
      wc.lpszClassName = L"DrovelinWindow";
      WNDCLASSEXW cc{};
      cc.cbSize = sizeof cc;
      cc.lpfnWndProc = controlProc;
      cc.hInstance = inst;
      cc.lpszClassName = L"DrovelinWindowControl";
      if (!RegisterClassExW(&wc) || !RegisterClassExW(&cc)) {
        started.set_value(Error(strf("registering the window classes failed (error %d)", static_cast<int64_t>(GetLastError()))));
        CoUninitialize();
        return;
      }
      // A message-only window: never shown, it exists only to receive kRunQueue and kQuit.
      gUI.ctl = CreateWindowExW(0, L"DrovelinWindowControl", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
      if (!gUI.ctl) {
        started.set_value(Error(strf("creating the control window failed (error %d)", static_cast<int64_t>(GetLastError()))));
        CoUninitialize();
        return;
      }
      gUI.started = true;
      started.set_value(std::nullopt);
      MSG msg;
      // Ends on WM_QUIT from kQuit, or when GetMessageW returns -1.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      CoUninitialize();
    });
    gUI.initErr = ready.get();
    // The thread has already returned on an init error, so joining here does not wait.
    if (gUI.initErr && gUI.thread.joinable()) gUI.thread.join();
  });
}

// Runs `f` on the UI thread and waits until it has run.
Outcome runOnUI(std::function<void()> f) {
  // Blocks until the UI thread runs f, so it must not be called from the UI thread itself.
  startUI();
  if (gUI.initErr) return fail(*gUI.initErr);
  if (!gUI.started) return fail(Error("the UI thread has ended", ErrorKind::Closed));
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    std::lock_guard lock(gUI.mu);
    gUI.queue.push_back([f = std::move(f), done] {
      f();
      done->set_value();
    });
  }
  // If posting fails, the task stays queued and the caller gets an error without waiting.
  if (!PostMessageW(gUI.ctl, kRunQueue, 0, 0))
    return fail(Error(strf("posting to the UI thread failed (error %d)", static_cast<int64_t>(GetLastError()))));
  fut.wait();
  return ok();
}

}  // namespace

// A rectangle of the given logical size centred in the work area of the monitor under the pointer.
Box cursorMonitorRect(int width, int height, double* scaleOut) {
  POINT pt{};
  GetCursorPos(&pt);
  HMONITOR mon = MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  // Stands in for the work area only when GetMonitorInfoW fails.
  Box work{0, 0, 1920, 1040};
  if (GetMonitorInfoW(mon, &mi)) work = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  static auto dpiForMonitor = proc<HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*)>(L"shcore.dll", "GetDpiForMonitor");
  double scale = 1;
  UINT dx = 0, dy = 0;
  // Monitor DPI over 96, e.g. 120 gives 1.25; stays 1 when GetDpiForMonitor is missing, fails or
  // reports zero.
  if (dpiForMonitor && SUCCEEDED(dpiForMonitor(mon, 0, &dx, &dy)) && dx) scale = dx / 96.0;
  if (scaleOut) *scaleOut = scale;
  return centredIn(work, width, height, scale);
}

void InitDPI() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto setContext = proc<BOOL(WINAPI*)(HANDLE)>(L"user32.dll", "SetProcessDpiAwarenessContext");
    // The newer per-process call is tried first; the older one runs only if it is missing or
    // refused. call_once limits this to one attempt per process.
    if (setContext && setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
    if (auto aware = proc<BOOL(WINAPI*)()>(L"user32.dll", "SetProcessDPIAware")) aware();
  });
}

void SetLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(gLogMu);
  gLog = std::move(log);
}

Result<std::shared_ptr<Signal>> openAppWindow(const std::string& url, const std::filesystem::path& profile) {
  auto report = std::make_shared<Report>();
  bool created = false;
  auto ran = runOnUI([&] {
    // With a window already open, no new one is made: it is brought forward and its done signal
    // reported.
    if (gWin) {
      desktop::bringToFront(gWin->hwnd);
      report->offer(gWin->done);
      return;
    }
    if (auto st = createWindow(url, profile, report); !st) report->offer(fail(st.error()));
    else created = true;
  });
  if (!ran) return fail(ran.error());
  std::unique_lock lock(report->mu);
  // Waits up to 20 seconds for onReady or an error to fill the report.
  if (!report->cv.wait_for(lock, std::chrono::seconds(20), [&] { return report->value.has_value(); })) {
    lock.unlock();
    if (created) (void)runOnUI([] {
      // Destroys only a window whose control never attached.
      if (gWin && !gWin->wv) DestroyWindow(gWin->hwnd);
    });
    // Fills the report if it is still empty, so a later onReady offer is dropped.
    report->offer(fail(Error("WebView2 did not start in time", ErrorKind::Timeout)));
    return fail(Error("WebView2 did not start in time", ErrorKind::Timeout));
  }
  return *report->value;
}

bool focusAppWindow() {
  if (!gUI.started) return false;
  bool found = false;
  (void)runOnUI([&] {
    if (!gWin || !gWin->wv) return;
    found = true;
    // Clearing shown lets reveal run again: uncloak, bring forward and focus the page.
    gWin->shown = false;  // reveal again: uncloak, bring forward, focus the page
    reveal(*gWin);
    // Flashes the taskbar button when the system didn't let the window take the foreground.
    if (GetForegroundWindow() != gWin->hwnd) desktop::flash(gWin->hwnd);
  });
  return found;
}

bool appWindowOpen() {
  if (!gUI.started) return false;
  bool open = false;
  (void)runOnUI([&] { open = gWin && gWin->wv; });
  return open;
}

// Null means the installed runtime; the value is read anew by each createWindow.
void UseRuntime(webview2::Runtime* rt) { gRuntime = rt; }
Outcome RunOnUI(std::function<void()> f) { return runOnUI(std::move(f)); }

void StopUI() {
  // exchange makes only the first StopUI post kQuit; runOnUI refuses work from then on.
  if (gUI.started.exchange(false) && gUI.ctl) PostMessageW(gUI.ctl, kQuit, 0, 0);
  if (gUI.thread.joinable()) gUI.thread.join();
  // The link threads are moved out under the lock and joined here, outside it, when the vector is
  // destroyed.
  std::vector<std::jthread> links;
  {
    std::lock_guard lock(gUI.mu);
    links.swap(gUI.links);
  }
}

}  // namespace drovelin::appwin
