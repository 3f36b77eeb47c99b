// The splash window: composes its frame as RGBA (splash_frame), copies it into a memory bitmap
// and lets GDI draw only the line of text on it.
#include <windows.h>

#include <dwmapi.h>
#include <shellapi.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/embedded.h"
#include "platform/win32/desktop_win32.h"
#include "platform/win32/wide.h"
#include "shell/app_window.h"
#include "shell/app_window_logic.h"
#include "shell/png_read.h"
#include "shell/splash.h"
#include "shell/splash_frame.h"

namespace drovelin::splash {

namespace {

constexpr wchar_t kClass[] = L"DrovelinSplash";

class WinSplash;
std::mutex gCurrentMu;     // guards: gCurrent
// The window procedure is static and reaches the live splash only through gCurrent. run sets it
// before the window exists and clears it when creation fails or the loop ends.
WinSplash* gCurrent = nullptr;

// Finds icon-192.png among the embedded files and fits it in a box of 72 pixels times scale, e.g.
// 108 at scale 1.5. A missing or unreadable file gives an empty image.
Image loadLogo(double scale) {
  for (const auto& f : embedded::web()) {
    if (f.path != "icon-192.png") continue;
    auto img = readPng(f.bytes);
    if (!img) return {};
    return scaleBox(*img, static_cast<int>(72 * scale));
  }
  return {};
}

class WinSplash final : public Splash {
 public:
  explicit WinSplash(const std::string& text) : state_(text) {}
  ~WinSplash() override { Close(); }

  // Blocks until the window thread reports whether its window exists. The lambda's reference to
  // the local promise stays valid because run uses it only up to set_value, which start waits for.
  bool start() {
    std::promise<bool> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, &up] { run(up); });
    if (ready.get()) return true;
    thread_.join();
    return false;
  }

  // Callable from any thread. A repaint is requested only when state_.set reports true and a
  // window exists; the splash thread then paints.
  void Set(const std::string& text, double frac) override {
    if (state_.set(text, frac) && hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
  }

  // WM_CLOSE leads through DestroyWindow and WM_DESTROY to PostQuitMessage, which ends run's loop
  // before the join. A second call finds hwnd_ cleared and the thread joined, so the destructor's
  // call does nothing.
  void Close() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // Composes in a memory bitmap and copies it with one BitBlt; with WM_ERASEBKGND returning 1, no
  // erased background shows between frames.
  void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT rc;
    GetClientRect(h, &rc);
    int w = rc.right - rc.left, hgt = rc.bottom - rc.top;
    if (w <= 0 || hgt <= 0) {
      EndPaint(h, &ps);
      return;
    }
    auto [text, frac] = state_.get();
    Image frame = compose(w, hgt, scale_, logo_, frac);
    for (size_t i = 0; i < frame.px.size(); i += 4) std::swap(frame.px[i], frame.px[i + 2]);  // RGBA → BGRA
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = CreateCompatibleBitmap(dc, w, hgt);
    HGDIOBJ oldBmp = SelectObject(mem, bmp);
    BITMAPINFO bi{};
    // The negative height makes the bitmap top-down, so the first row of frame.px is the window's
    // top row.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -hgt, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    SetDIBitsToDevice(mem, 0, 0, w, hgt, 0, 0, 0, hgt, frame.px.data(), &bi, DIB_RGB_COLORS);
    // A negative height requests a character height in pixels: 14 scaled by the monitor scale.
    HFONT font = CreateFontW(-scaled(14, scale_), 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI Semibold");
    HGDIOBJ oldFont = SelectObject(mem, font);
    SetTextColor(mem, RGB(0xC4, 0xC6, 0xCA));
    SetBkMode(mem, TRANSPARENT);
    Geometry g = geometry(w, hgt, scale_);
    RECT band{0, g.textTop, w, g.textBottom};
    std::wstring wt = sys::widen(text);
    DrawTextW(mem, wt.c_str(), static_cast<int>(wt.size()), &band, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    BitBlt(dc, 0, 0, w, hgt, mem, 0, 0, SRCCOPY);
    // The original objects go back into the DC before the font and bitmap are deleted.
    SelectObject(mem, oldFont);
    DeleteObject(font);
    SelectObject(mem, oldBmp);
    DeleteObject(bmp);
    DeleteDC(mem);
    EndPaint(h, &ps);
  }

  HWND hwnd() const { return hwnd_; }

 private:
  // Runs on the splash thread, which owns the window and its message loop. The class is registered
  // once per process, with the executable's first icon.
  void run(std::promise<bool>& up) {
    appwin::InitDPI();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    static bool registered = [inst] {
      HICON large = nullptr, small = nullptr;
      wchar_t exe[MAX_PATH];
      if (GetModuleFileNameW(nullptr, exe, MAX_PATH)) ExtractIconExW(exe, 0, &large, &small, 1);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = proc;
      wc.hInstance = inst;
      wc.hIcon = large;
      wc.hIconSm = small;
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.lpszClassName = kClass;
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;  // a failed registration shows as a window that cannot be created
    {
      std::lock_guard lock(gCurrentMu);
      gCurrent = this;
    }
    // Also fills scale_, which the logo size and paint use.
    appwin::Box r = appwin::cursorMonitorRect(340, 220, &scale_);
    hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kClass, L"Drovelin", WS_POPUP, r.left, r.top, r.width(), r.height(), nullptr,
                            nullptr, inst, nullptr);
    if (!hwnd_) {
      std::lock_guard lock(gCurrentMu);
      if (gCurrent == this) gCurrent = nullptr;
      up.set_value(false);
      return;
    }
    BOOL dark = TRUE;
    DwmSetWindowAttribute(hwnd_, 20, &dark, sizeof dark);
    DWORD round = 2;
    DwmSetWindowAttribute(hwnd_, 33, &round, sizeof round);
    logo_ = loadLogo(scale_);
    ShowWindow(hwnd_, SW_SHOW);
    desktop::bringToFront(hwnd_);
    up.set_value(true);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Clearing both after the loop keeps proc from reaching this object and turns later Set and
    // Close calls into no-ops for the window.
    std::lock_guard lock(gCurrentMu);
    if (gCurrent == this) gCurrent = nullptr;
    hwnd_ = nullptr;
  }

  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
      case WM_DESTROY: PostQuitMessage(0); return 0;
      case WM_CLOSE: DestroyWindow(h); return 0;
      case WM_ERASEBKGND: return 1;
      // The lock is held during paint so gCurrent cannot change under it; a paint for any other
      // window goes to DefWindowProcW.
      case WM_PAINT: {
        std::lock_guard lock(gCurrentMu);
        if (gCurrent && gCurrent->hwnd_ == h) {
          gCurrent->paint(h);
          return 0;
        }
        break;
      }
    }
    return DefWindowProcW(h, m, wp, lp);
  }

  SplashState state_;
  // Atomic because Set and Close read it from other threads.
  std::atomic<HWND> hwnd_{nullptr};
  double scale_ = 1;
  Image logo_;
  std::thread thread_;
};

}  // namespace

// Null when the window could not be created; the thread is already joined then.
std::unique_ptr<Splash> NewSplash(const std::string& text) {
  auto s = std::make_unique<WinSplash>(text);
  if (!s->start()) return nullptr;
  return s;
}

}  // namespace drovelin::splash
