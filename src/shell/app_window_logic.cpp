/*
 * Pure helpers that the window procedure applies. They cover DPI-scaled sizes and placement, the
 * control's bounds, the top strip's hit test, page messages mapped to actions, the state and
 * startup script texts, the origin and link checks for navigation, and the reaction to each kind
 * of failed browser process. FailurePolicy holds the only state: failed sets one flag and
 * pageAnswered clears it, so the order of those two calls decides whether an unresponsive renderer
 * is reloaded.
 */
#include "shell/app_window_logic.h"

#include <algorithm>

#include "core/strf.h"
#include "core/url.h"

namespace drovelin::appwin {

Box centredIn(const Box& work, int width, int height, double scale) {
  // Scaling truncates, and the result is capped at the work area. For example, 1000 × 1.5 = 1500
  // on a 1280-wide area gives w = 1280 and left = work.left.
  int w = std::min(work.width(), static_cast<int>(width * scale));
  int h = std::min(work.height(), static_cast<int>(height * scale));
  // Integer halving puts an odd leftover pixel on the right or bottom side. A 1281-wide area and a
  // 1280-wide box give an offset of 0.
  int left = work.left + (work.width() - w) / 2;
  int top = work.top + (work.height() - h) / 2;
  return {left, top, left + w, top + h};
}

Box minimumSize(double scale) { return {0, 0, static_cast<int>(800 * scale), static_cast<int>(540 * scale)}; }

Box controlBounds(const Box& client, bool maximized, double scale) {
  Box b = client;
  if (!maximized) b.top += static_cast<int>(4 * scale);
  return b;
}

int hitTest(int defaultResult, bool maximized) { return defaultResult == 1 && !maximized ? 12 : defaultResult; }

PageAction pageAction(std::string_view m, bool leftButtonDown) {
  if (m == "window:close") return PageAction::Close;
  if (m == "window:ready") return PageAction::Ready;
  if (m == "window:state") return PageAction::State;
  if (m == "window:maximize") return PageAction::Maximize;
  if (m == "window:minimize") return PageAction::Minimize;
  if (m == "window:drag") return leftButtonDown ? PageAction::Drag : PageAction::None;
  return PageAction::None;
}

std::string stateMessage(bool maximized, bool active) {
  return strf("{\"window\":\"%s\",\"active\":%s}", maximized ? "maximized" : "normal", active ? "true" : "false");
}

std::string shellScript(bool nativeDrag) {
  return strf("window.drovelinShell={\"nativeDrag\":%s};", nativeDrag ? "true" : "false");
}

std::optional<std::string> originOf(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return std::nullopt;
  // A host that contains a colon is wrapped in brackets, so its colons cannot be read as the port
  // separator.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port);
}

bool allowedNavigation(std::string_view url, std::string_view origin) {
  if (origin.empty()) return false;
  return url == origin || (url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/');
}

bool externalLink(std::string_view url) {
  auto u = parseUrl(url);
  // Whitespace anywhere in the raw text refuses the link, even when parseUrl accepts it.
  return u && (u->scheme == "https" || u->scheme == "http") && !u->host.empty() &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

FailurePolicy::Action FailurePolicy::failed(int kind) {
  switch (kind) {
    case 0: return Action::CloseWindow;  // the browser process exited
    case 2:                              // the renderer does not answer
      // A second report before pageAnswered yields Nothing, so one hang causes a single reload.
      if (waitingForPage_) return Action::Nothing;
      waitingForPage_ = true;
      return Action::Reload;
    case 4: case 5: case 6: case 7: case 8:  // helper processes the runtime restarts itself
      return Action::LogOnly;
    default:  // the page's renderer (main frame, subframe or unknown) died
      return Action::Reload;
  }
}

}  // namespace drovelin::appwin
