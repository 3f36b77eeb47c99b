// The app window on a display (run under Wine with Xvfb), with fake WebView2 objects in place of
// the runtime: its classes, its size, the top strip's hit test, maximize and restore from the
// page, the title, a foreign link handed to the browser, the reveal after 3 s and the close.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_com.h"
#include "shell/app_window.h"

namespace drovelin {
namespace {

using namespace testing::com;
namespace wv = webview2;

struct Fakes : wv::Runtime {
  World w;
  std::map<int, void*> events;  // add_* slot → handler
  std::vector<std::string> posted;
  std::vector<wv::Rect> bounds;
  std::u16string navigated;

  Fakes() {
    auto& env = w.make("env");
    auto& ctl = w.make("ctl");
    auto& core = w.make("core");
    auto& set = w.make("settings");
    (void)set;
    env.behave[3] = [this](Object&, uint64_t, uint64_t h) {  // the control is ready at once
      invoke(reinterpret_cast<void*>(h), 3, HResult{0}, static_cast<void*>(&w["ctl"]));
      return HResult{0};
    };
    ctl.behave[25] = [this](Object&, uint64_t out, uint64_t) {
      w["core"].refs++;
      *reinterpret_cast<void**>(out) = &w["core"];
      return HResult{0};
    };
    ctl.behave[6] = [this](Object&, uint64_t rect, uint64_t) {  // a 16-byte struct arrives as a pointer
      bounds.push_back(*reinterpret_cast<const wv::Rect*>(rect));
      return HResult{0};
    };
    core.behave[3] = [this](Object&, uint64_t out, uint64_t) {
      w["settings"].refs++;
      *reinterpret_cast<void**>(out) = &w["settings"];
      return HResult{0};
    };
    for (int s : {34, 46, 7, 44, 23, 25})
      core.behave[s] = [this, s](Object&, uint64_t h, uint64_t) {
        invoke<uint32_t>(reinterpret_cast<void*>(h), 1);
        events[s] = reinterpret_cast<void*>(h);
        return HResult{0};
      };
    core.behave[27] = [](Object&, uint64_t, uint64_t h) {  // the start-up script is confirmed at once
      invoke(reinterpret_cast<void*>(h), 3, HResult{0}, static_cast<const void*>(u"id"));
      return HResult{0};
    };
    core.behave[5] = [this](Object&, uint64_t s, uint64_t) {
      navigated = reinterpret_cast<const char16_t*>(s);
      return HResult{0};
    };
    core.behave[33] = [this](Object&, uint64_t s, uint64_t) {
      posted.push_back(wv::fromUtf16(reinterpret_cast<const char16_t*>(s)));
      return HResult{0};
    };
  }
  Result<std::string> version() override { return std::string("131.0.0.0"); }
  HResult createEnvironment(const std::u16string&, void* h) override {
    invoke(h, 3, HResult{0}, static_cast<void*>(&w["env"]));
    return 0;
  }
  void freeString(char16_t* s) override { w.journal.freeString(s); }

  int calls(const std::string& obj, int slot) {
    int n = 0;
    for (auto& c : w.journal.calls) n += c.obj == obj && c.slot == slot;
    return n;
  }
  // Fires an event handler on the UI thread with arguments whose string getter gives `text`.
  void fire(int addSlot, int getterSlot, const std::u16string& text) {
    ASSERT_TRUE(appwin::RunOnUI([&] {
      auto& args = w.objects.count("args") ? w["args"] : w.make("args");
      args.behave[getterSlot] = [this, text](Object&, uint64_t out, uint64_t) {
        *reinterpret_cast<char16_t**>(out) = w.journal.allocString(text);
        return HResult{0};
      };
      invoke(events.at(addSlot), 3, static_cast<void*>(&w["core"]), static_cast<void*>(&args));
    }));
  }
  void page(const std::u16string& msg) { fire(34, 5, msg); }
};

TEST(AppWindow, OpensRevealsFollowsThePageAndCloses) {
  Fakes f;
  appwin::UseRuntime(&f);
  auto sig = appwin::openAppWindow("http://127.0.0.1:8123/#t=abc", "Z:\\tmp\\drovelin-app-window-test");
  auto attached = std::chrono::steady_clock::now();  // the report comes right after the control is attached
  ASSERT_TRUE(sig) << sig.error().text();
  ASSERT_TRUE(*sig);
  EXPECT_TRUE(appwin::appWindowOpen());

  HWND w = FindWindowW(L"DrovelinWindow", L"Drovelin");
  ASSERT_NE(w, nullptr);
  EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, L"DrovelinWindowControl", nullptr), nullptr);
  EXPECT_EQ(f.navigated, u"http://127.0.0.1:8123/#t=abc");

  // Centred 1280 × 820 (× the monitor's scale) in the work area.
  double scale = 1;
  appwin::Box want = appwin::cursorMonitorRect(1280, 820, &scale);
  RECT wr;
  GetWindowRect(w, &wr);
  EXPECT_EQ((appwin::Box{wr.left, wr.top, wr.right, wr.bottom}), want);

  // The control leaves the top strip uncovered; a point in it resizes the window from the top.
  ASSERT_FALSE(f.bounds.empty());
  EXPECT_EQ(f.bounds.back().top, static_cast<int>(4 * scale));
  POINT pt{(wr.right - wr.left) / 2, 1};
  ClientToScreen(w, &pt);
  EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y)), HTTOP);

  // Not revealed yet: the focus moves into the control only when the window is revealed, 3 s
  // after the control was attached (the page never says "window:ready" here).
  int focusBefore = f.calls("ctl", 12);
  std::this_thread::sleep_until(attached + std::chrono::milliseconds(2500));
  ASSERT_TRUE(appwin::RunOnUI([] {}));
  EXPECT_EQ(f.calls("ctl", 12), focusBefore) << "revealed before 3 s";
  std::this_thread::sleep_until(attached + std::chrono::milliseconds(3600));
  ASSERT_TRUE(appwin::RunOnUI([] {}));
  EXPECT_GT(f.calls("ctl", 12), focusBefore) << "the window was not revealed after 3 s";

  // Maximize and restore from the page: the state message follows, the strip comes and goes.
  f.page(u"window:maximize");
  ASSERT_TRUE(appwin::RunOnUI([] {}));
  EXPECT_TRUE(IsZoomed(w));
  EXPECT_EQ(f.bounds.back().top, 0);
  EXPECT_EQ(f.posted.back(), R"({"window":"maximized","active":)" + std::string(GetForegroundWindow() == w ? "true}" : "false}"));
  f.page(u"window:maximize");
  ASSERT_TRUE(appwin::RunOnUI([] {}));
  EXPECT_FALSE(IsZoomed(w));
  EXPECT_EQ(f.bounds.back().top, static_cast<int>(4 * scale));
  EXPECT_TRUE(f.posted.back().starts_with(R"({"window":"normal",)")) << f.posted.back();
  EXPECT_EQ(SendMessageW(w, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y)), HTTOP);

  // The page's title becomes the window's.
  f.w["core"].behave[48] = [&f](Object&, uint64_t out, uint64_t) {
    *reinterpret_cast<char16_t**>(out) = f.w.journal.allocString(u"Drovelin \u00b7 Servers");
    return HResult{0};
  };
  ASSERT_TRUE(appwin::RunOnUI([&] { invoke(f.events.at(46), 3, static_cast<void*>(&f.w["core"]), nullptr); }));
  wchar_t title[64] = {};
  GetWindowTextW(w, title, 64);
  EXPECT_EQ(std::wstring(title), L"Drovelin \u00b7 Servers");

  // A foreign link is cancelled here and handed to the browser; a page below the origin stays.
  int cancels = f.calls("args", 8);
  f.fire(7, 3, u"https://example.org/drovelin-link");
  EXPECT_EQ(f.calls("args", 8), cancels + 1);
  f.fire(7, 3, u"http://127.0.0.1:8123/servers");
  EXPECT_EQ(f.calls("args", 8), cancels + 1);
  f.fire(44, 3, u"mailto:someone@example.org");  // a new window for another scheme: nothing opens

  // "window:close" closes the window, the control and the signal.
  f.page(u"window:close");
  for (int i = 0; i < 50 && !(*sig)->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*sig)->closed());
  EXPECT_EQ(f.calls("ctl", 24), 1);
  EXPECT_FALSE(appwin::appWindowOpen());
  appwin::StopUI();
  EXPECT_TRUE(f.w.journal.strings.empty());
}

}  // namespace
}  // namespace drovelin
