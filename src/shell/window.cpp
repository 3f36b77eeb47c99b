/*
 * Supervises the UI window. Open asks the platform to open the window and starts one waiter thread
 * per opening, which marks the window exited when the platform's close signal fires. Show focuses
 * an existing window, or opens one, and then polls for focus for a while. Gone decides whether the
 * UI has gone from page activity and that exited flag. A generation counter ties each waiter to
 * its own opening, so a stale waiter cannot mark a newer window closed.
 */
#include "shell/window.h"

#include "core/strf.h"

namespace drovelin {

Window::Window(Platform& plat, std::string url, fs::path profile, ActivityFn activity, LogFn log, const Clock& clock)
    : plat_(plat),
      url_(std::move(url)),
      profile_(std::move(profile)),
      activity_(std::move(activity)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      clock_(clock),
      openedAt_(clock.now()) {}

Window::~Window() { Stop(); }

// The waiters are moved out under mu_ and destroyed outside it, because each waiter takes mu_
// before it ends and joining while holding mu_ could block forever; the stop request comes first
// so waiters leave their 100 ms polls through the outer token.
void Window::Stop() {
  stop_.request_stop();
  std::vector<std::jthread> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  waiters.clear();  // requests stop and joins each
}

Outcome Window::Open() {
  auto opened = plat_.openUI(url_, profile_);
  std::lock_guard lock(mu_);
  failed_ = !opened;
  if (!opened) return fail(opened.error());
  // Each opening gets a new generation, and exited_ is reset so Gone judges the new window from
  // its own opening time.
  uint64_t gen = ++gen_;
  openedAt_ = clock_.now();
  exited_ = false;
  // When the platform gives no signal, no waiter starts and exited_ stays false for this opening.
  if (auto sig = *opened; sig && !stop_.stop_requested()) {
    // Finished waiters are left in the list until the end; there is one per opening.
    waiters_.emplace_back([this, sig, gen, outer = stop_.get_token()](std::stop_token own) {
      while (!sig->waitFor(std::chrono::milliseconds(100)))
        if (own.stop_requested() || outer.stop_requested()) return;
      std::lock_guard lock(mu_);
      if (gen != gen_) return;  // an older opening's window
      exited_ = true;
      log_("UI window closed");
    });
  }
  return ok();
}

// True while an earlier opening may still be starting: the window neither exited nor failed, the
// page has not been heard from since it opened, and less than 120 s has passed.
bool Window::openingLocked(SysTime now, SysTime seen) const {
  return !exited_ && !failed_ && !(seen > openedAt_) && now - openedAt_ < kOpening;
}

// Open runs only when no recent opening is still pending, so repeated requests during a slow start
// do not open a second window; focus is then retried every 250 ms until 15 s pass or Stop ends the
// sleep.
void Window::Show() {
  std::lock_guard show(showMu_);
  if (plat_.focusUI(kWindowTitle, profile_)) return;
  SysTime seen = activity_ ? activity_().lastSeen : SysTime{};
  bool opening;
  {
    std::lock_guard lock(mu_);
    opening = gen_ > 0 && openingLocked(clock_.now(), seen);
  }
  if (!opening) {
    if (auto st = Open(); !st) {
      log_(strf("error: could not open the UI window: %v", st.error()));
      return;
    }
  }
  auto until = clock_.steadyNow() + kShowWait;
  auto stop = stop_.get_token();
  while (clock_.steadyNow() < until) {
    if (!clock_.sleepFor(kShowStep, stop)) return;
    if (plat_.focusUI(kWindowTitle, profile_)) return;
  }
}

// Example: a visible page last seen after the opening at T makes Gone true once now passes T plus
// 20 s (150 s when hidden); once the waiter has seen the window end, the limit becomes 3 s from
// the same reference.
bool Window::Gone() {
  Activity a = activity_ ? activity_() : Activity{};
  SysTime openedAt;
  bool exited;
  {
    std::lock_guard lock(mu_);
    openedAt = openedAt_;
    exited = exited_;
  }
  SysTime ref;
  std::chrono::nanoseconds limit;
  if (a.lastSeen > openedAt) {
    ref = a.lastSeen;
    limit = a.hidden ? std::chrono::nanoseconds(kSilentHidden) : std::chrono::nanoseconds(kSilent);
  } else {
    ref = openedAt;
    limit = kOpening;
  }
  if (exited) limit = kAfterClose;
  return clock_.now() - ref > limit;
}

}  // namespace drovelin
