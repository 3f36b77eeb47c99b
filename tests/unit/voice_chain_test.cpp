// The engine's capture and playback chains, frame by frame on hand-driven devices: the talk
// decision, packets and their sequence numbers, the meter, the lead-in's gain, the microphone
// test, the receiving side's streams, talking list, placement, muting and forgetting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"
#include "voice/engine.h"
#include "voice/mix.h"
#include "voice_util.h"

namespace drovelin::voice {
namespace {

using drovelin::testing::eventually;
using namespace drovelin::voice::testing;
using namespace std::chrono_literals;

// One engine on hand-driven devices with a fake clock; records what it sends, logs and reports.
struct Rig {
  FakeClock clock;
  Devices dev;
  std::mutex mu;
  std::vector<std::string> sent, lines;
  std::vector<State> reports;
  std::unique_ptr<Engine> e;
  std::shared_ptr<Link> link;

  explicit Rig(Settings s = {}) {
    e = std::make_unique<Engine>(
        dev.backend(), s, [this](const std::string& l) { std::lock_guard g(mu); lines.push_back(l); },
        [this](const State& st) { std::lock_guard g(mu); reports.push_back(st); }, clock);
  }
  ~Rig() { e->Close(); }
  void join(double range) {
    link = e->Join([this](std::string_view p) {
      std::lock_guard g(mu);
      sent.emplace_back(p);
      return ok();
    });
    link->SetServer({true, range});
    ASSERT_TRUE(eventually([&] { return dev.open(); }));
  }
  // One 20 ms frame: the microphone frame in, one speaker frame out, then the clock moves on.
  std::vector<int16_t> step(std::span<const int16_t> mic) {
    dev.capture(mic);
    auto out = dev.render();
    clock.advance(20ms);
    return out;
  }
  std::vector<int16_t> step() { return step(constant(0)); }
  std::vector<std::string> takeSent() {
    std::lock_guard g(mu);
    return std::exchange(sent, {});
  }
  bool logged(const std::string& l) {
    std::lock_guard g(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  State lastReport() {
    std::lock_guard g(mu);
    return reports.empty() ? State{} : reports.back();
  }
};

// The same encoder the engine makes, for reference packets.
std::unique_ptr<opus::Encoder> referenceEncoder(std::shared_ptr<opus::Lib>& lib, bool fec = true) {
  lib = *opus::Lib::New();
  auto enc = std::move(*lib->NewEncoder(1, opus::kApplicationVoIP));
  EXPECT_TRUE(enc->SetBitrate(24000));
  EXPECT_TRUE(enc->SetComplexity(8));
  EXPECT_TRUE(enc->SetVoice());
  EXPECT_TRUE(enc->SetFEC(fec, 10));
  return enc;
}

std::vector<std::string> encodeAll(std::span<const int16_t> signal) {
  std::shared_ptr<opus::Lib> lib;
  auto enc = referenceEncoder(lib);
  std::vector<std::string> out;
  std::vector<uint8_t> buf(400);
  for (size_t at = 0; at + kCaptureBlock <= signal.size(); at += kCaptureBlock) {
    auto n = enc->Encode(signal.subspan(at, kCaptureBlock), buf);
    EXPECT_TRUE(n.has_value());
    out.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

double levelOf(std::span<const int16_t> s) { return rmsDB(s); }

// What each frame sends, as a short text: "" nothing, "3" three data packets, "1" one, "E" an
// end packet.
std::string kinds(const std::vector<std::string>& packets) {
  if (packets.empty()) return "";
  if (packets.size() == 1 && packets[0].size() == 15) return "E";
  for (const auto& p : packets) EXPECT_GT(p.size(), 15u);
  return std::to_string(packets.size());
}

TEST(VoiceCapture, TalkDecisionsFrameByFrame) {
  const auto loud = constant(187);   // -44.87 dB
  const auto quiet = constant(150);  // -46.8 dB
  struct Frame {
    const std::vector<int16_t>* mic;
    int ptt;  // -1 leave, 0 release before the frame, 1 press before the frame
    std::string want;
  };
  struct Case {
    const char* name;
    std::string mode;
    std::vector<Frame> frames;
  };
  auto repeat = [](std::vector<Frame> v, const Frame& f, int n) {
    for (int i = 0; i < n; ++i) v.push_back(f);
    return v;
  };
  std::vector<Frame> vad = {{&quiet, -1, ""}, {&quiet, -1, ""}, {&loud, -1, "3"}};
  vad = repeat(vad, {&quiet, -1, "1"}, 24);  // until 500 ms after the loud frame
  vad.push_back({&quiet, -1, "E"});
  vad.push_back({&quiet, -1, ""});
  vad.push_back({&loud, -1, "3"});  // a new spurt: lead-in again
  std::vector<Frame> ptt = {{&loud, -1, ""}, {&loud, 1, "3"}, {&loud, -1, "1"}, {&loud, 0, "1"}};
  ptt = repeat(ptt, {&loud, -1, "1"}, 14);  // less than 300 ms after the release
  ptt.push_back({&loud, -1, "E"});
  ptt.push_back({&loud, -1, ""});
  std::vector<Frame> pttInVad = {{&quiet, -1, ""}, {&quiet, 1, "3"}, {&quiet, -1, "1"}};
  const std::vector<Case> cases = {
      {"voice activation, threshold -45", "vad", vad},
      {"push-to-talk with its tail", "ptt", ptt},
      {"push-to-talk also sends in voice activation", "vad", pttInVad},
  };
  for (const auto& c : cases) {
    Settings s;
    s.mode = c.mode;
    Rig r(s);
    r.join(0);
    std::vector<std::string> all;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      if (c.frames[i].ptt >= 0) r.e->SetPTT(c.frames[i].ptt == 1);
      r.step(*c.frames[i].mic);
      auto got = r.takeSent();
      EXPECT_EQ(kinds(got), c.frames[i].want) << c.name << ", frame " << i;
      all.insert(all.end(), got.begin(), got.end());
    }
    // One running sequence across spurts, end packets included; no position known: NaN, 0, 0.
    for (size_t i = 0; i < all.size(); ++i) {
      const Sent p = parseSent(all[i]);
      EXPECT_EQ(p.seq, i) << c.name;
      EXPECT_TRUE(std::isnan(p.pos[0])) << c.name;
      EXPECT_EQ(p.pos[1], 0) << c.name;
      EXPECT_EQ(p.pos[2], 0) << c.name;
    }
    EXPECT_TRUE(r.logged("voice: talking")) << c.name;
    EXPECT_EQ(r.e->Counters().packetsSent, all.size()) << c.name;
  }
}

TEST(VoiceCapture, ServerVoiceOffSendsNothingAndPositionsFollowTheGame) {
  Rig r;
  r.join(0);
  r.e->SetListener({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {1.5f, -2, 3});
  r.e->SetPTT(true);
  r.step(constant(3000));
  auto got = r.takeSent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(parseSent(got[0]).pos, (std::array<float, 3>{1.5f, -2, 3}));
  // The server turns voice off while the key is held: at most the end packet (when a frame comes
  // before the microphone closes), then nothing.
  r.link->SetServer({false, 0});
  r.step(constant(3000));
  const auto last = kinds(r.takeSent());
  EXPECT_TRUE(last == "E" || last == "") << last;
  ASSERT_TRUE(eventually([&] { return r.dev.closed(); }));
  r.e->SetPTT(true);
  EXPECT_TRUE(eventually([&] { return r.logged("voice: push-to-talk pressed, but this server has voice chat off"); }));
  for (int i = 0; i < 5; ++i) r.step(constant(3000));
  EXPECT_TRUE(r.takeSent().empty());
  EXPECT_FALSE(r.e->State().sending);
}

TEST(VoiceCapture, GainAndMeter) {
  struct Case {
    const char* name;
    double micVolume;
    std::vector<std::vector<int16_t>> frames;
    double level;  // the meter after the frames, as the state shows it
  };
  std::vector<int16_t> alt(960);
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? 10000 : -10000;
  const std::vector<Case> cases = {
      {"volume 4 clamps 10000 to 32767", 4, {constant(10000)}, 0.0},
      {"volume 4 clamps -10000 to -32768 and 10000 to 32767", 4, {alt}, 0.0},
      {"a half-scale sine", 1, {tone(500, 16384, 960)}, -9.0},
      {"volume 0.5 halves it", 0.5, {tone(500, 16384, 960)}, -15.1},
      {"silence after -20 dB falls by 1.5", 1, {constant(3277), constant(0)}, -21.5},
      {"and by 1.5 again", 1, {constant(3277), constant(0), constant(0)}, -23.0},
      {"a louder frame lifts it at once", 1, {constant(0), constant(3277)}, -20.0},
      {"silence alone", 1, {constant(0)}, -100},
  };
  for (const auto& c : cases) {
    Settings s;
    s.micVolume = c.micVolume;
    Rig r(s);
    ASSERT_TRUE(r.e->Test(true));
    ASSERT_TRUE(eventually([&] { return r.dev.open(); }));
    for (const auto& f : c.frames) r.step(f);
    EXPECT_DOUBLE_EQ(r.e->State().level, c.level) << c.name;
  }
}

// The lead-in is sent from frames after the microphone gain: at volume 0 no speech leaves at all,
// and at volume 0.5 the lead-in has the spurt's level.
TEST(VoiceCapture, TheLeadInCarriesTheGain) {
  for (double mic : {0.0, 0.5}) {
    Settings s;
    s.micVolume = mic;
    Rig r(s);
    r.join(0);
    const auto signal = tone(300, 8000, 960 * 8);
    std::span<const int16_t> sp(signal);
    r.step(sp.subspan(0, 960));
    r.step(sp.subspan(960, 960));
    r.e->SetPTT(true);
    for (int i = 2; i < 8; ++i) r.step(sp.subspan(size_t(i) * 960, 960));
    auto got = r.takeSent();
    ASSERT_EQ(got.size(), 8u);
    auto lib = *opus::Lib::New();
    auto dec = std::move(*lib->NewDecoder(1));
    std::vector<int16_t> pcm(960);
    std::vector<double> decoded, input;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto p = parseSent(got[i]);
      ASSERT_TRUE(dec->Decode(std::span(reinterpret_cast<const uint8_t*>(p.opus.data()), p.opus.size()), pcm));
      decoded.push_back(levelOf(pcm));
      std::vector<int16_t> in(sp.begin() + ptrdiff_t(i * 960), sp.begin() + ptrdiff_t(i * 960 + 960));
      for (auto& v : in) v = int16_t(v * mic);
      input.push_back(levelOf(in));
    }
    if (mic == 0) {
      for (double d : decoded) EXPECT_LT(d, -70) << "speech left at microphone volume 0";
    } else {
      // The second lead-in frame (the first has the codec's start-up) against its own input.
      EXPECT_NEAR(decoded[1], input[1], 2.0) << "lead-in";
      EXPECT_NEAR(decoded[5], input[5], 2.0) << "spurt";
    }
  }
}

TEST(VoiceCapture, TheMicrophoneTestLoopsBackUnpannedAtTheVolume) {
  Settings s;
  s.volume = 0.5;
  Rig r(s);
  r.join(200);  // on a server with a range: the test's own voice is still unpanned and full
  r.e->SetListener({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {500, 0, 0});
  ASSERT_TRUE(r.e->Test(true));
  const auto speech = speechLike(960 * 30, 3);
  std::vector<int16_t> outL, outR;
  for (int i = 0; i < 30; ++i) {
    auto out = r.step(std::span(speech).subspan(size_t(i) * 960, 960));
    ASSERT_EQ(out.size(), 1920u);
    for (size_t k = 0; k < 960; ++k) outL.push_back(out[2 * k]), outR.push_back(out[2 * k + 1]);
    EXPECT_FALSE(r.e->State().sending);
  }
  EXPECT_TRUE(r.takeSent().empty());
  EXPECT_FALSE(r.logged("voice: talking"));
  EXPECT_EQ(outL, outR);
  // The reference: the same frames through a plain encoder and decoder, at half volume. The first
  // spurt's three lead-in frames are the first 3 frames; playback starts 3 turns after the first
  // packet arrives, and the first played frame fades in.
  // The spurt starts at frame 0 with the two frames before it (silence) as its lead-in.
  std::vector<int16_t> sentSignal(1920, 0);
  sentSignal.insert(sentSignal.end(), speech.begin(), speech.begin() + 960 * 27);
  auto packets = encodeAll(sentSignal);
  auto lib = *opus::Lib::New();
  auto dec = std::move(*lib->NewDecoder(1));
  std::vector<int16_t> pcm(960), ref;
  for (const auto& p : packets) {
    ASSERT_TRUE(dec->Decode(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), pcm));
    ref.insert(ref.end(), pcm.begin(), pcm.end());
  }
  // Frame 0 captured -> packets 0..2 arrive; renders of frames 0..2 wait; frame 3 plays packet 0
  // (fading in), frame 4 packet 1 and so on.
  size_t checked = 0;
  for (size_t f = 4; f < 30; ++f)
    for (size_t k = 0; k < 960; ++k, ++checked)
      ASSERT_NEAR(outL[f * 960 + k], ref[(f - 3) * 960 + k] * 0.5, 1.0) << "frame " << f << " sample " << k;
  EXPECT_GT(checked, 20000u);
  for (size_t k = 0; k < 3 * 960; ++k) ASSERT_EQ(outL[k], 0);
  // Ending the test ends the loopback stream at once.
  ASSERT_TRUE(r.e->Test(false));
  auto after = r.step();
  EXPECT_TRUE(after.empty() || *std::max_element(after.begin(), after.end()) == 0);
}

// Packets from player 3, through the link, one per frame.
struct Talker {
  std::vector<std::string> packets;
  std::array<float, 3> pos{0, 0, 0};
  void feed(Rig& r, size_t i, int pid = 3) {
    protocol::VoiceFrame f;
    f.pid = pid;
    f.seq = uint16_t(i);
    f.pos = pos;
    f.opus = i < packets.size() ? std::string_view(packets[i]) : std::string_view();
    r.link->Receive(f);
  }
};

TEST(VoicePlayback, AStreamIsHeardTalkingAndEnds) {
  Rig r;
  r.join(0);
  Talker t{encodeAll(tone(400, 8000, 960 * 20))};
  std::vector<double> levels;
  for (size_t i = 0; i < 20; ++i) {
    t.feed(r, i);
    auto out = r.step();
    levels.push_back(stereoLevelDB(out)[0]);
    if (i == 1) EXPECT_TRUE(eventually([&] { return r.lastReport().talking == std::vector<int>{3}; }));
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(levels[i], -100) << "render " << i;
  EXPECT_GT(levels[3], -60) << "the fourth render plays";
  EXPECT_TRUE(r.logged("voice: hearing player 3"));
  t.feed(r, 20);  // the end packet
  for (int i = 0; i < 4; ++i) r.step();
  EXPECT_TRUE(eventually([&] { return r.lastReport().talking.empty(); }));
  EXPECT_TRUE(r.logged("voice: player 3 stopped talking (21 frames)"));
  auto c = r.e->Counters().speakers.at(3);
  EXPECT_EQ(c.totals.played, 20u);
  EXPECT_EQ(c.totals.late, 0u);
  // Idle and unheard for more than 120 s: the speaker is forgotten.
  r.clock.advance(119s);
  r.step();
  EXPECT_TRUE(r.e->Counters().speakers.contains(3));
  r.clock.advance(2s);
  r.step();
  EXPECT_FALSE(r.e->Counters().speakers.contains(3));
}

TEST(VoicePlayback, MutingEndsTheStreamAtOnce) {
  Rig r;
  r.join(0);
  Talker t{encodeAll(speechLike(960 * 20, 5))};
  for (size_t i = 0; i < 8; ++i) t.feed(r, i), r.step();
  EXPECT_EQ(r.e->State().talking, std::vector<int>{3});
  r.e->SetMuted(3, true);
  auto out = r.step();
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0);
  EXPECT_TRUE(r.e->State().talking.empty());
  t.feed(r, 9);  // dropped while muted
  for (int i = 0; i < 5; ++i) {
    out = r.step();
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0);
  }
}

// Voice off on the server and on again: what was buffered is gone, and the emptied talking list
// is reported.
TEST(VoicePlayback, GoingInactiveEndsEveryStream) {
  for (bool bySettings : {false, true}) {
    Rig r;
    r.join(0);
    Talker t{encodeAll(speechLike(960 * 20, 9))};
    for (size_t i = 0; i < 10; ++i) t.feed(r, i);  // a burst: 10 frames buffered
    for (int i = 0; i < 4; ++i) r.step();
    ASSERT_TRUE(eventually([&] { return r.lastReport().talking == std::vector<int>{3}; }));
    Settings s = r.e->Settings();
    if (bySettings) {
      s.enabled = false;
      r.e->SetSettings(s);
    } else {
      r.link->SetServer({false, 0});
    }
    ASSERT_TRUE(eventually([&] { return r.dev.closed(); }));
    EXPECT_TRUE(eventually([&] { return r.lastReport().talking.empty(); })) << bySettings;
    if (bySettings) {
      s.enabled = true;
      r.e->SetSettings(s);
    } else {
      r.link->SetServer({true, 0});
    }
    ASSERT_TRUE(eventually([&] { return r.dev.open(); }));
    for (int i = 0; i < 10; ++i) {
      auto out = r.step();
      EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0) << "old speech replayed, frame " << i;
    }
    EXPECT_TRUE(r.e->State().talking.empty());
  }
}

// Placement through the engine: a listener and a talker's position in its packets.
TEST(VoicePlayback, StereoByPosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    double range;
    std::array<float, 3> pos;
    double left, right;  // expected level against the unplaced stream, dB (-100: silent)
  };
  const std::vector<Case> cases = {
      {"range 200, 10 m to the right", 200, {10, 0, 0}, -10.46, 0},
      {"range 50, 3 m ahead", 50, {0, 3, 0}, 0, 0},
      {"range 50, 27.5 m ahead", 50, {0, 27.5f, 0}, -6.02, -6.02},
      {"beyond range", 50, {0, 60, 0}, -100, -100},
      {"no position", 50, {nan, 0, 0}, -100, -100},
      {"range 0, far away", 0, {0, 5000, 0}, 0, 0},
  };
  const auto speech = speechLike(960 * 30, 21);
  const auto packets = encodeAll(speech);
  auto levelsFor = [&](double range, std::array<float, 3> pos, bool withListener) {
    Rig r;
    r.join(range);
    if (withListener) r.e->SetListener({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {0, 0, 0});
    Talker t{packets, pos};
    std::vector<int16_t> all;
    for (size_t i = 0; i < 30; ++i) {
      t.feed(r, i);
      auto out = r.step();
      if (i >= 5) all.insert(all.end(), out.begin(), out.end());  // after the fade-in
    }
    return stereoLevelDB(all);
  };
  const auto full = levelsFor(0, {0, 0, 0}, false);
  ASSERT_GT(full[0], -40);
  for (const auto& c : cases) {
    const auto got = levelsFor(c.range, c.pos, true);
    for (int ch = 0; ch < 2; ++ch) {
      const double want = ch == 0 ? c.left : c.right;
      if (want == -100) EXPECT_EQ(got[size_t(ch)], -100) << c.name;
      else EXPECT_NEAR(got[size_t(ch)] - full[size_t(ch)], want, 0.2) << c.name << " channel " << ch;
    }
  }
}

// Capture, render and receive on their own threads in real time (file devices), with settings,
// the key, the test, mutes and the listener changing underneath; the thread sanitizer build
// checks the locks, and the counts show that every chain really ran.
TEST(VoiceRace, CaptureRenderReceiveAndSettings) {
  drovelin::testing::TempDir dir;
  writeMonoWav(dir / "microphone.wav", speechLike(48000 * 2, 4));
  std::atomic<uint64_t> sent{0};
  Engine e(NewFileBackend(sys::pathText(dir.path()), systemClock()), Settings{}, nullptr, nullptr);
  auto link = e.Join([&](std::string_view) { ++sent; return ok(); });
  link->SetServer({true, 0});
  const auto packets = encodeAll(speechLike(960 * 50, 6));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> played{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {  // the server link: two talkers, one packet each per 20 ms
    for (uint16_t seq = 0; !stop; ++seq) {
      for (int pid : {4, 5}) {
        protocol::VoiceFrame f;
        f.pid = pid;
        f.seq = seq;
        f.pos = {float(seq % 30), 0, 0};
        f.opus = packets[seq % packets.size()];
        link->Receive(f);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {  // the settings page and the game
    for (int i = 0; !stop; ++i) {
      Settings s = e.Settings();
      s.volume = 0.5 + (i % 3) * 0.5;
      s.micVolume = 1 + i % 2;
      s.mode = i % 4 ? "vad" : "ptt";
      s.enabled = i % 17 != 16;
      e.SetSettings(s);
      e.SetPTT(i % 3 == 0);
      e.SetListener({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {float(i), 0, 0});
      if (i % 11 == 0) (void)e.Test(i % 22 == 0);
      if (i % 13 == 0) e.SetMuted(5, i % 26 == 0);
      if (i % 7 == 0) link->SetServer({true, double(i % 3) * 20});
      for (const auto& [pid, c] : e.Counters().speakers)
        if (pid == 4) played = std::max<uint64_t>(played, c.totals.played);  // speakers go while voice is off
      (void)e.State();
      std::this_thread::sleep_for(9ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  threads.clear();
  e.Close();
  EXPECT_GT(played.load(), 0u);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_FALSE(e.State().sending);
}

}  // namespace
}  // namespace drovelin::voice
