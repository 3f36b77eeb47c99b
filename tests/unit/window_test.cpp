// The window supervisor on a fake clock: when the UI counts as gone, which opening's close counts,
// and how Show focuses, opens and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "shell/window.h"
#include "test_util.h"

namespace drovelin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Platform fake: openUI records each (url, profile) pair and hands out a new Signal the test can
// close, while focusUI succeeds from call number focusTrueFrom on.
struct WindowPlatform : Platform {
  std::mutex mu;
  std::vector<std::shared_ptr<Signal>> signals;  // one per successful openUI
  std::vector<std::pair<std::string, std::string>> opens;
  std::atomic<int> focusCalls{0};
  std::atomic<int> focusTrueFrom{1 << 30};  // focusUI answers true from this call on
  // When set, openUI fails with this error and adds no signal.
  std::optional<Error> openError;

  Result<fs::path> documents() override { return fs::path(); }
  bool focusUI(const std::string& title, const fs::path&) override {
    EXPECT_EQ(title, "Drovelin");
    // The counter is incremented before the comparison, so focusTrueFrom = 1 makes the very first
    // call succeed.
    return ++focusCalls >= focusTrueFrom;
  }
  bool gameRunning() override { return false; }
  Outcome launchGame(const fs::path&) override { return ok(); }
  Result<fs::path> localAppData() override { return fs::path(); }
  Result<std::shared_ptr<Signal>> openUI(const std::string& url, const fs::path& profile) override {
    std::lock_guard lock(mu);
    opens.emplace_back(url, profile.string());
    if (openError) return fail(*openError);
    signals.push_back(std::make_shared<Signal>());
    return signals.back();
  }
  Outcome openURL(const std::string&) override { return ok(); }
  Result<fs::path> steamPath() override { return fs::path(); }
  Result<std::string> protectSecret(std::string_view s) override { return std::string(s); }
  Result<std::string> unprotectSecret(std::string_view s) override { return std::string(s); }
};

struct Rig {
  FakeClock clock;
  WindowPlatform plat;
  std::mutex mu;
  Window::Activity act;
  std::vector<std::string> logs;
  // The Window gets the URL, the profile path, an activity source read under mu, a log sink and
  // the fake clock.
  Window win{plat, "http://127.0.0.1:1/#t=x", "/cache/webview",
             [this] {
               std::lock_guard lock(mu);
               return act;
             },
             [this](const std::string& s) {
               std::lock_guard lock(mu);
               logs.push_back(s);
             },
             clock};
  // Records that the page was heard from at the current fake time, optionally while hidden.
  void heard(bool hidden = false) {
    std::lock_guard lock(mu);
    act = {clock.now(), hidden};
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
};

TEST(WindowGone, TimeLimitsFollowThePageAndTheWindow) {
  struct Case {
    const char* name;
    bool heard, hidden, closed;
    std::chrono::milliseconds after;
    bool gone;
  };
  // Limits implied by the cases: 20 s after the page was last heard, 150 s when hidden, 120 s if
  // it was never heard, and 3 s once the window is closed, hidden or not.
  const Case cases[] = {
      {"heard 19 s ago", true, false, false, 19s, false},
      {"heard 21 s ago", true, false, false, 21s, true},
      {"hidden, heard 149 s ago", true, true, false, 149s, false},
      {"hidden, heard 151 s ago", true, true, false, 151s, true},
      {"never heard, opened 119 s ago", false, false, false, 119s, false},
      {"never heard, opened 121 s ago", false, false, false, 121s, true},
      {"window closed, heard 2.9 s ago", true, false, true, 2900ms, false},
      {"window closed, heard 3.1 s ago", true, false, true, 3100ms, true},
      {"window closed, never heard, opened 3.1 s ago", false, false, true, 3100ms, true},
      {"window closed while hidden, heard 3.1 s ago", true, true, true, 3100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.win.Open());
    // Activity is recorded 1 s after Open, and "after" counts from that point.
    r.clock.advance(1s);
    if (c.heard) r.heard(c.hidden);
    if (c.closed) {
      r.plat.signals.back()->close();
      // A waiting thread observes the close, so its log line is awaited before the clock moves.
      ASSERT_TRUE(eventually([&] {
        auto l = r.logLines();
        return !l.empty() && l.back() == "UI window closed";
      }));
    }
    r.clock.advance(c.after);
    EXPECT_EQ(r.win.Gone(), c.gone);
  }
}

TEST(WindowGone, AnOlderOpeningsCloseIsIgnored) {
  Rig r;
  ASSERT_TRUE(r.win.Open());
  ASSERT_TRUE(r.win.Open());
  r.clock.advance(1s);
  r.heard();
  // Closing the first opening's signal must not count, because the second Open replaced it.
  r.plat.signals[0]->close();
  std::this_thread::sleep_for(300ms);  // the waiter polls every 100 ms
  r.clock.advance(4s);
  EXPECT_FALSE(r.win.Gone()) << "the first window's close was taken for the second's";
  EXPECT_TRUE(r.logLines().empty());
  r.plat.signals[1]->close();
  ASSERT_TRUE(eventually([&] { return r.win.Gone(); }));
  EXPECT_EQ(r.logLines(), (std::vector<std::string>{"UI window closed"}));
}

TEST(WindowShow, FocusesOpensOnceAndWaitsForTheWindow) {
  Rig r;
  // An open window is only focused.
  r.plat.focusTrueFrom = 1;
  r.win.Show();
  // The first focus succeeds, so nothing is opened.
  EXPECT_TRUE(r.plat.opens.empty());

  // No window: it is opened, then focused once it appears (third focus attempt).
  r.plat.focusCalls = 0;
  r.plat.focusTrueFrom = 3;
  // Advances the clock once the Show thread has begun its n-th wait.
  auto tick = [&](uint64_t n) {
    // Waits until the Show thread has started its n-th sleep and is the only sleeper, so that each
    // advance wakes exactly that wait.
    ASSERT_TRUE(eventually([&] { return r.clock.sleepsStarted() >= n && r.clock.sleepers() == 1; })) << n;
    r.clock.advance(250ms);
  };
  std::jthread show([&] { r.win.Show(); });
  // Focus fails, the window opens, then focus fails once more after the first 250 ms wait and
  // succeeds after the second, giving three focus calls.
  tick(1);
  tick(2);
  show.join();
  EXPECT_EQ(r.plat.focusCalls, 3);
  ASSERT_EQ(r.plat.opens.size(), 1u);
  EXPECT_EQ(r.plat.opens[0], (std::pair<std::string, std::string>{"http://127.0.0.1:1/#t=x", "/cache/webview"}));

  // A second Show while that window is still opening (not heard from) does not open another;
  // it gives up after 15 s.
  r.plat.focusTrueFrom = 1 << 30;
  std::jthread again([&] { r.win.Show(); });
  // 60 waits of 250 ms add up to 15 s without a successful focus; Show then returns without
  // calling openUI again.
  for (uint64_t i = 1; i <= 60; ++i) tick(2 + i);
  again.join();
  EXPECT_EQ(r.plat.opens.size(), 1u);
}

TEST(WindowShow, AFailedOpenIsLoggedAndTheNextShowTriesAgain) {
  Rig r;
  r.plat.openError = Error("could not open a browser: no xdg-open");
  // The open fails, so Show logs the error and returns without waiting, which lets the second Show
  // try to open again.
  r.win.Show();
  r.win.Show();
  EXPECT_EQ(r.plat.opens.size(), 2u);
  EXPECT_EQ(r.logLines(), (std::vector<std::string>(2, "error: could not open the UI window: could not open a browser: no xdg-open")));
}

}  // namespace
}  // namespace drovelin
