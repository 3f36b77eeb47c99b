// Close-once signals, the one-slot queue, the waker and the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/sync.h"
#include "test_util.h"

using namespace drovelin;
using namespace std::chrono_literals;

TEST(Signal, ClosesExactlyOnceUnderRace) {
  for (int round = 0; round < 50; ++round) {
    Signal s;
    std::atomic<int> winners{0};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 4; ++i) ts.emplace_back([&] { winners += s.close() ? 1 : 0; });
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(s.closed());
    EXPECT_TRUE(s.waitFor(0ms));
  }
}

TEST(Signal, WakesAttachedWakersEvenWhenAttachedLate) {
  Waker w;
  Signal s;
  s.attach(&w);
  uint64_t seen = w.count();
  std::jthread closer([&] { s.close(); });
  EXPECT_TRUE(w.waitUntil(seen, std::chrono::steady_clock::now() + 5s));
  Waker late;
  uint64_t lateSeen = late.count();
  s.attach(&late);  // already closed: wakes at once
  EXPECT_TRUE(late.waitUntil(lateSeen, std::chrono::steady_clock::now()));
}

TEST(SlotQueue, KeepsOneAndDropsTheRest) {
  SlotQueue<int> q;
  Waker w;
  q.attach(&w);
  uint64_t seen = w.count();
  EXPECT_TRUE(q.offer(1));
  EXPECT_FALSE(q.offer(2));  // full: dropped
  EXPECT_NE(w.count(), seen);
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_EQ(q.tryTake(), std::nullopt);
  EXPECT_TRUE(q.offer(3));
  EXPECT_EQ(q.takeFor(0ms), 3);
  q.close();
  EXPECT_FALSE(q.offer(4));
  EXPECT_EQ(q.takeFor(1s), std::nullopt);  // closed and empty: returns at once
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::jthread sleeper([&](std::stop_token st) {
    if (clock.sleepFor(5s, st)) woke = 1;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);

  // A stop request ends the sleep early and reports it.
  std::atomic<int> result{-1};
  std::jthread stopped([&](std::stop_token st) { result = clock.sleepFor(1h, st) ? 1 : 0; });
  while (clock.sleepers() == 0) std::this_thread::yield();
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(AtomicWrite, StrictVariantLeavesTheOldFileWhenItCannotReplaceIt) {
  drovelin::testing::TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(writeFileAtomicStrict(target, "old"));
  ASSERT_TRUE(writeFileAtomicStrict(target, "new"));
  EXPECT_EQ(drovelin::testing::readText(target), "new");
  // A folder in the way of the temporary name makes the write fail; the target is untouched.
  fs::create_directories(dir / "settings.json.tmp/x");
  EXPECT_FALSE(writeFileAtomicStrict(target, "newer"));
  EXPECT_FALSE(writeFileAtomic(target, "newer"));
  EXPECT_EQ(drovelin::testing::readText(target), "new");
}

TEST(AtomicWrite, PlainVariantReportsWhenNeitherRenameNorDirectWriteWorks) {
  drovelin::testing::TempDir dir;
  // The target is a non-empty folder: the rename over it fails, and so does the direct write,
  // which must be reported, with no temporary file left behind.
  fs::create_directories(dir / "target/inner");
  auto st = writeFileAtomic(dir / "target", "data");
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  // An ordinary target is replaced.
  ASSERT_TRUE(writeFileAtomic(dir / "plain", "one"));
  ASSERT_TRUE(writeFileAtomic(dir / "plain", "two"));
  EXPECT_EQ(drovelin::testing::readText(dir / "plain"), "two");
}
