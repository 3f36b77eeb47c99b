// Voice engine benchmarks, each against a baseline measured in the same run:
// - render: one 20 ms stereo frame with 1, 4, 16 and 64 talkers through the engine's playback
//   callback (jitter buffers, decoding, placement, mixing, clipping, meters), against a plain
//   libopus decode of the same packets mixed with fixed gains and clipped; with the share of the
//   20 ms frame used and the allocations per frame;
// - capture: the microphone callback while talking (gain, meter, talk decision, encode, packet),
//   against a plain opus_encode of the same frames with the same settings.
// Usage: voice_bench [frames=1500]
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/clock.h"
#include "voice/engine.h"
#include "voice/mix.h"
#include "voice_util.h"

namespace {
std::atomic<unsigned long long> gAllocs{0};
}
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace drovelin;
using namespace drovelin::voice;
using namespace drovelin::voice::testing;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kFrame = 960;
// Allocations are counted after the first frames, which make the decoders and grow the buffers
// to their working sizes once.
constexpr int kWarmUp = 50;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct EngineRig {
  FakeClock clock;
  Devices dev;
  std::unique_ptr<Engine> e;
  std::shared_ptr<Link> link;
  explicit EngineRig(double range) {
    e = std::make_unique<Engine>(dev.backend(), voice::Settings{}, nullptr, nullptr, clock);
    link = e->Join([](std::string_view) { return ok(); });
    link->SetServer({true, range});
    e->SetListener({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {0, 0, 0});
    while (!dev.open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Render: engine against plain decode and mix, for `talkers` voices over `frames` frames.
void benchRender(int talkers, int frames, const std::vector<std::string>& packets) {
  // The engine.
  EngineRig rig(200);
  std::vector<int16_t> out(kPlaybackBlock);
  double engineSec = 0;
  unsigned long long allocs = 0;
  for (int f = 0; f < frames; ++f) {
    for (int t = 0; t < talkers; ++t) {
      protocol::VoiceFrame fr;
      fr.pid = t;
      fr.seq = uint16_t(f);
      fr.pos = {float(3 + t % 20), float(t % 7), 0};
      fr.opus = packets[size_t(f + t * 13) % packets.size()];
      rig.link->Receive(fr);
    }
    const auto a0 = gAllocs.load();
    const auto t0 = Steady::now();
    {
      std::lock_guard lock(rig.dev.s->mu);
      rig.dev.s->render(out);
    }
    engineSec += seconds(Steady::now() - t0);
    if (f >= kWarmUp) allocs += gAllocs.load() - a0;
    rig.clock.advance(std::chrono::milliseconds(20));
  }
  rig.e->Close();

  // The baseline: plain decoders, the same packets in the same order, fixed gains, clip.
  std::vector<OpusDecoder*> decs;
  for (int t = 0; t < talkers; ++t) {
    int err = 0;
    decs.push_back(opus_decoder_create(48000, 1, &err));
  }
  std::vector<int16_t> pcm(kFrame);
  std::vector<float> acc(kPlaybackBlock);
  double baseSec = 0;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = Steady::now();
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int t = 0; t < talkers; ++t) {
      const std::string& p = packets[size_t(f + t * 13) % packets.size()];
      opus_decode(decs[size_t(t)], reinterpret_cast<const unsigned char*>(p.data()), opus_int32(p.size()), pcm.data(), kFrame, 0);
      const float gl = 0.8f, gr = 0.5f;
      for (int i = 0; i < kFrame; ++i) acc[size_t(2 * i)] += gl * pcm[size_t(i)], acc[size_t(2 * i + 1)] += gr * pcm[size_t(i)];
    }
    softClip(acc, out);
    baseSec += seconds(Steady::now() - t0);
  }
  for (auto* d : decs) opus_decoder_destroy(d);
  // Frames still waiting in the buffers at the start play nothing: compare per played frame.
  const double perFrame = engineSec / frames, basePerFrame = baseSec / frames;
  std::printf("voice render, %2d talkers: %8.1f us per frame (%.2f %% of 20 ms), plain decode and mix %8.1f us, "
              "ratio %.3f, %.2f allocations per frame after warm-up\n",
              talkers, perFrame * 1e6, perFrame / 0.02 * 100, basePerFrame * 1e6, perFrame / basePerFrame,
              double(allocs) / (frames - kWarmUp));
}

void benchCapture(int frames, std::span<const int16_t> signal) {
  EngineRig rig(0);
  rig.e->SetPTT(true);
  double engineSec = 0;
  unsigned long long allocs = 0;
  for (int f = 0; f < frames; ++f) {
    auto frame = signal.subspan(size_t(f % int(signal.size() / kFrame)) * kFrame, kFrame);
    const auto a0 = gAllocs.load();
    const auto t0 = Steady::now();
    {
      std::lock_guard lock(rig.dev.s->mu);
      rig.dev.s->capture(frame);
    }
    engineSec += seconds(Steady::now() - t0);
    if (f >= kWarmUp) allocs += gAllocs.load() - a0;
    rig.clock.advance(std::chrono::milliseconds(20));
  }
  const auto sent = rig.e->Counters().framesEncoded;
  rig.e->Close();

  OpusEncoder* enc = newReferenceEncoder();
  unsigned char buf[400];
  double baseSec = 0;
  for (int f = 0; f < frames; ++f) {
    auto frame = signal.subspan(size_t(f % int(signal.size() / kFrame)) * kFrame, kFrame);
    const auto t0 = Steady::now();
    (void)opus_encode(enc, frame.data(), kFrame, buf, 400);
    baseSec += seconds(Steady::now() - t0);
  }
  opus_encoder_destroy(enc);
  // The engine encodes two lead-in frames more at the spurt's start: compare per encoded frame.
  const double perFrame = engineSec / double(sent), basePerFrame = baseSec / frames;
  std::printf("voice capture: %.1f us per encoded frame (%.2f %% of 20 ms), plain opus_encode %.1f us, ratio %.3f, "
              "%.2f allocations per frame after warm-up\n",
              perFrame * 1e6, perFrame / 0.02 * 100, basePerFrame * 1e6, perFrame / basePerFrame,
              double(allocs) / (frames - kWarmUp));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = std::max(argc > 1 ? std::atoi(argv[1]) : 1500, kWarmUp + 1);
  const auto speech = speechLike(48000 * 4, 1);
  const auto packets = encodeReference(speech);
  for (int talkers : {1, 4, 16, 64}) benchRender(talkers, frames, packets);
  benchCapture(frames, speech);
  return 0;
}
