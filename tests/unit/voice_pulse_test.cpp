// The platform's sound back end against a private PulseAudio daemon (tests/e2e/with_pulse.py):
// a pipe source as the microphone and a null sink whose monitor records what is played. The
// Windows build runs under Wine, whose waveform audio reaches the same daemon.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>

#include "test_util.h"
#include "voice/backend.h"

namespace drovelin::voice {
namespace {

using drovelin::testing::env;
using drovelin::testing::eventually;

constexpr const char* kMic = "Test_microphone";
constexpr const char* kSpeakers = "Test_speakers";
constexpr const char* kMonitor = "Monitor of Test_speakers";

class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PULSE_SERVER").empty() || env("DROVELIN_TEST_PIPE").empty())
      GTEST_SKIP() << "needs the private daemon of tests/e2e/with_pulse.py";
    be = NewPlatformBackend();
  }
  std::unique_ptr<Backend> be;
};

TEST_F(PulseBackendTest, ListsTheDaemonsDevices) {
  auto in = be->Inputs();
  auto out = be->Outputs();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(std::find(in->begin(), in->end(), kMic), in->end());
  EXPECT_NE(std::find(in->begin(), in->end(), kMonitor), in->end());
  EXPECT_NE(std::find(out->begin(), out->end(), kSpeakers), out->end());  // Wine lists its default too
}

#ifndef _WIN32
// Samples written into the pipe arrive unchanged, in blocks of 960.
TEST_F(PulseBackendTest, PipeSourceSamplesArriveUnchanged) {
  const int fd = ::open(env("DROVELIN_TEST_PIPE").c_str(), O_RDWR);  // read-write: never blocks on open
  ASSERT_GE(fd, 0);
  std::mutex mu;
  std::vector<int16_t> got;
  std::vector<size_t> sizes;
  auto cap = be->OpenCapture(kMic, [&](std::span<const int16_t> b) {
    std::lock_guard lock(mu);
    sizes.push_back(b.size());
    got.insert(got.end(), b.begin(), b.end());
  });
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  // One second of a pattern that never repeats within itself, written in real time.
  std::vector<int16_t> sent(48000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = int16_t((i * 2654435761u) >> 16);
  sent[0] = 12345;  // never silence, so the start can be found
  for (size_t at = 0; at < sent.size(); at += 960) {
    ASSERT_EQ(::write(fd, sent.data() + at, 960 * 2), 960 * 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Silence after it keeps the source flowing so that the last blocks come through.
  std::vector<int16_t> quiet(960 * 10);
  ASSERT_EQ(::write(fd, quiet.data(), quiet.size() * 2), ssize_t(quiet.size() * 2));
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mu); return got.size() >= sent.size(); }));
  (*cap)->Close();
  (*cap)->Close();
  ::close(fd);
  std::lock_guard lock(mu);
  for (size_t s : sizes) ASSERT_EQ(s, 960u);
  auto start = std::find(got.begin(), got.end(), int16_t(12345));
  ASSERT_NE(start, got.end());
  ASSERT_GE(size_t(got.end() - start), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), start));
}

// A microphone that delivers nothing (the pipe has no writer) still closes at once: the device's
// thread must not sit in a read that only sound can end.
TEST_F(PulseBackendTest, CloseWhileNothingArrives) {
  std::atomic<int> blocks{0};
  auto cap = be->OpenCapture(kMic, [&](std::span<const int16_t>) { blocks++; });
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(blocks.load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  (*cap)->Close();  // a hang here fails the test by its time limit
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}
#endif

// Played sound comes back from the sink's monitor, and both directions keep real time:
// 500 ± 2 blocks each way in 10 s.
TEST_F(PulseBackendTest, PlaybackComesBackFromTheMonitor) {
  std::mutex mu;
  std::vector<int16_t> heard;
  std::atomic<int> blocksIn{0}, blocksOut{0};
  uint64_t t = 0;
  auto tone = [](uint64_t i) {  // a chirp with a slow beat: no short period to align with wrongly
    const double s = double(i) / 48000;
    return int16_t(8000 * std::sin(2 * std::numbers::pi * (200 * s + 150 * s * s)) * (0.6 + 0.4 * std::sin(3 * s)));
  };
  std::vector<int16_t> played;  // mono, as rendered on both channels
  auto cap = be->OpenCapture(kMonitor, [&](std::span<const int16_t> b) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), b.begin(), b.end());
    blocksIn++;
  });
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  auto play = be->OpenPlayback(kSpeakers, [&](std::span<int16_t> b) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < b.size(); i += 2) {
      const int16_t v = tone(t++);
      b[i] = b[i + 1] = v;
      played.push_back(v);
    }
    blocksOut++;
  });
  ASSERT_TRUE(play.has_value()) << play.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int in0 = blocksIn, out0 = blocksOut;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const int in1 = blocksIn, out1 = blocksOut;
  (*play)->Close();
  (*cap)->Close();
  (*play)->Close();
#ifndef _WIN32
  EXPECT_NEAR(in1 - in0, 500, 2);
  EXPECT_NEAR(out1 - out0, 500, 2);
#else
  // Under Wine on a loaded machine the 80 ms queue of waveform audio runs dry now and then: the
  // tone must come back, and the pace stay near real time.
  std::printf("under waveform audio: %d blocks in, %d out in 10 s\n", in1 - in0, out1 - out0);
  EXPECT_NEAR(in1 - in0, 500, 100);
  EXPECT_NEAR(out1 - out0, 500, 100);
#endif

  // Find where a piece of the played signal (0.1 s, from 1 s in) lies in what was heard, then
  // correlate 5 s from there.
  std::lock_guard lock(mu);
  auto corr = [&](size_t p, size_t h, size_t len, size_t stride) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < len; i += stride) {
      const double a = played[p + i], b = heard[h + i];
      ab += a * b, aa += a * a, bb += b * b;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
  };
  const size_t from = 48000, piece = 4800, len = 48000 * 5;
  ASSERT_GT(played.size(), from + len);
  auto findPiece = [&](size_t p, size_t& at) {
    double bestPiece = -1;
    for (size_t h = 0; h + piece <= heard.size(); ++h) {
      const double c = corr(p, h, piece, 3);
      if (c > bestPiece) bestPiece = c, at = h;
    }
    return bestPiece;
  };
  size_t at = 0;
#ifdef _WIN32
  // Gaps from a dry queue shift the rest, and one may fall inside a piece: the tone has come back
  // when one of the pieces at 1 s, 2 s, ... 8 s is found whole.
  double bestPiece = -1;
  for (size_t p = from; p + piece <= from + 8 * 48000 && bestPiece < 0.99; p += 48000)
    bestPiece = std::max(bestPiece, findPiece(p, at));
  EXPECT_GE(bestPiece, 0.99);
  return;
#endif
  findPiece(from, at);
  ASSERT_GE(heard.size(), at + len);
  const double best = corr(from, at, len, 1);
  EXPECT_GE(best, 0.999);
}

#ifndef _WIN32
// Without a reachable server: the lists fail with one error, the opens with their own texts.
TEST(PulseBackendAlone, NoServer) {
  drovelin::testing::TempDir dir;
  drovelin::testing::EnvGuard server("PULSE_SERVER", "unix:" + sys::pathText(dir / "none"));
  auto be = NewPlatformBackend();
  auto in = be->Inputs();
  auto out = be->Outputs();
  ASSERT_FALSE(in.has_value());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(in.error().text(), "sound server: Connection refused");
  EXPECT_EQ(out.error().text(), "sound server: Connection refused");
  auto cap = be->OpenCapture("", [](std::span<const int16_t>) {});
  auto play = be->OpenPlayback("Test_speakers", [](std::span<int16_t>) {});
  ASSERT_FALSE(cap.has_value());
  ASSERT_FALSE(play.has_value());
  EXPECT_EQ(cap.error().text(), "opening the microphone: Connection refused");
  EXPECT_EQ(play.error().text(), "opening the speakers: Connection refused");
}
#endif

}  // namespace
}  // namespace drovelin::voice
