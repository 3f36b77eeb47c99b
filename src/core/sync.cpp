/*
 * Implements Waker and Signal from sync.h. Each state change happens under the object's mutex, and
 * the condition variable and attached wakers are notified after the lock is released. Waker counts
 * notifications, so a waiter compares against a count read earlier and misses none.
 */
#include "core/sync.h"

namespace drovelin {

void Waker::notify() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  cv_.notify_all();
}

uint64_t Waker::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Waker::waitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return count_ != seen; });
}

bool Signal::close() {
  std::vector<Waker*> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
    wake = wakers_;
  }
  cv_.notify_all();
  for (Waker* w : wake) w->notify();
  return true;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed(); });
}

bool Signal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed(); });
}

void Signal::attach(Waker* w) {
  bool already;
  {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
    already = closed();
  }
  // Attaching after close still wakes w once.
  if (already) w->notify();
}

}  // namespace drovelin
