// The standard library's stop tokens under races, on both targets. Every cancellable wait in the
// launcher rests on them: a stop callback removed while another thread runs it must wait for
// that run and then return, and a wait on a stop token must wake for a notification or a stop
// that lands at any moment. A lost wake-up shows as a hang, which the test's time limit turns
// into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace {

// Busy work of a length that varies with the round, so the two threads meet at every offset.
void spin(int round) {
  volatile unsigned sink = 0;
  for (int i = 0; i < (round * 37) % 4000; ++i) sink = sink + static_cast<unsigned>(i);
}

TEST(StopToken, CallbackRemovedWhileAnotherThreadRunsIt) {
  for (int round = 0; round < 2000; ++round) {
    std::stop_source source;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::optional<std::stop_callback<std::function<void()>>> cb;
    cb.emplace(source.get_token(), std::function<void()>([&] {
                 entered = true;
                 spin(round);
                 finished = true;
               }));
    std::jthread stopper([&] { source.request_stop(); });
    while (!entered) std::this_thread::yield();
    cb.reset();  // waits for the run in the stopper thread to end
    ASSERT_TRUE(finished) << "round " << round;
  }
}

TEST(StopToken, WaitWakesForANotificationOrAStopAtAnyMoment) {
  for (int round = 0; round < 2000; ++round) {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::stop_source source;
    std::jthread other([&] {
      spin(round);
      if (round % 2 == 0) {
        {
          std::lock_guard lock(mu);
          done = true;
        }
        cv.notify_all();
      } else {
        source.request_stop();
      }
    });
    std::unique_lock lock(mu);
    bool woke = cv.wait(lock, source.get_token(), [&] { return done; });
    EXPECT_EQ(woke, round % 2 == 0) << "round " << round;
  }
}

}  // namespace
