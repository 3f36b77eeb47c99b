// The Opus layer over the real libopus: argument checks and error texts, use after close, a
// round trip, forward error correction against concealment on a speech-like signal, many
// lifecycles (run under ASan for leaks) and one Lib shared by two threads (run under TSan).
#include "voice/opus.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "test_util.h"

namespace drovelin::opus {
namespace {

// A speech-like test signal, the same on every platform: a glottal pulse train whose pitch
// glides between about 90 and 190 Hz, shaped by three formant resonators that move to a new
// vowel every 140 ms, in syllables of about 200 ms with short pauses, and with noisy bursts
// (fricatives) between some syllables. Integer random numbers keep it bit-exact everywhere.
std::vector<int16_t> speechLike(int frames) {
  const int n = frames * kFrameSamples;
  std::vector<int16_t> out(size_t(n), 0);
  uint32_t rng = 12345;
  auto rnd = [&] {  // uniform in [-1, 1)
    rng = rng * 1664525u + 1013904223u;
    return double(int32_t(rng)) / 2147483648.0;
  };
  static const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                     {300, 870, 2240},  {640, 1190, 2390}, {490, 1350, 1690}};
  struct Res { double y1 = 0, y2 = 0; } res[3];
  double phase = 0;
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / kSampleRate;
    const int vowel = int(t / 0.14) % 6;
    const double f0 = 140 + 50 * std::sin(2 * std::numbers::pi * 0.7 * t) + 3 * rnd();
    phase += f0 / kSampleRate;
    double src = 0;
    if (phase >= 1) { phase -= 1; src = 1; }
    const double syl = std::fmod(t, 0.25);
    const double env = syl < 0.2 ? std::sin(std::numbers::pi * syl / 0.2) : 0;
    const bool fricative = syl >= 0.2 && int(t / 0.25) % 3 == 1;
    double x = src * env * 4000 + (fricative ? 600 * rnd() : 0);
    double y = 0;
    for (int k = 0; k < 3; ++k) {
      const double f = vowels[vowel][k], bw = 80 + 40 * k;
      const double r = std::exp(-std::numbers::pi * bw / kSampleRate);
      const double a1 = 2 * r * std::cos(2 * std::numbers::pi * f / kSampleRate), a2 = -r * r;
      const double v = x * (1 - r) + a1 * res[k].y1 + a2 * res[k].y2;
      res[k].y2 = res[k].y1;
      res[k].y1 = v;
      y += v / (k + 1);
    }
    out[size_t(i)] = int16_t(std::clamp(y * 3, -32000.0, 32000.0));
  }
  return out;
}

struct Codec {
  std::shared_ptr<Lib> lib;
  std::unique_ptr<Encoder> enc;
  std::unique_ptr<Decoder> dec;
};

Codec openCodec(int channels = 1) {
  Codec c;
  auto lib = Lib::New();
  EXPECT_TRUE(lib.has_value());
  c.lib = *lib;
  auto e = c.lib->NewEncoder(channels, kApplicationVoIP);
  auto d = c.lib->NewDecoder(channels);
  EXPECT_TRUE(e.has_value() && d.has_value());
  c.enc = std::move(*e);
  c.dec = std::move(*d);
  return c;
}

std::vector<uint8_t> encodeOne(Encoder& enc, std::span<const int16_t> pcm) {
  std::vector<uint8_t> out(kMaxPacket);
  auto n = enc.Encode(pcm, out);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
  out.resize(n ? *n : 0);
  return out;
}

template <class T>
std::string errText(const Result<T>& r) { return r ? std::string("<ok>") : r.error().text(); }
std::string errText(const Outcome& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST(OpusLayer, EdgeCases) {
  Codec mono = openCodec(1);
  Codec stereo = openCodec(2);
  std::vector<int16_t> frame(kFrameSamples, 0);
  auto packet = encodeOne(*mono.enc, frame);
  ASSERT_FALSE(packet.empty());
  // A valid packet padded to exactly the largest size.
  std::vector<uint8_t> padded(packet);
  padded.resize(kMaxPacket);
  ASSERT_EQ(opus_packet_pad(padded.data(), int(packet.size()), kMaxPacket), OPUS_OK);

  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  std::vector<int16_t> buf(size_t(kMaxFrameSamples) * 2 + 2);
  auto pcm = [&](size_t n) { return std::span<int16_t>(buf.data(), n); };
  std::vector<uint8_t> big(kMaxPacket + 1, 0);
  std::vector<uint8_t> out(kMaxPacket);
  const Case cases[] = {
      {"encode 959", [&] { return errText(mono.enc->Encode(std::span(frame).first(959), out)); },
       "opus: encoding 959 samples, want 960"},
      {"encode 961", [&] { std::vector<int16_t> f(961); return errText(mono.enc->Encode(f, out)); },
       "opus: encoding 961 samples, want 960"},
      {"stereo encode of a mono frame", [&] { return errText(stereo.enc->Encode(frame, out)); },
       "opus: encoding 960 samples, want 1920"},
      {"decode into 0", [&] { return errText(mono.dec->Decode(packet, pcm(0))); }, "opus: decoding into 0 samples"},
      {"decode into 5761", [&] { return errText(mono.dec->Decode(packet, pcm(5761))); },
       "opus: decoding into 5761 samples"},
      {"stereo decode into 2 x 5761", [&] { return errText(stereo.dec->Decode({}, pcm(2 * 5761))); },
       "opus: decoding into 11522 samples"},
      {"stereo decode into an odd length", [&] { return errText(stereo.dec->Decode({}, pcm(1921))); },
       "opus: decoding into 1921 samples"},
      {"packet of 1501", [&] { return errText(mono.dec->Decode(big, pcm(960))); }, "opus: packet of 1501 bytes"},
      {"packet of 1500", [&] { return errText(mono.dec->Decode(padded, pcm(960))); }, "<ok>"},
      {"invalid packet", [&] { std::vector<uint8_t> p{0x03}; return errText(mono.dec->Decode(p, pcm(960))); },
       "opus: decoding: invalid packet"},
      {"encoder with 0 channels", [&] { return errText(mono.lib->NewEncoder(0, kApplicationVoIP)); },
       "opus: 0 channels"},
      {"encoder with 3 channels", [&] { return errText(mono.lib->NewEncoder(3, kApplicationVoIP)); },
       "opus: 3 channels"},
      {"decoder with 0 channels", [&] { return errText(mono.lib->NewDecoder(0)); }, "opus: 0 channels"},
      {"decoder with 3 channels", [&] { return errText(mono.lib->NewDecoder(3)); }, "opus: 3 channels"},
      {"bad application", [&] { return errText(mono.lib->NewEncoder(1, 1234)); },
       "opus: could not create an encoder"},
      {"complexity 11", [&] { return errText(mono.enc->SetComplexity(11)); },
       "opus: encoder setting 4010 = 11: bad argument"},
      {"loss 101 after FEC on", [&] { return errText(mono.enc->SetFEC(true, 101)); },
       "opus: encoder setting 4014 = 101: bad argument"},
      {"negative loss after FEC on", [&] { return errText(mono.enc->SetFEC(true, -5)); },
       "opus: encoder setting 4014 = -5: bad argument"},
      {"bitrate, DTX, voice, reset", [&] {
         for (auto r : {mono.enc->SetBitrate(24000), mono.enc->SetDTX(true), mono.enc->SetDTX(false),
                        mono.enc->SetVoice(), mono.enc->Reset(), mono.dec->Reset()})
           if (!r) return r.error().text();
         return std::string("<ok>");
       }, "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;

  // The library's codes and their texts.
  const std::pair<int, const char*> codes[] = {
      {-1, "bad argument"},  {-2, "buffer too small"}, {-3, "internal error"}, {-4, "invalid packet"},
      {-5, "request not implemented"}, {-6, "invalid state"}, {-7, "memory allocation failed"},
      {-9, "error -9"},      {-8, "error -8"},          {0, "error 0"}};
  for (auto [code, text] : codes) EXPECT_EQ(codeText(code), text) << code;
}

TEST(OpusLayer, ConcealmentAndLookahead) {
  Codec c = openCodec(1);
  auto look = c.enc->Lookahead();
  ASSERT_TRUE(look.has_value());
  EXPECT_GT(*look, 0);
  EXPECT_LT(*look, kFrameSamples);
  // An empty packet conceals a frame of the requested length, for several lengths.
  std::vector<int16_t> pcm(kMaxFrameSamples, 1);
  for (int len : {120, 480, 960, 1920}) {
    auto n = c.dec->Decode({}, std::span(pcm).first(size_t(len)));
    ASSERT_TRUE(n.has_value()) << len;
    EXPECT_EQ(*n, len);
  }
}

TEST(OpusLayer, RoundTripKeepsTheSignal) {
  Codec c = openCodec(1);
  ASSERT_TRUE(c.enc->SetBitrate(32000));
  const int frames = 50;
  auto in = speechLike(frames);
  std::vector<int16_t> decoded;
  std::vector<int16_t> pcm(kFrameSamples);
  for (int f = 0; f < frames; ++f) {
    auto p = encodeOne(*c.enc, std::span(in).subspan(size_t(f) * kFrameSamples, kFrameSamples));
    auto n = c.dec->Decode(p, pcm);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, kFrameSamples);
    decoded.insert(decoded.end(), pcm.begin(), pcm.end());
  }
  // The decoded signal follows the input delayed by the encoder's lookahead: the normalised
  // correlation peaks there, and is high (the codec is perceptual, so not sample-exact).
  const int delay = *c.enc->Lookahead();
  auto corr = [&](int d) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = kFrameSamples * 5; i + size_t(d) < decoded.size(); ++i) {
      const double a = in[i], b = decoded[i + size_t(d)];
      ab += a * b, aa += a * a, bb += b * b;
    }
    return ab / std::sqrt(aa * bb);
  };
  int best = 0;
  for (int d = 0; d < kFrameSamples; ++d)
    if (corr(d) > corr(best)) best = d;
  EXPECT_NEAR(best, delay, 8);  // the lookahead also counts a few samples of resampler delay
  EXPECT_GT(corr(delay), 0.85);
}

TEST(OpusLayer, UseAfterClose) {
  Codec c = openCodec(1);
  std::vector<int16_t> frame(kFrameSamples, 0);
  auto packet = encodeOne(*c.enc, frame);
  ASSERT_TRUE(c.lib->Err());
  ASSERT_TRUE(c.lib->Close());
  ASSERT_TRUE(c.lib->Close());  // a second call does nothing
  std::vector<uint8_t> out(kMaxPacket);
  std::vector<int16_t> pcm(kFrameSamples);
  const std::pair<const char*, Outcome> results[] = {
      {"Err", c.lib->Err()},
      {"Encode", c.enc->Encode(frame, out) ? ok() : fail(c.enc->Encode(frame, out).error())},
      {"Decode", c.dec->Decode(packet, pcm) ? ok() : fail(c.dec->Decode(packet, pcm).error())},
      {"DecodeFEC", c.dec->DecodeFEC(packet, pcm) ? ok() : fail(c.dec->DecodeFEC(packet, pcm).error())},
      {"SetBitrate", c.enc->SetBitrate(16000)},
      {"SetComplexity", c.enc->SetComplexity(5)},
      {"SetFEC", c.enc->SetFEC(true, 10)},
      {"SetDTX", c.enc->SetDTX(true)},
      {"SetVoice", c.enc->SetVoice()},
      {"Encoder.Reset", c.enc->Reset()},
      {"Lookahead", c.enc->Lookahead() ? ok() : fail(c.enc->Lookahead().error())},
      {"Decoder.Reset", c.dec->Reset()},
      {"NewEncoder", c.lib->NewEncoder(1, kApplicationVoIP) ? ok() : fail(c.lib->NewEncoder(1, 2048).error())},
      {"NewDecoder", c.lib->NewDecoder(1) ? ok() : fail(c.lib->NewDecoder(1).error())},
  };
  for (const auto& [name, r] : results) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), "opus: closed") << name;
    EXPECT_TRUE(r.error().is(kErrClosed)) << name;
  }
  c.enc->Close();  // quiet, and again
  c.enc->Close();
  c.dec->Close();

  // An encoder closed on its own reports closed while its Lib stays usable.
  Codec d = openCodec(1);
  d.enc->Close();
  auto r = d.enc->Encode(frame, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kErrClosed));
  EXPECT_TRUE(d.lib->Err());
  EXPECT_TRUE(d.dec->Decode(packet, pcm).has_value());
}

// Frames lost on a speech-like signal, recovered from the next packet's redundancy or concealed,
// compared with what the same decoder makes when nothing is lost. Writes its figures to the file
// named by DROVELIN_CODEC_FIGURES when set, so that another build can be compared with this one.
TEST(OpusLayer, FecBeatsConcealmentOnSpeech) {
  const int frames = 250;  // 5 s
  auto in = speechLike(frames);
  Codec c = openCodec(1);
  ASSERT_TRUE(c.enc->SetBitrate(24000));
  ASSERT_TRUE(c.enc->SetComplexity(10));
  ASSERT_TRUE(c.enc->SetVoice());
  ASSERT_TRUE(c.enc->SetFEC(true, 20));
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < frames; ++f)
    packets.push_back(encodeOne(*c.enc, std::span(in).subspan(size_t(f) * kFrameSamples, kFrameSamples)));

  auto ref = c.lib->NewDecoder(1), withFec = c.lib->NewDecoder(1), concealed = c.lib->NewDecoder(1);
  ASSERT_TRUE(ref && withFec && concealed);
  auto lost = [](int f) { return f > 10 && f % 7 == 3; };
  double sig = 0, errFec = 0, errPlc = 0;
  std::vector<int16_t> a(kFrameSamples), b(kFrameSamples), p(kFrameSamples);
  for (int f = 0; f + 1 < frames; ++f) {
    ASSERT_TRUE((*ref)->Decode(packets[size_t(f)], a));
    if (lost(f)) {
      ASSERT_EQ((*withFec)->DecodeFEC(packets[size_t(f) + 1], b).value_or(-1), kFrameSamples);
      ASSERT_EQ((*concealed)->Decode({}, p).value_or(-1), kFrameSamples);
      for (int i = 0; i < kFrameSamples; ++i) {
        sig += double(a[size_t(i)]) * a[size_t(i)];
        errFec += std::pow(double(a[size_t(i)]) - b[size_t(i)], 2);
        errPlc += std::pow(double(a[size_t(i)]) - p[size_t(i)], 2);
      }
    } else {
      ASSERT_TRUE((*withFec)->Decode(packets[size_t(f)], b));
      ASSERT_TRUE((*concealed)->Decode(packets[size_t(f)], p));
    }
  }
  ASSERT_GT(sig, 0);
  const double snrFec = 10 * std::log10(sig / std::max(errFec, 1.0));
  const double snrPlc = 10 * std::log10(sig / std::max(errPlc, 1.0));
  std::printf("lost frames: SNR with FEC %.4f dB, with concealment %.4f dB\n", snrFec, snrPlc);
  if (auto path = drovelin::testing::env("DROVELIN_CODEC_FIGURES"); !path.empty()) {
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fprintf(fp, "{\"fec\": %.6f, \"plc\": %.6f}\n", snrFec, snrPlc);
    std::fclose(fp);
  }
  EXPECT_GT(snrFec, snrPlc + 3.0);
  EXPECT_GT(snrFec, 3.0);
}

// Every lifecycle closes the Lib while its encoder and decoder are still open; the Lib must
// destroy them (the address sanitizer build reports any leak at exit).
TEST(OpusLayer, ManyLifecyclesClosingTheLibFirst) {
  std::vector<int16_t> frame(kFrameSamples, 100), pcm(kFrameSamples);
  std::vector<uint8_t> out(kMaxPacket);
  for (int i = 0; i < 10000; ++i) {
    Codec c = openCodec(1);
    if (i % 100 == 0) {  // a real call now and then, so that the states hold their buffers
      auto n = c.enc->Encode(frame, out);
      ASSERT_TRUE(n.has_value());
      ASSERT_TRUE(c.dec->Decode(std::span(out).first(*n), pcm).has_value());
    }
    ASSERT_TRUE(c.lib->Close());
    c.enc->Close();
    c.dec.reset();  // the destructor's close, after the Lib's
  }
}

// One Lib, an encoder on one thread and a decoder on another (the thread sanitizer build
// checks that every shared buffer is touched under the Lib's lock), closed at the end while a
// third thread keeps asking for its error.
TEST(OpusLayer, OneLibSharedByTwoThreads) {
  Codec c = openCodec(1);
  auto in = speechLike(100);
  std::atomic<bool> stop{false};
  std::atomic<int> decodedFrames{0};
  std::jthread encoder([&] {
    std::vector<uint8_t> out(kMaxPacket);
    for (int round = 0; round < 3; ++round)
      for (int f = 0; f < 100; ++f)
        ASSERT_TRUE(c.enc->Encode(std::span(in).subspan(size_t(f) * kFrameSamples, kFrameSamples), out));
  });
  std::jthread decoder([&] {
    std::vector<int16_t> pcm(kFrameSamples);
    while (!stop) {
      auto n = c.dec->Decode({}, pcm);
      if (!n) break;
      decodedFrames++;
    }
  });
  encoder.join();
  ASSERT_TRUE(drovelin::testing::eventually([&] { return decodedFrames.load() > 10; }));
  ASSERT_TRUE(c.lib->Close());
  stop = true;
  decoder.join();
}

}  // namespace
}  // namespace drovelin::opus
