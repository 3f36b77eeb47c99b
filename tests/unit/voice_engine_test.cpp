// The voice engine over the file back end: state reports, device opens and closes, links and
// generations, the microphone test, and a race of every entry point (run under TSan).
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "test_util.h"
#include "voice_util.h"

namespace drovelin::voice {
namespace {

using drovelin::testing::eventually;
using testing::writeMonoWav;

// A back end whose opens fail with the given texts (empty: the open succeeds with a device that
// has no thread).
class FailingBackend final : public Backend {
 public:
  // Each text is the error its open returns; an empty text lets that open succeed.
  FailingBackend(std::string outErr, std::string inErr) : outErr_(std::move(outErr)), inErr_(std::move(inErr)) {}
  // Inputs always fails, so Engine::Devices reports this text.
  Result<std::vector<std::string>> Inputs() override { return fail(Error("sound server: Connection refused")); }
  Result<std::vector<std::string>> Outputs() override { return std::vector<std::string>{"x"}; }
  Result<std::unique_ptr<Device>> OpenCapture(const std::string&, CaptureFn) override { return open(inErr_); }
  // Renders four blocks before the open result, as the file back end fills its queue while
  // opening.
  Result<std::unique_ptr<Device>> OpenPlayback(const std::string&, RenderFn cb) override {
    std::vector<int16_t> b(kPlaybackBlock);
    for (int i = 0; i < 4; ++i) cb(b);
    return open(outErr_);
  }

 private:
  struct Idle final : Device {
    // Idle has no thread, so closing has nothing to stop.
    void Close() override {}
  };
  // An empty error text means success and returns an Idle device.
  static Result<std::unique_ptr<Device>> open(const std::string& err) {
    if (!err.empty()) return fail(Error(err));
    return std::unique_ptr<Device>(new Idle);
  }
  std::string outErr_, inErr_;
};

// Collects the engine's log lines and state reports, which can arrive from the engine's worker.
// Every access goes through mu, and tests that read lines directly also take mu.
struct Recorder {
  std::mutex mu;
  std::vector<State> reports;
  std::vector<std::string> lines;
  Engine::LogFn logFn() {
    return [this](const std::string& l) { std::lock_guard lock(mu); lines.push_back(l); };
  }
  Engine::ChangeFn changeFn() {
    return [this](const State& s) { std::lock_guard lock(mu); reports.push_back(s); };
  }
  size_t count() { std::lock_guard lock(mu); return reports.size(); }
  // Waits for exactly `n` reports in all (and no more for a moment); answers the last one.
  State waitReports(size_t n) {
    EXPECT_TRUE(eventually([&] { return count() >= n; })) << "reports: " << count() << ", want " << n;
    // The 60 ms pause lets any extra reports arrive, so the equality check catches too many as
    // well as too few.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard lock(mu);
    EXPECT_EQ(reports.size(), n);
    return reports.empty() ? State{} : reports.back();
  }
  // Waits until no report has come for a moment.
  void settle() {
    // Returns only after a full 60 ms with no new report.
    for (size_t c = count();; ) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      if (count() == c) return;
      c = count();
    }
  }
  // The log lines since the last call.
  std::vector<std::string> takeLines() {
    std::lock_guard lock(mu);
    // A moved-from vector is valid but unspecified, so it is cleared before new lines land.
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int16_t> tone(48000);
    // One second of a 500 Hz sine at amplitude 16384, half of full scale.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(16384 * std::sin(2 * std::numbers::pi * 500 * double(i) / 48000));
    writeMonoWav(dir / "microphone.wav", tone);
  }
  std::unique_ptr<Engine> make(Settings s = {}) {
    // Both the back end and the engine sleep on the same fake clock, so tests control when device
    // blocks run.
    return std::make_unique<Engine>(NewFileBackend(sys::pathText(dir.path()), clock), s, rec.logFn(), rec.changeFn(), clock);
  }
  drovelin::testing::TempDir dir;
  FakeClock clock;
  Recorder rec;
};

const std::string kSpeakersOpen = "voice: speakers open (Windows default)";
const std::string kMicOpen = "voice: microphone open (Windows default)";
const std::string kMicClosed = "voice: microphone closed";
const std::string kSpeakersClosed = "voice: speakers closed";

TEST_F(EngineTest, ReportsAndDevicesThroughASession) {
  auto e = make();
  // -100 is the level reported while no microphone block is being metered.
  EXPECT_EQ(e->State().level, -100);
  std::shared_ptr<Link> link;
  std::vector<std::string> sent;

  struct Step {
    const char* what;
    std::function<void()> act;
    // report, server, range, testing and lines give, for each step, whether exactly one report
    // follows and the state and log lines expected after it.
    bool report;  // one state report follows
    bool server;
    double range;
    bool testing;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"join", [&] { link = e->Join([&](std::string_view p) { sent.emplace_back(p); return ok(); }); }, true, false, 0, false, {}},
      {"server voice on", [&] { link->SetServer({true, 50}); }, true, true, 50, false,
       {"voice: this server has voice chat on; voices carry 50 m", kSpeakersOpen, kMicOpen}},
      {"the same again", [&] { link->SetServer({true, 50}); }, false, true, 50, false, {}},
      {"range 37.5", [&] { link->SetServer({true, 37.5}); }, true, true, 37.5, false,
       {"voice: this server has voice chat on; voices carry 37.5 m"}},
      {"server voice off", [&] { link->SetServer({false, 0}); }, true, false, 0, false,
       {"voice: this server has voice chat off", kMicClosed, kSpeakersClosed}},
      {"ptt with server voice off", [&] { e->SetPTT(true); e->SetPTT(false); }, false, false, 0, false,
       {"voice: push-to-talk pressed, but this server has voice chat off"}},
      {"test on", [&] { ASSERT_TRUE(e->Test(true)); }, true, false, 0, true, {kSpeakersOpen, kMicOpen}},
      {"test on again", [&] { ASSERT_TRUE(e->Test(true)); }, false, false, 0, true, {}},
      {"test off", [&] { ASSERT_TRUE(e->Test(false)); }, true, false, 0, false, {kMicClosed, kSpeakersClosed}},
      {"everyone hears everyone", [&] { link->SetServer({true, 0}); }, true, true, 0, false,
       {"voice: this server has voice chat on; everyone hears everyone", kSpeakersOpen, kMicOpen}},
      {"leave", [&] { link->Leave(); }, true, false, 0, false, {kMicClosed, kSpeakersClosed}},
  };
  // reports is the running total expected. Because waitReports checks an exact count, a step
  // marked false fails if it produces a report.
  size_t reports = 0;
  for (const Step& s : steps) {
    s.act();
    if (s.report) ++reports;
    State st = rec.waitReports(reports);
    // Device lines come from the worker after the report: wait for them too.
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(rec.mu); return rec.lines.size() >= s.lines.size(); })) << s.what;
    // The 30 ms pause lets any surplus line arrive before the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rec.takeLines(), s.lines) << s.what;
    // The state is read from the engine rather than the last report.
    st = e->State();
    EXPECT_EQ(st.server, s.server) << s.what;
    EXPECT_EQ(st.range, s.range) << s.what;
    EXPECT_EQ(st.testing, s.testing) << s.what;
    EXPECT_EQ(st.error, "") << s.what;
  }
  // Test on, then close: the devices close, no report follows, the meters rest.
  ASSERT_TRUE(e->Test(true));
  // Turning the test on gives one report plus the two open lines, which are drained before Close.
  rec.waitReports(++reports);
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(rec.mu); return rec.lines.size() == 2; }));
  rec.takeLines();
  // Closing twice must give one pair of close lines.
  e->Close();
  e->Close();
  // The close lines are already present when Close returns, with no waiting.
  EXPECT_EQ(rec.takeLines(), (std::vector<std::string>{kMicClosed, kSpeakersClosed}));
  // waitReports with an unchanged count checks that Close added no report.
  rec.waitReports(reports);
  State st = e->State();
  EXPECT_FALSE(st.sending);
  EXPECT_EQ(st.level, -100);
  EXPECT_EQ(st.speakers, (std::array<double, 2>{-100, -100}));
  // Nothing was sent through the link during the whole session.
  EXPECT_TRUE(sent.empty());
}

TEST_F(EngineTest, TheTestMetersTheMicrophone) {
  auto e = make();
  ASSERT_TRUE(e->Test(true));
  rec.waitReports(1);
  // Both device threads are asleep on the fake clock before any advance.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  for (int i = 0; i < 5; ++i) {
    const auto started = clock.sleepsStarted();
    clock.advance(std::chrono::milliseconds(20));
    // Each advance waits until both threads have slept again, so five 20 ms blocks are fully
    // metered.
    ASSERT_TRUE(eventually([&] { return clock.sleepsStarted() >= started + 2; }));
  }
  // A sine of half full scale: RMS 1/(2√2), -9.0 dB.
  EXPECT_EQ(e->State().level, -9.0);
  Settings s = e->Settings();
  s.enabled = false;
  e->SetSettings(s);  // turns the test off and closes the devices
  // Disabling also brings the meter back to rest.
  ASSERT_TRUE(eventually([&] { return e->State().level == -100 && !e->State().testing; }));
  // With voice off, Test(true) is refused, while Test(false) still succeeds.
  auto r = e->Test(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "voice chat is off");
  EXPECT_TRUE(e->Test(false).has_value());
}

TEST_F(EngineTest, StaleLinksDoNothing) {
  auto e = make();
  // A null send callback is accepted.
  auto first = e->Join(nullptr);
  first->SetServer({true, 10});
  auto second = e->Join(nullptr);
  // Each Join takes a new generation, which makes the first link stale.
  EXPECT_NE(first->Generation(), second->Generation());
  // Lets the reports from the first link's SetServer and the second Join finish before lines are
  // dropped.
  rec.settle();
  rec.takeLines();
  // None of the stale link's calls reach the engine: no server voice and no frames taken.
  first->SetServer({true, 20});
  first->Leave();
  protocol::VoiceFrame f;
  f.pid = 3;
  first->Receive(f);
  EXPECT_FALSE(e->State().server);
  EXPECT_EQ(e->FramesTaken(), 0u);
  second->Receive(f);  // server voice still off
  EXPECT_EQ(e->FramesTaken(), 0u);
  // Frames count only while the current link has server voice on.
  second->SetServer({true, 20});
  second->Receive(f);
  EXPECT_EQ(e->FramesTaken(), 1u);
  // A frame from a muted pid is dropped before it is counted.
  e->SetMuted(3, true);
  second->Receive(f);
  EXPECT_EQ(e->FramesTaken(), 1u);
  EXPECT_EQ(e->State().muted, std::vector<int>{3});
  e->SetListener({{1, 2, 3}, {0, 1, 0}, {1, 0, 0}}, {1, 2, 3});
  first->Leave();  // stale: mutes, listener and server stay
  EXPECT_EQ(e->State().muted, std::vector<int>{3});
  EXPECT_TRUE(e->LastListener().has_value());
  EXPECT_TRUE(e->State().server);
  // Only the current link's Leave clears mutes, listener and server state.
  second->Leave();
  EXPECT_TRUE(e->State().muted.empty());
  EXPECT_FALSE(e->LastListener().has_value());
  EXPECT_FALSE(e->State().server);
}

TEST(EngineWorker, AHeldWorkerLeavesOneReportQueued) {
  std::mutex gate;
  // The test holds gate, so the change callback blocks inside the first report.
  std::unique_lock hold(gate);
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<State> seen;
  Engine e(std::make_unique<FailingBackend>("", ""), Settings{}, nullptr, [&](const State& s) {
    calls++;
    std::lock_guard g(gate);  // the first report waits here until the test lets go
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  e.SetMuted(1, true);
  // The worker is now stuck delivering the first report.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // 38 more changes while it is held must merge into one queued report, not 38.
  for (int pid = 2; pid < 40; ++pid) e.SetMuted(pid, true);
  hold.unlock();
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After the held report and the queued one, no third report comes.
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].muted.size(), 39u);  // the queued report shows the newest state
  e.Close();
}

TEST(EngineDevices, ErrorsAndNormalising) {
  struct Case {
    const char* outErr;
    const char* inErr;
    const char* want;
  } cases[] = {
      {"opening the speakers: no device", "opening the microphone: no device",
       "opening the speakers: no device; opening the microphone: no device"},
      {"same failure", "same failure", "same failure"},
      {"", "opening the microphone: busy", "opening the microphone: busy"},
      {"opening the speakers: busy", "", "opening the speakers: busy"},
  };
  // Each case uses a fresh engine. The cases show that two different errors are joined with "; ",
  // a repeated error appears once, and a side that opens shows nothing.
  for (const auto& c : cases) {
    Recorder rec;
    Engine e(std::make_unique<FailingBackend>(c.outErr, c.inErr), Settings{}, rec.logFn(), rec.changeFn());
    // Test(true) succeeds even when opens fail; the failure shows in State().error instead.
    ASSERT_TRUE(e.Test(true));
    ASSERT_TRUE(eventually([&] { return e.State().error == c.want; })) << c.want << " got " << e.State().error;
    // The same error is logged with the "voice: " prefix.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(rec.mu);
      return std::find(rec.lines.begin(), rec.lines.end(), std::string("voice: ") + c.want) != rec.lines.end();
    }));
    ASSERT_TRUE(e.Test(false));
    // Turning the test off clears the error.
    ASSERT_TRUE(eventually([&] { return e.State().error.empty(); })) << c.want;
    auto lists = e.Devices();
    // Devices passes on the Inputs failure text unchanged.
    ASSERT_FALSE(lists.has_value());
    EXPECT_EQ(lists.error().text(), "sound server: Connection refused");
  }
  // Out-of-range settings are corrected at construction. Mode is matched case-sensitively, so
  // "VAD" becomes "ptt" while "vad" is kept later. Volume 3 becomes 2, and micVolume -1 and
  // threshold 5 both become 0.
  Settings odd;
  odd.mode = "VAD";
  odd.volume = 3;
  odd.micVolume = -1;
  odd.threshold = 5;
  Engine e(std::make_unique<FailingBackend>("", ""), odd, nullptr, nullptr);
  auto s = e.Settings();
  EXPECT_EQ(s.mode, "ptt");
  EXPECT_EQ(s.volume, 2);
  EXPECT_EQ(s.micVolume, 0);
  EXPECT_EQ(s.threshold, 0);
  // A NaN volume becomes 0 through SetSettings.
  odd.volume = std::nan("");
  odd.mode = "vad";
  e.SetSettings(odd);
  EXPECT_EQ(e.Settings().volume, 0);
  EXPECT_EQ(e.Settings().mode, "vad");
  // With voice enabled but off a server and not testing, no device opens.
  EXPECT_EQ(e.State().level, -100);
  EXPECT_EQ(e.State().error, "");
}

// Every entry point at once, with device threads running in real time and devices reopened by
// settings changes; Close in the middle of it all. The thread sanitizer build checks the locks.
TEST_F(EngineTest, EverythingRacesWithClose) {
  // Runs on the real clock, so device threads run freely while the other threads call in.
  auto e = std::make_unique<Engine>(NewFileBackend(sys::pathText(dir.path()), systemClock()), Settings{},
                                    rec.logFn(), rec.changeFn());
  auto link = e->Join([](std::string_view) { return ok(); });
  // Voice on, so the devices open and settings changes reopen them.
  link->SetServer({true, 30});
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      Settings s = e->Settings();
      // Alternating the output name and volume forces devices to close and reopen every 7 ms.
      s.output = i % 2 ? "speakers.wav" : "";
      s.volume = double(i % 3);
      e->SetSettings(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  threads.emplace_back([&] {
    protocol::VoiceFrame f;
    for (int i = 0; !stop; ++i) {
      f.pid = i % 5;
      link->Receive(f);
      // Mutes toggle for the same pids whose frames are received.
      e->SetMuted(i % 5, i % 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      e->SetListener({{double(i), 0, 0}, {0, 1, 0}, {1, 0, 0}}, {float(i), 0, 0});
      e->SetPTT(i % 2);
      (void)e->Test(i % 4 == 0);
      (void)e->State();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // Range jumps among 0, 1 and 2 m.
      link->SetServer({true, double(std::rand() % 3)});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Close lands while every thread is still calling, and the calls go on for 100 ms after it.
  e->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  // Clearing the jthreads joins them after stop is set.
  threads.clear();
  // Some frames must have been taken before Close.
  EXPECT_GT(e->FramesTaken(), 0u);
  EXPECT_FALSE(e->State().sending);
  // After Close, sending is off and the meter is back at rest.
  EXPECT_EQ(e->State().level, -100);
}

}  // namespace
}  // namespace drovelin::voice
