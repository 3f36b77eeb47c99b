// The app window's rules: placement per scale, bounds and hit test, page messages, navigation and
// links, the Edge window tests, and what a failed WebView2 process leads to.
#include <gtest/gtest.h>

#include "shell/app_window_logic.h"

namespace drovelin {
namespace {

using namespace appwin;

// A Box is left, top, right, bottom. At scale 1.0, 1280×820 centred in 1920×1040 starts at
// (1920−1280)/2 = 320 and (1040−820)/2 = 110. At 1.25 the window is 1600×1025, and the top of
// (1040−1025)/2 = 7.5 is cut to 7.
TEST(AppWindowLogic, PlacementAndSizesPerScale) {
  const Box work{0, 0, 1920, 1040};
  struct Case {
    double scale;
    Box want;
    Box minimum;
  };
  for (const Case& c : {Case{1.0, {320, 110, 1600, 930}, {0, 0, 800, 540}},
                        Case{1.5, {0, 0, 1920, 1040}, {0, 0, 1200, 810}},   // 1920 × 1230 clipped to the work area
                        Case{1.25, {160, 7, 1760, 1032}, {0, 0, 1000, 675}}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(centredIn(work, 1280, 820, c.scale), c.want);
    // The minimum size is 800×540 multiplied by the scale.
    EXPECT_EQ(minimumSize(c.scale), c.minimum);
  }
  // A work area that does not start at 0 (a second monitor, a task bar on the left).
  EXPECT_EQ(centredIn({1920, 40, 3840, 1080}, 340, 220, 2.0), (Box{2540, 340, 3220, 780}));
  // When the work area is tall enough, the scaled height of 1230 is kept and not clipped.
  EXPECT_EQ(centredIn({0, 0, 1920, 2000}, 1280, 820, 1.5).height(), 1230);
}

TEST(AppWindowLogic, TopStripAndHitTest) {
  const Box client{0, 0, 1280, 820};
  // Unless maximized, the control leaves a strip at the top of 4 × scale pixels (6 at 1.5); when
  // maximized it covers the whole client box.
  EXPECT_EQ(controlBounds(client, false, 1.0), (Box{0, 4, 1280, 820}));
  EXPECT_EQ(controlBounds(client, false, 1.5), (Box{0, 6, 1280, 820}));
  EXPECT_EQ(controlBounds(client, true, 1.5), client);
  struct Case {
    int def;
    bool maximized;
    int want;
  };
  // hitTest changes 1 into 12 only when the window is not maximized; every other value is returned
  // as given.
  for (Case c : {Case{1, false, 12}, Case{1, true, 1}, Case{2, false, 2}, Case{13, false, 13}, Case{0, false, 0}})
    EXPECT_EQ(hitTest(c.def, c.maximized), c.want) << c.def << " " << c.maximized;
}

TEST(AppWindowLogic, PageMessages) {
  struct Case {
    const char* msg;
    bool down;
    PageAction want;
  };
  // Only exact messages count: the case, a trailing space or a JSON form give None, and a drag
  // counts only with the button down.
  for (Case c : {Case{"window:close", false, PageAction::Close}, Case{"window:ready", false, PageAction::Ready},
                 Case{"window:state", false, PageAction::State}, Case{"window:maximize", false, PageAction::Maximize},
                 Case{"window:minimize", false, PageAction::Minimize}, Case{"window:drag", true, PageAction::Drag},
                 Case{"window:drag", false, PageAction::None}, Case{"window:Close", false, PageAction::None},
                 Case{"window:close ", false, PageAction::None}, Case{"{\"window\":\"close\"}", false, PageAction::None},
                 Case{"", true, PageAction::None}})
    EXPECT_EQ(pageAction(c.msg, c.down), c.want) << c.msg << " " << c.down;
  EXPECT_EQ(stateMessage(true, false), R"({"window":"maximized","active":false})");
  EXPECT_EQ(stateMessage(false, true), R"({"window":"normal","active":true})");
  EXPECT_EQ(shellScript(true), R"(window.drovelinShell={"nativeDrag":true};)");
  EXPECT_EQ(shellScript(false), R"(window.drovelinShell={"nativeDrag":false};)");
}

TEST(AppWindowLogic, NavigationStaysOnTheOriginAndOnlyWebLinksLeave) {
  // The origin keeps the scheme, host and port, and drops the path and fragment.
  auto origin = originOf("http://127.0.0.1:8123/#t=abc");
  ASSERT_TRUE(origin);
  EXPECT_EQ(*origin, "http://127.0.0.1:8123");
  struct Case {
    const char* url;
    bool allowed;
  };
  for (Case c : {Case{"http://127.0.0.1:8123", true}, Case{"http://127.0.0.1:8123/", true},
                 Case{"http://127.0.0.1:8123/#t=abc", true}, Case{"http://127.0.0.1:8123/api/status?x=1", true},
                 Case{"http://127.0.0.1:81234/", false}, Case{"http://127.0.0.1:8124/", false},
                 Case{"http://127.0.0.1:8123.evil.example/", false}, Case{"https://127.0.0.1:8123/", false},
                 Case{"http://localhost:8123/", false}, Case{"file:///C:/Windows/", false}})
    EXPECT_EQ(allowedNavigation(c.url, *origin), c.allowed) << c.url;
  // Only http and https links with a host leave the app, and the scheme may be in any case; other
  // schemes, a bare scheme, a space or a relative path stay inside.
  for (const char* url : {"https://example.org/page", "http://example.org", "HTTPS://example.org/x"})
    EXPECT_TRUE(externalLink(url)) << url;
  for (const char* url : {"file:///C:/Windows/system32/calc.exe", "mailto:someone@example.org", "javascript:alert(1)",
                          "ms-settings:display", "https://", "https://example.org/a b", "relative/path"})
    EXPECT_FALSE(externalLink(url)) << url;
  EXPECT_FALSE(originOf("not a url"));
}

TEST(AppWindowLogic, EdgeWindowTitleAndProfile) {
  // A title matches when it equals the name or starts with the name and " - "; a lowercase name,
  // another separator or a leading space do not match.
  for (const char* t : {"Drovelin", "Drovelin - Profile 2", "Drovelin - "}) EXPECT_TRUE(titleMatches(t, "Drovelin")) << t;
  for (const char* t : {"Drovelin \u00b7 Update ready", "Drovelin2", "drovelin", "Drovelin -", " Drovelin", ""})
    EXPECT_FALSE(titleMatches(t, "Drovelin")) << t;
  const std::string profile = "C:\\Data\\webview";
  struct Case {
    const char* cmd;
    bool uses;
  };
  // The --user-data-dir value must equal the profile, quoted or not and in any case, and any one
  // of several flags may match; a longer name or a subfolder does not.
  for (Case c : {Case{R"("msedge.exe" --app=x --user-data-dir=C:\Data\webview2)", false},
                 Case{R"("msedge.exe" "--user-data-dir=C:\Data\webview" --no-first-run)", true},
                 Case{R"(msedge.exe --user-data-dir=C:\Data\webview --no-first-run)", true},
                 Case{R"(msedge.exe --user-data-dir=c:\data\WEBVIEW)", true},
                 Case{R"(msedge.exe --user-data-dir=C:\Data\webview2 --user-data-dir=C:\Data\webview)", true},
                 Case{R"(msedge.exe --user-data-dir=C:\Data\webview\sub)", false},
                 Case{R"(msedge.exe --app=http://127.0.0.1/)", false}})
    EXPECT_EQ(usesProfile(c.cmd, profile), c.uses) << c.cmd;
  // A trailing backslash on the profile is ignored, and an empty profile never matches.
  EXPECT_TRUE(usesProfile(R"(x --user-data-dir=C:\Data\webview)", "C:\\Data\\webview\\"));
  EXPECT_FALSE(usesProfile("x --user-data-dir=", ""));
}

TEST(AppWindowLogic, ProcessFailures) {
  using A = FailurePolicy::Action;
  FailurePolicy p;
  // Each failure kind has a fixed action: 0 closes the window, 1 and 3 reload, and 4 to 8 only
  // log.
  EXPECT_EQ(p.failed(0), A::CloseWindow);
  EXPECT_EQ(p.failed(1), A::Reload);
  EXPECT_EQ(p.failed(3), A::Reload);
  for (int k = 4; k <= 8; ++k) EXPECT_EQ(p.failed(k), A::LogOnly) << k;
  // The unresponsive renderer is reported every few seconds: one reload until the page answers.
  EXPECT_EQ(p.failed(2), A::Reload);
  // For kind 2 the policy remembers that it has already reloaded, until pageAnswered clears that.
  EXPECT_EQ(p.failed(2), A::Nothing);
  EXPECT_EQ(p.failed(2), A::Nothing);
  p.pageAnswered();
  EXPECT_EQ(p.failed(2), A::Reload);
  EXPECT_EQ(p.failed(2), A::Nothing);
}

}  // namespace
}  // namespace drovelin
