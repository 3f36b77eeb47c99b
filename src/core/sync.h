// Small synchronisation pieces shared by the launcher's threads:
//   Waker      — what one loop sleeps on; any number of sources wake it.
//   Signal     — closed once, seen by everyone (quit requests, "check finished").
//   SlotQueue  — a queue with room for one value; offering to a full queue drops the new value
//                (so a burst of requests collapses into one).
//
// Thread use: every member may be called from any thread. Waits block the caller. A Waker that
// is attached to a source must outlive the source (declare it first).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace drovelin {

class Waker {
 public:
  void notify();
  // The current wake count; pass it to waitUntil to sleep only when nothing happened since.
  uint64_t count() const;
  // Blocks until notify() has been called after `seen` was read, or until `deadline`.
  // Returns true when woken by a notification.
  bool waitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;  // guards: count_
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

class Signal {
 public:
  // Closes the signal; true only for the call that closed it.
  bool close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void wait() const;
  // True when the signal was closed within `d`.
  bool waitFor(std::chrono::nanoseconds d) const;
  void attach(Waker* w);

 private:
  mutable std::mutex mu_;  // guards: wakers_ and the condition below
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  std::vector<Waker*> wakers_;
};

template <class T>
class SlotQueue {
 public:
  // Puts `v` in the slot unless it is full or closed; false when `v` was dropped.
  bool offer(T v) {
    std::vector<Waker*> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || slot_) return false;
      slot_ = std::move(v);
      wake = wakers_;
    }
    cv_.notify_one();
    for (Waker* w : wake) w->notify();
    return true;
  }
  // Takes the value without waiting.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  // Waits up to `d` for a value; nullopt on time-out or when closed and empty.
  std::optional<T> takeFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return slot_.has_value() || closed_; });
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  void close() {
    std::vector<Waker*> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = wakers_;
    }
    cv_.notify_all();
    for (Waker* w : wake) w->notify();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void attach(Waker* w) {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
  }

 private:
  mutable std::mutex mu_;  // guards: slot_, closed_, wakers_
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
  std::vector<Waker*> wakers_;
};

}  // namespace drovelin
