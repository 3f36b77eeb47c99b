// The app window's rules that do not need the system: placement and sizes per DPI scale, the
// control's bounds, the hit test of the top strip, the page's messages and the state message,
// which navigations stay in the window, which links go to the browser, the Edge window tests, and
// what a failed WebView2 process leads to. The Windows window procedure applies them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_match.h"

namespace drovelin::appwin {

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

// A rectangle of width × height logical pixels (× scale, truncated) centred in `work`, clipped to it.
Box centredIn(const Box& work, int width, int height, double scale);
// The smallest window: int(800 × scale) by int(540 × scale).
Box minimumSize(double scale);
// The control's bounds: the client area, less a strip of int(4 × scale) at the top unless maximized.
Box controlBounds(const Box& client, bool maximized, double scale);
// The hit test: the client area (1) becomes the top edge (12) while not maximized.
int hitTest(int defaultResult, bool maximized);

enum class PageAction { None, Close, Ready, State, Maximize, Minimize, Drag };
// A message from the page; "window:drag" counts only while the left mouse button is down.
PageAction pageAction(std::string_view message, bool leftButtonDown);
// {"window":"maximized"|"normal","active":true|false}
std::string stateMessage(bool maximized, bool active);
// The script run before any page script: window.drovelinShell={"nativeDrag":…};
std::string shellScript(bool nativeDrag);

// scheme + "://" + host[:port] of an absolute URL; none when it is not one.
std::optional<std::string> originOf(std::string_view url);
// A navigation stays in the window when it is the origin or below it.
bool allowedNavigation(std::string_view url, std::string_view origin);
// Links that go to the default browser: absolute http and https addresses only.
bool externalLink(std::string_view url);

// What to do about a failed WebView2 process. The browser process's exit closes the window. A
// renderer that died is reloaded. An unresponsive renderer is reported again every few seconds:
// it is reloaded once and not again until the page has answered. Helper processes that the
// runtime restarts by itself are only logged.
class FailurePolicy {
 public:
  enum class Action { CloseWindow, Reload, LogOnly, Nothing };
  Action failed(int kind);
  // The page sent a message: it is responsive again.
  void pageAnswered() { waitingForPage_ = false; }

 private:
  bool waitingForPage_ = false;
};

}  // namespace drovelin::appwin
