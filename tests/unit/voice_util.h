// Helpers for the voice tests and benchmarks: a sound back end driven by hand, one frame at a
// time; test signals; a plain libopus reference; the two quality measures; and a seeded network
// between two engines.
#pragma once

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "protocol/protocol.h"
#include "voice/backend.h"
#include "voice/opus.h"

namespace drovelin::voice::testing {

// A back end whose devices have no threads: the test hands each microphone frame in and asks
// for each speaker frame, so the engine runs frame by frame on the test's thread. Opening the
// speakers renders four blocks first, as the real back ends do.
class ManualBackend final : public Backend {
 public:
  struct Shared {
    std::mutex mu;  // guards: the callbacks, held while one runs
    CaptureFn capture;
    RenderFn render;
    int opens = 0;
  };
  explicit ManualBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> Inputs() override { return std::vector<std::string>{"manual"}; }
  Result<std::vector<std::string>> Outputs() override { return std::vector<std::string>{"manual"}; }
  Result<std::unique_ptr<Device>> OpenCapture(const std::string&, CaptureFn cb) override {
    std::lock_guard lock(s_->mu);
    s_->capture = std::move(cb);
    ++s_->opens;
    return std::unique_ptr<Device>(new Dev(s_, true));
  }
  Result<std::unique_ptr<Device>> OpenPlayback(const std::string&, RenderFn cb) override {
    std::vector<int16_t> b(kPlaybackBlock);
    for (int i = 0; i < kPlaybackQueue; ++i) cb(b);
    std::lock_guard lock(s_->mu);
    s_->render = std::move(cb);
    ++s_->opens;
    return std::unique_ptr<Device>(new Dev(s_, false));
  }

 private:
  struct Dev final : Device {
    Dev(std::shared_ptr<Shared> s, bool capture) : s(std::move(s)), capture(capture) {}
    ~Dev() override { Close(); }
    void Close() override {
      std::lock_guard lock(s->mu);
      if (capture) s->capture = nullptr;
      else s->render = nullptr;
    }
    std::shared_ptr<Shared> s;
    bool capture;
  };
  std::shared_ptr<Shared> s_;
};

// The hand-driven devices of one engine.
struct Devices {
  std::shared_ptr<ManualBackend::Shared> s = std::make_shared<ManualBackend::Shared>();
  std::unique_ptr<Backend> backend() { return std::make_unique<ManualBackend>(s); }
  bool open() {
    std::lock_guard lock(s->mu);
    return s->capture && s->render;
  }
  bool closed() {
    std::lock_guard lock(s->mu);
    return !s->capture && !s->render;
  }
  // Hands one microphone frame in; false when the microphone is closed.
  bool capture(std::span<const int16_t> frame) {
    std::lock_guard lock(s->mu);
    if (!s->capture) return false;
    s->capture(frame);
    return true;
  }
  // One speaker frame (1,920 samples); empty when the speakers are closed.
  std::vector<int16_t> render() {
    std::vector<int16_t> out(kPlaybackBlock);
    std::lock_guard lock(s->mu);
    if (!s->render) return {};
    s->render(out);
    return out;
  }
};

// Test signals, 48 kHz mono.
inline std::vector<int16_t> constant(int16_t v, size_t n = kCaptureBlock) { return std::vector<int16_t>(n, v); }
inline std::vector<int16_t> tone(double hz, double amplitude, size_t n, size_t phase = 0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + phase) / 48000)));
  return s;
}
// A voice-like test signal: a gliding buzz with a few formant-like partials and a syllable
// envelope; deterministic for a seed.
inline std::vector<int16_t> speechLike(size_t n, uint32_t seed, double peak = 16384) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> x(n);
  double ph = 0, f0 = 110 + 60 * u(rng);
  const double f1 = 500 + 300 * u(rng), f2 = 1200 + 800 * u(rng);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000;
    const double f = f0 * (1 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t));
    ph += 2 * std::numbers::pi * f / 48000;
    double v = 0;
    for (int h = 1; h <= 12; ++h) {
      const double fh = f * h;
      const double w = 1 / (1 + std::pow((fh - f1) / 150, 2)) + 0.5 / (1 + std::pow((fh - f2) / 250, 2)) + 0.05;
      v += w * std::sin(h * ph) / h;
    }
    const double env = std::pow(std::sin(std::numbers::pi * std::fmod(t * 3.1, 1.0)), 2);
    x[i] = v * env + 0.01 * (u(rng) - 0.5);
  }
  double m = 1e-9;
  for (double v : x) m = std::max(m, std::fabs(v));
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(x[i] / m * peak));
  return s;
}

// Sentences of voice-like sound 1 s apart, peaks at -6 dBFS, with a click (a 1 ms burst at 0.8 of
// full scale) in the middle of each pause. `clicks` receives the clicks' sample positions.
inline std::vector<int16_t> sentences(int n, std::vector<size_t>* clicks) {
  std::vector<int16_t> s(size_t(kCaptureBlock) * 5, 0);
  for (int k = 0; k < n; ++k) {
    auto v = speechLike(48000 * 6 / 5, uint32_t(100 + k), 16384);
    s.insert(s.end(), v.begin(), v.end());
    const size_t pause = s.size();
    s.resize(s.size() + 48000, 0);
    const size_t at = pause + 24000 + size_t(k) * 131;  // not always at the same place in a frame
    for (size_t i = 0; i < 48; ++i) s[at + i] = int16_t(26000 * std::sin(2 * std::numbers::pi * 2400 * double(i) / 48000));
    if (clicks) clicks->push_back(at);
  }
  return s;
}

// For each click at a sample of the microphone signal: when B played it (the first sample of B's
// left channel above 21000 within 500 ms) less when A captured it, less `netDelayMs`. `spokenMs`
// and `heardMs` give the time of a microphone and an output sample; clicks not found are left out.
// `lags` (if given) receives each found click's offset in samples from the microphone to B's output.
inline std::vector<double> clickLatencies(std::span<const int16_t> outL, const std::vector<size_t>& clicks,
                                          const std::function<double(size_t)>& spokenMs,
                                          const std::function<double(size_t)>& heardMs, double netDelayMs,
                                          std::vector<long>* lags = nullptr) {
  std::vector<double> out;
  for (size_t at : clicks) {
    const double spoken = spokenMs(at);
    for (size_t j = 0; j < outL.size(); ++j) {
      const double heard = heardMs(j);
      if (heard < spoken) continue;
      if (heard > spoken + 500) break;
      if (std::abs(outL[j]) > 21000) {
        out.push_back(heard - spoken - netDelayMs);
        if (lags) lags->push_back(long(j) - long(at));
        break;
      }
    }
  }
  return out;
}

inline void writeMonoWav(const std::filesystem::path& p, std::span<const int16_t> s) {
  std::string h(44, '\0');
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + size_t(i)] = char(v >> (8 * i)); };
  auto put16 = [&](size_t at, uint16_t v) { h[at] = char(v), h[at + 1] = char(v >> 8); };
  std::memcpy(h.data(), "RIFF", 4);
  put32(4, uint32_t(36 + s.size() * 2));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(16, 16), put16(20, 1), put16(22, 1), put32(24, 48000), put32(28, 96000), put16(32, 2), put16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(40, uint32_t(s.size() * 2));
  std::ofstream out(p, std::ios::binary);
  out.write(h.data(), 44);
  out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}

// The samples of a WAV file the file back end wrote (a 44-byte header, then the data).
inline std::vector<int16_t> readWavData(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 44) return {};
  std::vector<int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// The left channel of interleaved stereo.
inline std::vector<int16_t> leftOf(std::span<const int16_t> st) {
  std::vector<int16_t> l(st.size() / 2);
  for (size_t i = 0; i < l.size(); ++i) l[i] = st[2 * i];
  return l;
}

// The best normalised cross-correlation of b against a over lags 0..maxLag (b delayed);
// answers the correlation and sets `lag`.
inline double bestLagCorrelation(std::span<const int16_t> a, std::span<const int16_t> b, int maxLag, int* lag = nullptr) {
  double best = -2;
  int bestLag = 0;
  for (int L = 0; L <= maxLag; ++L) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i + size_t(L) < b.size() && i < a.size(); ++i) {
      const double x = a[i], y = b[i + size_t(L)];
      ab += x * y, aa += x * x, bb += y * y;
    }
    const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    if (c > best) best = c, bestLag = L;
  }
  if (lag) *lag = bestLag;
  return best;
}

// Band envelopes: short-time energies (20 ms windows) in 20 bands spaced evenly on a log scale
// from 100 Hz to 8 kHz (the voice band: at 24 kbit/s with its redundancy on, the encoder codes
// wideband, and what lies above would measure the bandwidth rather than the losses), by a plain DFT of each window over the bands' bins; the measure is the
// correlation of the log envelopes of a and b (b shifted by `lag` samples), over the windows
// where a is not silent (above -50 dBFS), so that codec noise in pauses does not count.
inline double bandEnvelopeCorrelation(std::span<const int16_t> a, std::span<const int16_t> b, int lag) {
  constexpr int kWin = 960, kBands = 20;
  struct Table {
    int firstBin, bins;
    std::vector<double> re, im;  // [bin - firstBin][i], with the Hann window folded in
    std::vector<int> bandOf;
  };
  static const Table t = [] {
    Table t;
    t.firstBin = int(100.0 * kWin / 48000);
    const int last = int(8000.0 * kWin / 48000);
    t.bins = last - t.firstBin;
    t.re.resize(size_t(t.bins) * kWin), t.im.resize(size_t(t.bins) * kWin), t.bandOf.resize(size_t(t.bins));
    for (int k = 0; k < t.bins; ++k) {
      const int bin = t.firstBin + k;
      const double hz = bin * 48000.0 / kWin;
      t.bandOf[size_t(k)] = std::clamp(int(std::log(hz / 100) / std::log(80.0) * kBands), 0, kBands - 1);
      for (int i = 0; i < kWin; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kWin);
        t.re[size_t(k) * kWin + size_t(i)] = w * std::cos(2 * std::numbers::pi * bin * i / kWin);
        t.im[size_t(k) * kWin + size_t(i)] = w * std::sin(2 * std::numbers::pi * bin * i / kWin);
      }
    }
    return t;
  }();
  std::vector<double> ea, eb;
  auto bands = [&](std::span<const int16_t> x, size_t at, std::vector<double>& out) {
    double e[kBands] = {};
    for (int k = 0; k < t.bins; ++k) {
      double re = 0, im = 0;
      const double* cr = &t.re[size_t(k) * kWin];
      const double* ci = &t.im[size_t(k) * kWin];
      for (int i = 0; i < kWin; ++i) re += cr[i] * x[at + size_t(i)], im += ci[i] * x[at + size_t(i)];
      e[t.bandOf[size_t(k)]] += re * re + im * im;
    }
    for (double v : e) out.push_back(std::log10(v + 1e3));
  };
  for (size_t at = 0; at + kWin <= a.size() && at + size_t(lag) + kWin <= b.size(); at += kWin) {
    double sq = 0;
    for (size_t i = 0; i < kWin; ++i) sq += double(a[at + i]) * a[at + i];
    if (std::sqrt(sq / kWin) / 32768 < 0.00316) continue;
    bands(a, at, ea);
    bands(b, at + size_t(lag), eb);
  }
  double ma = 0, mb = 0;
  for (size_t i = 0; i < ea.size(); ++i) ma += ea[i], mb += eb[i];
  ma /= double(std::max<size_t>(ea.size(), 1)), mb /= double(std::max<size_t>(eb.size(), 1));
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < ea.size(); ++i)
    ab += (ea[i] - ma) * (eb[i] - mb), aa += (ea[i] - ma) * (ea[i] - ma), bb += (eb[i] - mb) * (eb[i] - mb);
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// A voice packet as the engine sends it: "V", sequence, position, Opus bytes.
struct Sent {
  uint16_t seq = 0;
  std::array<float, 3> pos{};
  std::string opus;
};
inline Sent parseSent(std::string_view p) {
  Sent s;
  s.seq = uint16_t(uint8_t(p[1]) | uint8_t(p[2]) << 8);
  std::memcpy(s.pos.data(), p.data() + 3, 12);
  s.opus = std::string(p.substr(15));
  return s;
}

// A seeded network: independent and bursty (Gilbert) loss, a constant delay with jitter (and so
// reordering), and duplicates. Times are in 20 ms ticks and milliseconds; everything is decided
// when a packet is sent, so a run is reproducible from its seed.
struct NetConditions {
  const char* name = "clean";
  double loss = 0;         // independent loss probability
  double burstEnter = 0;   // Gilbert: chance to enter the bad state per packet
  double burstStay = 0;    // chance to stay in the bad state (every packet there is lost)
  double delayMs = 0;      // constant one-way delay
  double jitterMs = 0;     // uniform 0..jitterMs extra
  double tailMs = 0;       // heavy tail: Pareto extra with this scale (0: none)
  double duplicate = 0;    // chance of a second copy
  uint32_t seed = 1;
};

class Net {
 public:
  struct Fate {
    uint16_t seq;
    bool lost;
    double arriveMs;  // first copy
    bool duplicated;
  };
  explicit Net(NetConditions c) : c_(c), rng_(c.seed) {}
  // A packet sent at `nowMs`.
  void send(std::string packet, double nowMs) {
    std::uniform_real_distribution<double> u(0, 1);
    const bool burstLost = bad_ ? u(rng_) < c_.burstStay : u(rng_) < c_.burstEnter;
    bad_ = burstLost;
    const bool lost = burstLost || u(rng_) < c_.loss;
    double extra = c_.jitterMs * u(rng_);
    if (c_.tailMs > 0) extra += c_.tailMs * (std::pow(1 - u(rng_), -1 / 1.5) - 1);
    const bool dup = u(rng_) < c_.duplicate;
    const double dupExtra = c_.jitterMs * u(rng_);
    Fate f{uint16_t(uint8_t(packet[1]) | uint8_t(packet[2]) << 8), lost, nowMs + c_.delayMs + extra, dup};
    fates_.push_back(f);
    if (lost) return;
    queue_.push_back({f.arriveMs, order_++, packet});
    if (dup) queue_.push_back({nowMs + c_.delayMs + dupExtra, order_++, std::move(packet)});
  }
  // Packets due by `nowMs`, in arrival order.
  std::vector<std::string> due(double nowMs) {
    std::sort(queue_.begin(), queue_.end(), [](const auto& a, const auto& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    std::vector<std::string> out;
    while (!queue_.empty() && queue_.front().at <= nowMs) {
      out.push_back(std::move(queue_.front().data));
      queue_.pop_front();
    }
    return out;
  }
  const std::vector<Fate>& fates() const { return fates_; }

 private:
  struct Item {
    double at;
    uint64_t order;
    std::string data;
  };
  NetConditions c_;
  std::mt19937 rng_;
  bool bad_ = false;
  uint64_t order_ = 0;
  std::deque<Item> queue_;
  std::vector<Fate> fates_;
};

// Hands the packets the network has due at `nowMs` to `sink` as player `pid`'s voice. `mu` guards
// the network (the sender adds to it from its own thread); it is not held while the sink takes them.
inline void deliverDue(Net& net, std::mutex& mu, double nowMs, protocol::VoiceSink& sink, int pid) {
  std::vector<std::string> due;
  {
    std::lock_guard g(mu);
    due = net.due(nowMs);
  }
  for (const auto& p : due) {
    protocol::VoiceFrame f;
    const Sent s = parseSent(p);
    f.pid = pid;
    f.seq = s.seq;
    f.pos = s.pos;
    f.opus = std::string_view(p).substr(15);
    sink.Receive(f);
  }
}

// A plain libopus encoder set up as the engine sets up its own (24 kbit/s, complexity 8, voice,
// in-band FEC for 10 % loss): the reference that figures and benchmarks compare against.
inline OpusEncoder* newReferenceEncoder() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (enc == nullptr) return nullptr;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  return enc;
}

// Every whole 20 ms frame of a 48 kHz mono signal through one reference encoder, as packets.
inline std::vector<std::string> encodeReference(std::span<const int16_t> signal) {
  constexpr size_t kFrameSamples = 960;
  std::vector<std::string> out;
  OpusEncoder* enc = newReferenceEncoder();
  if (enc == nullptr) return out;
  unsigned char buf[400];
  for (size_t at = 0; at + kFrameSamples <= signal.size(); at += kFrameSamples) {
    const int n = opus_encode(enc, signal.data() + at, int(kFrameSamples), buf, sizeof buf);
    out.emplace_back(reinterpret_cast<const char*>(buf), size_t(std::max(n, 0)));
  }
  opus_encoder_destroy(enc);
  return out;
}

}  // namespace drovelin::voice::testing
