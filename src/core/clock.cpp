/*
 * Supplies the process-wide system clock and FakeClock for tests. FakeClock keeps wall and steady
 * time under one mutex; advance moves both by the same amount and wakes every sleeper so each
 * rechecks its deadline, and the sleeper and start counts let a test see that a sleep is under way
 * before it advances.
 */
#include "core/clock.h"

#include <thread>

namespace drovelin {

namespace {
class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends only at the deadline or on a stop request.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SysTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

SysTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::steadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::sleepUntil(SteadyTime deadline, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  ++sleepers_;
  ++started_;
  cv_.notify_all();
  // A deadline already reached returns true at once; a stop request arriving first returns false.
  bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += d;
  }
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace drovelin

namespace drovelin {
uint64_t FakeClock::sleepsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}
}  // namespace drovelin
