// The window supervisor: opens the UI through the platform, brings it to the front on request, and
// tells the main loop when the UI has gone, judging by the page's requests to the UI server and by
// whether the window's process ended.
//
// Thread use: Open, Show and Gone may be called from any thread; Show calls are serialised. The
// threads that wait for a window to close are owned here and joined by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sync.h"
#include "platform/platform.h"

namespace drovelin {

// The title the UI's window shows (the page's title).
inline constexpr const char* kWindowTitle = "Drovelin";

class Window {
 public:
  struct Activity {
    SysTime lastSeen;  // zero when the page was never heard from
    bool hidden = false;
  };
  using ActivityFn = std::function<Activity()>;
  using LogFn = std::function<void(const std::string&)>;

  static constexpr auto kOpening = std::chrono::seconds(120);
  static constexpr auto kSilent = std::chrono::seconds(20);
  static constexpr auto kSilentHidden = std::chrono::seconds(150);
  static constexpr auto kAfterClose = std::chrono::seconds(3);
  static constexpr auto kShowWait = std::chrono::seconds(15);
  static constexpr auto kShowStep = std::chrono::milliseconds(250);

  Window(Platform& plat, std::string url, fs::path profile, ActivityFn activity, LogFn log,
         const Clock& clock = systemClock());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Outcome Open();
  // Brings the UI to the front, opening it when needed; waits up to 15 s for it to appear.
  void Show();
  // Runs Show for every request until the queue is closed or the window is stopped.
  template <class Queue>
  void Serve(Queue& requests) {
    auto stop = stop_.get_token();
    while (!stop.stop_requested()) {
      if (requests.takeFor(std::chrono::milliseconds(250))) Show();
      else if (requests.closed()) return;
    }
  }
  // The UI has gone (see the time limits above).
  bool Gone();
  // Ends Serve and any Show in progress; joins the waiting threads. Called by the destructor too.
  void Stop();

 private:
  bool openingLocked(SysTime now, SysTime seen) const;

  Platform& plat_;
  std::string url_;
  fs::path profile_;
  ActivityFn activity_;
  LogFn log_;
  const Clock& clock_;
  std::stop_source stop_;

  std::mutex showMu_;  // one Show at a time
  std::mutex mu_;      // guards: openedAt_, exited_, failed_, gen_, waiters_
  SysTime openedAt_;
  bool exited_ = false;
  bool failed_ = false;
  uint64_t gen_ = 0;
  std::vector<std::jthread> waiters_;
};

}  // namespace drovelin
