// The clock seam. Every time limit and timer in the launcher reads time and sleeps through a
// Clock, so tests can drive them with FakeClock instead of waiting.
//
// Thread use: all members may be called from any thread. sleepUntil blocks the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/timefmt.h"

namespace drovelin {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Blocks until the clock reaches `deadline` (true) or `stop` is requested (false).
  virtual bool sleepUntil(SteadyTime deadline, std::stop_token stop) const = 0;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) const { return sleepUntil(steadyNow() + d, stop); }
};

// The real clocks of the system. Lives for the whole process.
Clock& systemClock();

// A clock that moves only when told. Sleepers wake when advance() passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));
  SysTime now() const override;
  SteadyTime steadyNow() const override;
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) const override;
  void advance(std::chrono::nanoseconds d);
  // Number of threads blocked in sleepUntil right now (lets a test wait until a timer is armed).
  int sleepers() const;
  // Number of sleepUntil calls begun so far.
  uint64_t sleepsStarted() const;

 private:
  mutable std::mutex mu_;  // guards: wall_, steady_, sleepers_, started_
  mutable std::condition_variable_any cv_;
  SysTime wall_;
  SteadyTime steady_;
  mutable int sleepers_ = 0;
  mutable uint64_t started_ = 0;
};

}  // namespace drovelin
