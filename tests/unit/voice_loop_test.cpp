// Two engines on the stepped file back end, A talking to B through a seeded network: B's output
// against a plain libopus decode of the packets that arrived, late packets and the adapting
// delay, forward error correction against none, and the latency of clicks, per condition.
#include <gtest/gtest.h>

#include <iostream>

#include "test_util.h"
#include "voice/engine.h"
#include "voice/mix.h"
#include "voice_util.h"

namespace drovelin::voice {
namespace {

using drovelin::testing::eventually;
using namespace drovelin::voice::testing;
using namespace std::chrono_literals;

constexpr int kPidA = 1;
constexpr size_t kFrame = 960;

struct LoopResult {
  std::vector<int16_t> outL;         // B's left channel
  std::vector<double> blockMs;       // when B rendered each block
  std::map<uint16_t, std::string> sent;  // A's packets by sequence number
  std::vector<Net::Fate> fates;
  SpeakerCounts heard;               // B's counts for A
  int delayAtStart = 0;              // B's target delay for A when the first stream began
  std::vector<SpeakerCounts> atPresses;  // B's counts for A when A's key goes down again, and at the end
  Counters a;
};

// Runs A's microphone signal through the network to B for `ticks` frames; `ptt` gives the frames
// at which A's key goes down (true) or up (false).
LoopResult runLoop(const NetConditions& c, std::span<const int16_t> mic, const std::vector<std::pair<int, bool>>& ptt,
                   int ticks, bool fec = true) {
  LoopResult res;
  drovelin::testing::TempDir da, db;
  writeMonoWav(da / "microphone.wav", mic);
  writeMonoWav(db / "microphone.wav", constant(0, 48000));
  FakeClock clock;
  const auto t0 = clock.steadyNow();
  auto nowMs = [&] { return std::chrono::duration<double, std::milli>(clock.steadyNow() - t0).count(); };
  std::mutex netMu;
  Net net(c);
  Engine a(NewFileBackend(sys::pathText(da.path()), clock), Settings{}, nullptr, nullptr, clock);
  Engine b(NewFileBackend(sys::pathText(db.path()), clock), Settings{}, nullptr, nullptr, clock);
  a.SetEncoderFEC(fec);
  auto la = a.Join([&](std::string_view p) {
    std::lock_guard g(netMu);
    res.sent[parseSent(p).seq] = std::string(p);
    net.send(std::string(p), nowMs());
    return ok();
  });
  auto lb = b.Join(nullptr);
  la->SetServer({true, 0});
  lb->SetServer({true, 0});
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 4; }));  // both engines' devices
  bool wasTalking = false;
  size_t nextPtt = 0;
  for (int t = 0; t < ticks; ++t) {
    while (nextPtt < ptt.size() && ptt[nextPtt].first == t) {
      if (ptt[nextPtt].second && t > ptt.front().first) res.atPresses.push_back(b.Counters().speakers[kPidA]);
      a.SetPTT(ptt[nextPtt++].second);
    }
    const auto before = clock.sleepsStarted();
    clock.advance(20ms);
    EXPECT_TRUE(eventually([&] { return clock.sleepsStarted() >= before + 4 && clock.sleepers() == 4; }));
    deliverDue(net, netMu, nowMs(), *lb, kPidA);
    const bool talking = !b.State().talking.empty();
    if (talking && !wasTalking && res.delayAtStart == 0) res.delayAtStart = b.Counters().speakers[kPidA].delay;
    wasTalking = talking;
  }
  res.heard = b.Counters().speakers[kPidA];
  res.atPresses.push_back(res.heard);
  res.a = a.Counters();
  a.Close();
  b.Close();
  {
    std::lock_guard g(netMu);
    res.fates = net.fates();
  }
  res.outL = leftOf(readWavData(db / "speakers.wav"));
  std::ifstream times(db / "speakers.times");
  for (double n, ms; times >> n >> ms;) res.blockMs.push_back(ms);
  return res;
}

// The plain reference for one stream at constant delay: a fresh decoder over the packets that
// arrived, the next packet's FEC for a single gap, concealment up to five misses; then the same
// clip the mixer applies.
struct Reference {
  std::vector<int16_t> pcm;
  uint64_t fec = 0;
};
Reference reference(const LoopResult& r) {
  std::set<uint16_t> arrived;
  for (const auto& f : r.fates)
    if (!f.lost) arrived.insert(f.seq);
  auto data = [&](uint16_t s) { return arrived.contains(s) && r.sent.at(s).size() > 15; };
  uint16_t first = 0;
  while (!data(first)) ++first;
  uint16_t last = first;
  for (const auto& [s, p] : r.sent)
    if (p.size() > 15) last = std::max(last, s);
  Reference ref;
  auto lib = *opus::Lib::New();
  auto dec = std::move(*lib->NewDecoder(1));
  std::vector<int16_t> pcm(kFrame);
  int misses = 0;
  auto bytes = [&](uint16_t s) {
    const std::string& p = r.sent.at(s);
    return std::span(reinterpret_cast<const uint8_t*>(p.data()) + 15, p.size() - 15);
  };
  for (uint16_t s = first; s <= last; ++s) {
    if (data(s)) {
      EXPECT_TRUE(dec->Decode(bytes(s), pcm));
      misses = 0;
    } else if (++misses, data(uint16_t(s + 1))) {
      EXPECT_TRUE(dec->DecodeFEC(bytes(uint16_t(s + 1)), pcm));
      ++ref.fec;
    } else if (misses <= 5) {
      EXPECT_TRUE(dec->Decode({}, pcm));
    } else {
      std::fill(pcm.begin(), pcm.end(), int16_t(0));
    }
    for (int16_t v : pcm) ref.pcm.push_back(softClip(float(v)));
  }
  return ref;
}

// The block of B's output where the stream's first frame (the fade-in) plays, found by the first
// reference frame after it that is not silent.
std::optional<size_t> findStart(const std::vector<int16_t>& out, const std::vector<int16_t>& ref) {
  size_t k = 1;
  while ((k + 1) * kFrame <= ref.size() && rmsDB(std::span(ref).subspan(k * kFrame, kFrame)) < -50) ++k;
  if ((k + 1) * kFrame > ref.size()) return std::nullopt;
  for (size_t blk = k; (blk + 1) * kFrame <= out.size(); ++blk)
    if (std::equal(ref.begin() + ptrdiff_t(k * kFrame), ref.begin() + ptrdiff_t((k + 1) * kFrame),
                   out.begin() + ptrdiff_t(blk * kFrame)))
      return blk - k;
  return std::nullopt;
}

struct Measures {
  double corr = 0, bands = 0;
  std::vector<double> latencyMs;  // per click found, less the network's delay
};

Measures measure(const LoopResult& r, std::span<const int16_t> mic, const std::vector<size_t>& clicks, double netDelayMs) {
  Measures m;
  std::vector<long> lags;
  m.latencyMs = clickLatencies(
      r.outL, clicks,
      [](size_t at) { return 20.0 * double(at / kFrame + 1) + double(at % kFrame) / 48; },  // A's block callback time
      [&](size_t j) { return r.blockMs[j / kFrame] + double(j % kFrame) / 48; }, netDelayMs, &lags);
  if (lags.empty()) return m;
  std::sort(lags.begin(), lags.end());
  const long lag = lags[lags.size() / 2];
  const long from = std::max(0L, lag - long(kFrame));
  int best = 0;
  m.corr = bestLagCorrelation(mic, std::span(r.outL).subspan(size_t(from)), int(2 * kFrame), &best);
  m.bands = bandEnvelopeCorrelation(mic, std::span(r.outL).subspan(size_t(from)), best);
  return m;
}

void report(const char* name, const LoopResult& r, const Measures& m) {
  std::cout << "[loop] " << name << ": correlation " << m.corr << ", band envelopes " << m.bands << "; played "
            << r.heard.totals.played << ", fec " << r.heard.totals.fec << ", concealed " << r.heard.totals.concealed
            << ", late " << r.heard.totals.late << ", streams " << r.heard.totals.streams << ", restarts "
            << r.heard.totals.restarts << ", delay " << r.heard.delay << " frames; encoded " << r.a.framesEncoded
            << ", sent " << r.a.packetsSent << "; click latency less the network (ms):";
  for (double l : m.latencyMs) std::cout << " " << l;
  std::cout << "\n";
}

TEST(VoiceLoop, ConditionsTable) {
  std::vector<size_t> clicks;
  const auto mic = sentences(4, &clicks);
  const int frames = int(mic.size() / kFrame);
  const std::vector<std::pair<int, bool>> ptt = {{2, true}, {frames, false}};
  const int ticks = frames + 40;

  struct Cond {
    NetConditions net;
    bool equalsReference;  // constant delay: B's output is the plain decode
  };
  const std::vector<Cond> conds = {
      {{"clean", 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{"constant delay 30 ms", 0, 0, 0, 30, 0, 0, 0, 2}, true},
      {{"10 % loss, delay 30 ms", 0.10, 0, 0, 30, 0, 0, 0, 3}, true},
      {{"jitter 0-35 ms on 30 ms", 0, 0, 0, 30, 35, 0, 0, 4}, false},
      {{"bursty loss, jitter 0-60 ms, 1 % duplicates", 0.02, 0.03, 0.5, 30, 60, 0, 0.01, 5}, false},
  };
  std::map<std::string, LoopResult> runs;
  for (const auto& c : conds) {
    SCOPED_TRACE(c.net.name);
    LoopResult r = runLoop(c.net, mic, ptt, ticks);
    const Measures m = measure(r, mic, clicks, c.net.delayMs);
    report(c.net.name, r, m);
    ASSERT_GT(r.heard.totals.played, 100u);
    EXPECT_EQ(r.heard.totals.streams, 1u);
    EXPECT_GT(m.corr, 0.5);
    EXPECT_GT(m.bands, 0.8);
    if (c.equalsReference) {
      const Reference ref = reference(r);
      auto start = findStart(r.outL, ref.pcm);
      ASSERT_TRUE(start.has_value()) << "B's output never matches the reference";
      const size_t n = std::min(ref.pcm.size(), r.outL.size() - *start * kFrame);
      EXPECT_GT(n, 200 * kFrame);
      for (size_t i = kFrame; i < n; ++i)
        ASSERT_EQ(r.outL[*start * kFrame + i], ref.pcm[i]) << "sample " << i << " of the stream";
      EXPECT_EQ(r.heard.totals.fec, ref.fec);
      EXPECT_EQ(r.heard.totals.late, 0u);
      // At no jitter a click takes the buffer's delay plus 3 to 4 frames, less the network's delay.
      ASSERT_EQ(m.latencyMs.size(), clicks.size());
      for (double l : m.latencyMs) {
        EXPECT_GE(l, 20.0 * (r.delayAtStart + 3));
        EXPECT_LE(l, 20.0 * (r.delayAtStart + 4));
      }
    }
    runs[c.net.name] = std::move(r);
  }
  EXPECT_GT(runs["10 % loss, delay 30 ms"].heard.totals.fec, 10u);
  // Jitter below 40 ms: no packet is late and B plays the same as at constant delay, shifted by
  // whole frames at most.
  const auto& jit = runs["jitter 0-35 ms on 30 ms"];
  const auto& flat = runs["constant delay 30 ms"];
  EXPECT_EQ(jit.heard.totals.late, 0u);
  bool same = false;
  for (int shift = -3; shift <= 3 && !same; ++shift) {
    size_t equal = 0, compared = 0;
    for (size_t i = 6 * kFrame; i + 6 * kFrame < flat.outL.size(); ++i, ++compared)
      if (long(i) + shift * long(kFrame) >= 0 && i + size_t(shift * long(kFrame)) < jit.outL.size())
        equal += flat.outL[i] == jit.outL[size_t(long(i) + shift * long(kFrame))];
    same = compared > 0 && equal == compared;
  }
  EXPECT_TRUE(same) << "jitter below 40 ms changed what B plays";
}

TEST(VoiceLoop, ForwardErrorCorrectionBeatsNoneAtTenPercentLoss) {
  std::vector<size_t> clicks;
  const auto mic = sentences(4, &clicks);
  const int frames = int(mic.size() / kFrame);
  const NetConditions c{"10 % loss", 0.10, 0, 0, 30, 0, 0, 0, 7};
  Measures with, without;
  for (bool fec : {true, false}) {
    LoopResult r = runLoop(c, mic, {{2, true}, {frames, false}}, frames + 40, fec);
    Measures m = measure(r, mic, clicks, c.delayMs);
    report(fec ? "10 % loss, FEC on" : "10 % loss, FEC off", r, m);
    (fec ? with : without) = m;
  }
  EXPECT_GT(with.corr, without.corr);
  EXPECT_GT(with.bands, without.bands);
}

TEST(VoiceLoop, HeavyTailedJitterRaisesTheDelayStreamByStream) {
  // Eight spurts of 60 frames with pauses of 40; the jitter's tail makes some packets late.
  std::vector<int16_t> mic;
  std::vector<std::pair<int, bool>> ptt;
  for (int k = 0; k < 8; ++k) {
    ptt.push_back({int(mic.size() / kFrame) + 1, true});
    auto v = speechLike(kFrame * 60, uint32_t(200 + k));
    mic.insert(mic.end(), v.begin(), v.end());
    ptt.push_back({int(mic.size() / kFrame), false});
    mic.resize(mic.size() + kFrame * 40, 0);
  }
  const NetConditions c{"heavy-tailed jitter", 0, 0, 0, 20, 10, 15, 0, 11};
  LoopResult r = runLoop(c, mic, ptt, int(mic.size() / kFrame) + 40);
  report(c.name, r, Measures{});
  ASSERT_EQ(r.atPresses.size(), 8u);  // each spurt's counts, taken before the next begins
  std::vector<uint64_t> late;
  std::vector<int> delay;
  uint64_t prevLate = 0;
  for (const auto& s : r.atPresses) {
    late.push_back(s.totals.late - prevLate);
    prevLate = s.totals.late;
    delay.push_back(s.delay);
  }
  std::cout << "[loop] late per stream:";
  for (auto l : late) std::cout << " " << l;
  std::cout << "; delay after each:";
  for (auto d : delay) std::cout << " " << d;
  std::cout << "\n";
  for (size_t i = 0; i < late.size(); ++i) {
    if (late[i] > 0 && delay[i] < 8) {
      EXPECT_EQ(delay[i], (i ? delay[i - 1] : 3) + 1) << "stream " << i;
    }
  }
  EXPECT_GT(delay.back(), 3);
  EXPECT_LT(late[4] + late[5] + late[6] + late[7], late[0] + late[1] + late[2] + late[3]);
}

TEST(VoiceLoop, HeavyTailedJitterLatePacketsGrowRarerOverManyStreams) {
  // 24 spurts of 60 frames with pauses of 40, on three seeds: the packets late in the last third
  // of the streams are fewer than in the first third, on every seed, and the delay has risen.
  // Late packets are counted per spurt: B's totals taken at each key press and at the end.
  std::vector<int16_t> mic;
  std::vector<std::pair<int, bool>> ptt;
  constexpr int kStreams = 24;
  for (int k = 0; k < kStreams; ++k) {
    ptt.push_back({int(mic.size() / kFrame) + 1, true});
    auto v = speechLike(kFrame * 60, uint32_t(300 + k));
    mic.insert(mic.end(), v.begin(), v.end());
    ptt.push_back({int(mic.size() / kFrame), false});
    mic.resize(mic.size() + kFrame * 40, 0);
  }
  uint64_t firstAll = 0, lastAll = 0;
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    const NetConditions c{"heavy-tailed jitter, many streams", 0, 0, 0, 20, 10, 15, 0, seed};
    LoopResult r = runLoop(c, mic, ptt, int(mic.size() / kFrame) + 40);
    ASSERT_EQ(r.atPresses.size(), size_t(kStreams));
    std::vector<uint64_t> late;
    uint64_t prev = 0;
    for (const auto& s : r.atPresses) {
      late.push_back(s.totals.late - prev);
      prev = s.totals.late;
    }
    uint64_t first = 0, last = 0;
    for (int i = 0; i < kStreams / 3; ++i) {
      first += late[size_t(i)];
      last += late[size_t(kStreams - 1 - i)];
    }
    std::cout << "[loop] seed " << seed << ": late per stream:";
    for (auto l : late) std::cout << " " << l;
    std::cout << "; first third " << first << ", last third " << last << ", delay at the end " << r.heard.delay
              << ", streams " << r.heard.totals.streams << "\n";
    EXPECT_GT(first, 0u);
    EXPECT_LT(last, first);
    EXPECT_GT(r.heard.delay, 3);
    firstAll += first;
    lastAll += last;
  }
  // Over all seeds, the last third has at most half the first third's late packets.
  EXPECT_LE(2 * lastAll, firstAll);
}

}  // namespace
}  // namespace drovelin::voice
