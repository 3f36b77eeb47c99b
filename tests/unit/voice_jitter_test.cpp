// The jitter buffer turn by turn, and the mixing arithmetic (fall-off, placement, soft clip,
// levels) as tables of cases.
#include "voice/jitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/engine.h"
#include "voice/mix.h"

namespace drovelin::voice {
namespace {

// One step of a script: put a packet (its one byte is the sequence number's low byte), put an end
// packet, or pop and expect a kind and, for packets and FEC, whose bytes came out.
struct Step {
  enum Op { Put, End, Pop } op;
  uint16_t seq = 0;
  PopKind kind = PopKind::Nothing;
  int bytesOf = -1;  // the sequence number whose byte the pop yields; -1 = none
};
Step put(uint16_t s) { return {Step::Put, s}; }
Step end(uint16_t s) { return {Step::End, s}; }
Step pop(PopKind k, int of = -1) { return {Step::Pop, 0, k, of}; }
Step nothing() { return pop(PopKind::Nothing); }

// Drives one Jitter through a script in order. Each put carries a single byte, the low byte of its
// sequence number, so a popped byte shows which packet came out; 65534 gives 254, for instance. An
// end packet is a put with an empty span.
void run(Jitter& j, const std::vector<Step>& steps, const std::string& name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.op == Step::Put) {
      const uint8_t b = uint8_t(s.seq);
      j.put(s.seq, std::span<const uint8_t>(&b, 1));
    } else if (s.op == Step::End) {
      j.put(s.seq, {});
    } else {
      std::span<const uint8_t> bytes;
      const PopKind k = j.pop(bytes);
      // The kinds are compared as ints so that a failure prints plain numbers.
      EXPECT_EQ(int(k), int(s.kind)) << name << ", step " << i;
      if (s.bytesOf >= 0) {
        // ASSERT rather than EXPECT, so a wrong size stops this run before bytes[0] is read from a
        // span that may be empty.
        ASSERT_EQ(bytes.size(), 1u) << name << ", step " << i;
        EXPECT_EQ(bytes[0], uint8_t(s.bytesOf)) << name << ", step " << i;
      } else {
        // A pop that names no packet (Nothing, Conceal, End) must also hand back no bytes.
        EXPECT_TRUE(bytes.empty()) << name << ", step " << i;
      }
    }
  }
}

// A stream of packets start..start+n-1 put one per turn and played out (after the initial wait).
std::vector<Step> steady(uint16_t start, int n, int delay) {
  std::vector<Step> s;
  for (int i = 0; i < n; ++i) {
    s.push_back(put(uint16_t(start + i)));
    // The first `delay` turns pop nothing; after that, turn i yields packet start+i-delay. With
    // start 0, n 5 and delay 3, turns 0 to 2 give nothing, turn 3 gives 0 and turn 4 gives 1.
    s.push_back(i < delay ? nothing() : pop(PopKind::Packet, uint16_t(start + i - delay)));
  }
  return s;
}

// Each case runs on a fresh Jitter, whose delay starts at 3 according to these cases. finish()
// closes the stream, so delayAfter is the target the next stream would use.
TEST(Jitter, TurnByTurn) {
  using K = PopKind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int delayAfter;
    bool talkingAfter;
  };
  const std::vector<Case> cases = {
      {"a new speaker is first heard on the fourth turn",
       {put(10), nothing(), put(11), nothing(), put(12), nothing(), put(13), pop(K::Packet, 10), put(14),
        pop(K::Packet, 11)},
       3, true},
      {"one lost packet is recovered from the next one's FEC",
       {put(5), nothing(), nothing(), nothing(), pop(K::Packet, 5), put(7), pop(K::FEC, 7), pop(K::Packet, 7)},
       3, true},
      {"losses: concealed five times, then nothing, and the fifteenth miss ends the stream",
       {put(0), nothing(), nothing(), nothing(), pop(K::Packet, 0), pop(K::Conceal), pop(K::Conceal),
        pop(K::Conceal), pop(K::Conceal), pop(K::Conceal), nothing(), nothing(), nothing(), nothing(), nothing(),
        nothing(), nothing(), nothing(), nothing(), pop(K::End), nothing()},
       3, false},
      {"an end packet ends the stream at its turn",
       {put(0), put(1), end(2), nothing(), nothing(), nothing(), pop(K::Packet, 0), pop(K::Packet, 1), pop(K::End),
        nothing()},
       3, false},
      {"data after an end packet resumes the stream",
       {put(0), end(1), put(2), nothing(), nothing(), nothing(), pop(K::Packet, 0), pop(K::FEC, 2),
        pop(K::Packet, 2)},
       3, true},
      {"an end packet not after the first one is ignored",
       {put(5), end(5), end(4), nothing(), nothing(), nothing(), pop(K::Packet, 5)}, 3, true},
      {"while waiting, one or two before the first move the start back",
       {put(10), put(9), put(8), nothing(), nothing(), nothing(), pop(K::Packet, 8), pop(K::Packet, 9),
        pop(K::Packet, 10)},
       3, true},
      {"while waiting, three before the first is late",
       {put(10), put(7), nothing(), nothing(), nothing(), pop(K::Packet, 10), end(11), pop(K::End)}, 4, false},
      {"a packet after its turn is late and lengthens the next stream's delay",
       {put(0), nothing(), nothing(), nothing(), pop(K::Packet, 0), pop(K::Conceal), put(1), pop(K::Conceal),
        put(3), pop(K::Packet, 3), end(4), pop(K::End)},
       4, false},
      {"sequence numbers wrap without a restart",
       {put(65534), nothing(), put(65535), nothing(), put(0), nothing(), put(1), pop(K::Packet, 65534), put(2),
        pop(K::Packet, 65535), pop(K::Packet, 0), pop(K::Packet, 1), pop(K::Packet, 2)},
       3, true},
      {"a packet 32 or more ahead restarts the stream",
       {put(0), nothing(), nothing(), nothing(), pop(K::Packet, 0), put(40), nothing(), nothing(), nothing(),
        pop(K::Packet, 40)},
       3, true},
      {"too much buffered: the oldest are skipped down to the target delay",
       {put(0), nothing(), nothing(), nothing(), pop(K::Packet, 0), put(1), put(2), put(3), put(4), put(5), put(6),
        put(7), put(8), put(9), put(10), pop(K::Packet, 8), pop(K::Packet, 9)},
       3, true},
  };
  for (const auto& c : cases) {
    Jitter j;
    run(j, c.steps, c.name);
    // The delay is only adjusted when a stream ends. In the late-packet cases it reads 4 only
    // after this call.
    j.finish();
    EXPECT_EQ(j.delay(), c.delayAfter) << c.name;
  }
  // talking() follows the stream.
  Jitter j;
  EXPECT_FALSE(j.talking());
  run(j, {put(3)}, "talking");
  EXPECT_TRUE(j.talking());
}

TEST(Jitter, DelayAdaptsBetweenStreamsWithinTwoToEight) {
  Jitter j;
  // Clean streams of 50 frames shorten the delay one step each, down to 2.
  uint16_t seq = 0;
  for (int want : {2, 2}) {
    // n is 50 + delay so that exactly 50 pops yield packets once the initial wait is over.
    run(j, steady(seq, 50 + j.delay(), j.delay()), "clean");
    // Jumping 60 ahead is more than the 32 that forces a restart, so each stream starts fresh.
    seq = uint16_t(seq + 60);
    j.finish();
    // From 3 the delay goes to 2 after the first stream and stays at 2 after the second, which
    // shows 2 is the floor.
    EXPECT_EQ(j.delay(), want);
  }
  // A stream of 49 frames leaves it alone.
  Jitter k;
  // 52 puts at delay 3 give 49 played frames, one short of the 50 that shorten the delay.
  run(k, steady(0, 49 + 3, 3), "short");
  k.finish();
  EXPECT_EQ(k.delay(), 3);
  // Each stream with a late packet lengthens it, up to 8; a second finish changes nothing.
  Jitter l;
  for (int want : {4, 5, 6, 7, 8, 8}) {
    std::vector<Step> s = {put(seq)};
    for (int i = 0; i < l.delay(); ++i) s.push_back(nothing());
    s.push_back(pop(PopKind::Packet, uint8_t(seq)));
    // seq-1 arrives after seq has already been played, so it is late.
    s.push_back(put(uint16_t(seq - 1)));
    run(l, s, "late");
    seq = uint16_t(seq + 100);
    l.finish();
    // Calling finish a second time must not count another stream or change the delay again.
    l.finish();
    EXPECT_EQ(l.delay(), want);
  }
  // One late packet per stream over six streams, even after the delay has reached its cap of 8.
  EXPECT_EQ(l.counts().late, 6u);
  EXPECT_EQ(l.counts().streams, 6u);
}

TEST(Mix, FalloffAndPlacement) {
  struct Fall {
    double dist, range, want;
  } falls[] = {
      {3, 50, 1}, {5, 50, 1}, {27.5, 50, 0.5}, {50, 50, 0}, {60, 50, 0},
      {2, 10, 1}, {6, 10, 0.5}, {15, 400, 1}, {207.5, 400, 0.5},
  };
  // The cases fit a linear drop from a full-gain distance down to zero at the range. For range 50,
  // gain is 1 up to 5 and the half point is (5+50)/2 = 27.5; for range 400 it is (15+400)/2 =
  // 207.5.
  for (const auto& f : falls) EXPECT_NEAR(falloff(f.dist, f.range), f.want, 1e-9) << f.dist << " of " << f.range;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Listener at0{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  const Listener longRight{{0, 0, 0}, {0, 1, 0}, {3, 0, 0}};  // not of unit length
  struct Place {
    const char* name;
    std::optional<Listener> l;
    bool located;
    double range;
    std::array<float, 3> pos;
    float left, right;
  } places[] = {
      {"10 m to the right, range 200", at0, true, 200, {10, 0, 0}, 0.3f, 1},
      {"10 m to the left, range 200", at0, true, 200, {-10, 0, 0}, 1, 0.3f},
      {"1 m to the right: equal", at0, true, 200, {1, 0, 0}, 1, 1},
      {"ahead: equal", at0, true, 200, {0, 10, 0}, 1, 1},
      {"beyond range", at0, true, 50, {60, 0, 0}, 0, 0},
      {"not located with a range", at0, false, 50, {nan, 0, 0}, 0, 0},
      {"not located, range 0", at0, false, 0, {nan, 0, 0}, 1, 1},
      {"far, range 0", at0, true, 0, {1e6, 0, 0}, 1, 1},
      {"no listener yet", std::nullopt, true, 50, {10, 0, 0}, 1, 1},
      {"a long right vector pans no further than 70 %", longRight, true, 200, {10, 0, 0}, 0.3f, 1},
      {"a long right vector, left side", longRight, true, 200, {-10, 0, 0}, 1, 0.3f},
  };
  // A side source pans to 0.3 on the far ear and 1 on the near one. A source ahead, or 1 m away,
  // gets equal gains. Range 0 gives full gain whether or not the source is located and at any
  // distance. With no listener the gains are 1 and 1.
  for (const auto& p : places) {
    const auto g = spatial(p.l, p.located, p.range, p.pos);
    EXPECT_NEAR(g[0], p.left, 1e-6) << p.name;
    EXPECT_NEAR(g[1], p.right, 1e-6) << p.name;
  }
}

TEST(Mix, SoftClipAndLevels) {
  struct Clip {
    float in;
    int16_t out;
  } clips[] = {{40000, 32574}, {30000, 29628}, {20000, 20000}, {-40000, -32574}, {-20000.7f, -20000},
               {26213, 26213}, {1e9f, 32767}, {-1e9f, -32767}, {0.9f, 0}};
  // Up to at least 26213 samples pass unchanged; 30000 becomes 29628 and 40000 becomes 32574. Huge
  // inputs cap at ±32767, and fractions truncate toward zero, so -20000.7 gives -20000 and 0.9
  // gives 0.
  for (const auto& c : clips) EXPECT_EQ(softClip(c.in), c.out) << c.in;

  // The two-argument form with zeros also returns the -100 floor.
  EXPECT_EQ(rmsDB(0, 0), -100);
  std::vector<int16_t> zeros(960, 0), full(960, 32767), tiny(960, 0);
  tiny[0] = 1;  // RMS far below 0.00001 of full scale
  EXPECT_EQ(rmsDB(zeros), -100);
  EXPECT_EQ(rmsDB(tiny), -100);
  // Full scale is 32767, so a constant 32767 gives 0 dB.
  EXPECT_NEAR(rmsDB(full), 0, 0.001);
  std::vector<int16_t> st(1920);
  // The samples are interleaved left and right. A left channel of 16384 is half scale:
  // 20·log10(16384/32767) ≈ -6.02 dB. The silent right channel gives the -100 floor.
  for (size_t i = 0; i < 960; ++i) st[2 * i] = 16384, st[2 * i + 1] = 0;
  const auto lv = stereoLevelDB(st);
  EXPECT_NEAR(lv[0], -6.02, 0.01);
  EXPECT_EQ(lv[1], -100);
}

}  // namespace
}  // namespace drovelin::voice
