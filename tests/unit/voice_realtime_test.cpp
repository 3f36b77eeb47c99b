// Two engines on the file back end paced by the system clock, A talking to B through a seeded
// network delivered in real time: the latency of clicks from A's capture to B's render, less the
// network's delay, per condition. Run alone (it measures real time).
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "core/clock.h"
#include "test_util.h"
#include "voice/engine.h"
#include "voice_util.h"

namespace drovelin::voice {
namespace {

using namespace drovelin::voice::testing;
using namespace std::chrono_literals;

constexpr int kPidA = 1;
constexpr size_t kFrame = 960;

// When each block's callback ran, in milliseconds from `t0`, written by one device thread and
// read once the device is closed (or up to `n`).
struct BlockTimes {
  explicit BlockTimes(SteadyTime t0) : t0(t0), ms(4096) {}
  void note() {
    const size_t i = n.load(std::memory_order_relaxed);
    if (i >= ms.size()) return;
    ms[i] = std::chrono::duration<double, std::milli>(systemClock().steadyNow() - t0).count();
    n.store(i + 1, std::memory_order_release);
  }
  SteadyTime t0;
  std::vector<double> ms;
  std::atomic<size_t> n{0};
};

// A back end that notes the time of every capture and render callback of the one it wraps.
class TimedBackend final : public Backend {
 public:
  TimedBackend(std::unique_ptr<Backend> inner, BlockTimes& capture, BlockTimes& render)
      : inner_(std::move(inner)), capture_(capture), render_(render) {}
  Result<std::vector<std::string>> Inputs() override { return inner_->Inputs(); }
  Result<std::vector<std::string>> Outputs() override { return inner_->Outputs(); }
  Result<std::unique_ptr<Device>> OpenCapture(const std::string& name, CaptureFn cb) override {
    return inner_->OpenCapture(name, [this, cb = std::move(cb)](std::span<const int16_t> block) {
      capture_.note();
      cb(block);
    });
  }
  Result<std::unique_ptr<Device>> OpenPlayback(const std::string& name, RenderFn cb) override {
    return inner_->OpenPlayback(name, [this, cb = std::move(cb)](std::span<int16_t> block) {
      render_.note();
      cb(block);
    });
  }

 private:
  std::unique_ptr<Backend> inner_;
  BlockTimes& capture_;
  BlockTimes& render_;
};

struct RealTimeResult {
  std::vector<double> latencyMs;
  SpeakerCounts heard;
  int delay = 0;  // B's target delay for A when the stream began
};

RealTimeResult runRealTime(const NetConditions& c, std::span<const int16_t> mic, const std::vector<size_t>& clicks) {
  drovelin::testing::TempDir da, db;
  writeMonoWav(da / "microphone.wav", mic);
  writeMonoWav(db / "microphone.wav", constant(0, 48000));
  const SteadyTime t0 = systemClock().steadyNow();
  auto nowMs = [&] { return std::chrono::duration<double, std::milli>(systemClock().steadyNow() - t0).count(); };
  BlockTimes capA(t0), renA(t0), capB(t0), renB(t0);
  std::mutex netMu;
  Net net(c);
  Engine a(std::make_unique<TimedBackend>(NewFileBackend(sys::pathText(da.path()), systemClock()), capA, renA),
           Settings{}, nullptr, nullptr);
  Engine b(std::make_unique<TimedBackend>(NewFileBackend(sys::pathText(db.path()), systemClock()), capB, renB),
           Settings{}, nullptr, nullptr);
  auto la = a.Join([&](std::string_view p) {
    std::lock_guard g(netMu);
    net.send(std::string(p), nowMs());
    return ok();
  });
  auto lb = b.Join(nullptr);
  la->SetServer({true, 0});
  lb->SetServer({true, 0});
  a.SetPTT(true);
  // The network: packets handed to B when due, looked at every millisecond; B's target delay for
  // A is noted when the stream begins (it may adapt later).
  int delayAtStart = 0;
  std::jthread wire([&](std::stop_token st) {
    while (!st.stop_requested()) {
      deliverDue(net, netMu, nowMs(), *lb, kPidA);
      if (delayAtStart == 0 && !b.State().talking.empty()) delayAtStart = b.Counters().speakers[kPidA].delay;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(mic.size() / 48 + 1000));
  wire.request_stop();
  wire.join();
  RealTimeResult res;
  res.heard = b.Counters().speakers[kPidA];
  res.delay = delayAtStart;
  a.Close();
  b.Close();
  const auto outL = leftOf(readWavData(db / "speakers.wav"));
  const size_t captured = capA.n.load(std::memory_order_acquire), rendered = renB.n.load(std::memory_order_acquire);
  res.latencyMs = clickLatencies(
      outL, clicks,
      // A's microphone file starts with the first capture block; a sample's time is its block's
      // callback plus its place in the block (as in the stepped loop).
      [&](size_t at) {
        return at / kFrame < captured ? capA.ms[at / kFrame] + double(at % kFrame) / 48 : 1e12;
      },
      [&](size_t j) { return j / kFrame < rendered ? renB.ms[j / kFrame] + double(j % kFrame) / 48 : 2e12; },
      c.delayMs);
  return res;
}

TEST(VoiceRealTime, ClickLatencyPerCondition) {
  std::vector<size_t> clicks;
  const auto mic = sentences(4, &clicks);
  struct Cond {
    NetConditions net;
    bool bounded;  // no jitter: the latency is bounded (below)
  };
  const std::vector<Cond> conds = {
      {{"clean", 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{"constant delay 30 ms", 0, 0, 0, 30, 0, 0, 0, 2}, true},
      {{"10 % loss, delay 30 ms", 0.10, 0, 0, 30, 0, 0, 0, 3}, true},
      {{"jitter 0-35 ms on 30 ms", 0, 0, 0, 30, 35, 0, 0, 4}, false},
  };
  for (const auto& c : conds) {
    SCOPED_TRACE(c.net.name);
    const RealTimeResult r = runRealTime(c.net, mic, clicks);
    std::cout << "[real time] " << c.net.name << ": played " << r.heard.totals.played << ", late "
              << r.heard.totals.late << ", streams " << r.heard.totals.streams << ", delay " << r.delay
              << " frames; click latency less the network (ms):";
    for (double l : r.latencyMs) std::cout << " " << l;
    std::cout << "\n";
    EXPECT_EQ(r.heard.totals.streams, 1u);
    if (!c.bounded) continue;
    ASSERT_EQ(r.latencyMs.size(), clicks.size()) << "clicks not heard";
    ASSERT_GT(r.delay, 0);
    // The stepped loop's bound is 20 * (delay + 3) to 20 * (delay + 4) ms; real time adds up to
    // 5 ms (callbacks and the network thread wake late). It can also take up to one frame less:
    // the stepped loop hands a packet over only after a whole frame's render, which rounds the
    // network's delay up to the next frame, while here B's next render after the arrival plays it.
    for (double l : r.latencyMs) {
      EXPECT_GE(l, 20.0 * (r.delay + 2));
      EXPECT_LE(l, 20.0 * (r.delay + 4) + 5);
    }
  }
}

}  // namespace
}  // namespace drovelin::voice
