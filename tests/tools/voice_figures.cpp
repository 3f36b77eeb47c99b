// Figures for the end-to-end voice tests, over WAV files (48 kHz, 16-bit):
//   voice_figures reference IN.wav LOSS SEED OUT.wav
//     the codec alone: IN through libopus with the launcher's encoder settings (forward error
//     correction on), packets lost independently with probability LOSS (seeded), decoded with the
//     next packet's redundancy for a single gap and concealment for up to five; OUT is mono
//   voice_figures measure SPOKEN.wav HEARD.wav
//     finds where SPOKEN lies in HEARD (the left channel when stereo), stretch of speech by
//     stretch, and prints {"corr": best-lag correlation, "bands": band-envelope correlation,
//     "stretches": count, "lagMs": [offset of each]}
#include <opus/opus.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "voice_util.h"

using namespace drovelin::voice::testing;

namespace {

constexpr int kFrame = 960;

struct Wav {
  int channels = 0;
  std::vector<int16_t> samples;
};

bool readWav(const char* path, Wav& w) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  auto le32 = [&](size_t at) { uint32_t v; std::memcpy(&v, b.data() + at, 4); return v; };
  auto le16 = [&](size_t at) { uint16_t v; std::memcpy(&v, b.data() + at, 2); return v; };
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t len = le32(at + 4);
    const size_t body = at + 8;
    if (b.compare(at, 4, "fmt ") == 0) {
      if (le16(body) != 1 || le32(body + 4) != 48000 || le16(body + 14) != 16) return false;
      w.channels = le16(body + 2);
    } else if (b.compare(at, 4, "data") == 0) {
      // A recording cut off before its header was finished: take what is there.
      if (len == 0 || len > b.size() - body) len = uint32_t(b.size() - body);
      w.samples.resize(len / 2);
      std::memcpy(w.samples.data(), b.data() + body, w.samples.size() * 2);
      return w.channels > 0;
    }
    at = body + len + (len & 1);
  }
  return false;
}

std::vector<int16_t> mono(const Wav& w) {
  if (w.channels == 1) return w.samples;
  std::vector<int16_t> m(w.samples.size() / size_t(w.channels));
  for (size_t i = 0; i < m.size(); ++i) m[i] = w.samples[i * size_t(w.channels)];
  return m;
}

int reference(const char* in, double loss, unsigned seed, const char* out) {
  Wav w;
  if (!readWav(in, w) || w.channels != 1) return std::fprintf(stderr, "%s: not 48 kHz 16-bit mono\n", in), 2;
  const std::vector<std::string> packets = encodeReference(w.samples);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<bool> arrived(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) arrived[i] = u(rng) >= loss;
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> pcm(kFrame), all;
  int misses = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto p = [&](size_t k) { return reinterpret_cast<const unsigned char*>(packets[k].data()); };
    if (arrived[i]) {
      opus_decode(dec, p(i), opus_int32(packets[i].size()), pcm.data(), kFrame, 0);
      misses = 0;
    } else if (++misses, i + 1 < packets.size() && arrived[i + 1]) {
      opus_decode(dec, p(i + 1), opus_int32(packets[i + 1].size()), pcm.data(), kFrame, 1);
    } else if (misses <= 5) {
      opus_decode(dec, nullptr, 0, pcm.data(), kFrame, 0);
    } else {
      std::fill(pcm.begin(), pcm.end(), int16_t(0));
    }
    all.insert(all.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(dec);
  writeMonoWav(out, all);
  return 0;
}

// Energy envelope in windows of `win` samples.
std::vector<double> envelope(std::span<const int16_t> x, size_t win) {
  std::vector<double> e(x.size() / win);
  for (size_t k = 0; k < e.size(); ++k) {
    double s = 0;
    for (size_t i = 0; i < win; ++i) s += std::abs(double(x[k * win + i]));
    e[k] = s / double(win);
  }
  return e;
}

// The lag (in windows) of b against a with the best normalised envelope correlation, within
// [lo, hi].
long bestEnvelopeLag(const std::vector<double>& a, const std::vector<double>& b, long lo, long hi) {
  // Normalised by all of a's energy, so that a lag where only a little of a overlaps b scores low.
  double aa = 0;
  for (double v : a) aa += v * v;
  double best = -2;
  long at = lo;
  for (long L = std::max(0L, lo); L <= hi; ++L) {
    double ab = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i + size_t(L) < b.size(); ++i) ab += a[i] * b[i + size_t(L)], bb += b[i + size_t(L)] * b[i + size_t(L)];
    const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    if (c > best) best = c, at = L;
  }
  return at;
}

// Each talk spurt has a latency of its own (a new stream starts when its first packet comes, and
// the buffer's delay adapts between streams), so the measures are taken per stretch of speech
// (runs of 10 ms windows above -40 dBFS, joined across pauses under 0.3 s), each at its own best
// lag near the whole recording's, and averaged weighted by the stretches' lengths.
int measureFiles(const char* spokenPath, const char* heardPath) {
  Wav ws, wh;
  if (!readWav(spokenPath, ws) || !readWav(heardPath, wh)) return std::fprintf(stderr, "cannot read the files\n"), 2;
  const auto a = mono(ws), b = mono(wh);
  if (b.size() < a.size() / 2) return std::fprintf(stderr, "the recording is too short\n"), 2;
  const auto ea10 = envelope(a, 480), eb10 = envelope(b, 480);
  const long coarse = bestEnvelopeLag(ea10, eb10, 0, long(eb10.size()));
  // Stretches of speech in a, in 10 ms windows.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t k = 0; k < ea10.size(); ++k) {
    if (ea10[k] < 32768 * 0.01) continue;
    if (!runs.empty() && k - runs.back().second <= 30) runs.back().second = k + 1;
    else runs.push_back({k, k + 1});
  }
  double corrSum = 0, bandSum = 0, weight = 0;
  std::string lags;
  for (auto [k0, k1] : runs) {
    const size_t from = k0 > 10 ? (k0 - 10) * 480 : 0, to = std::min(a.size(), (k1 + 10) * 480);
    if (to - from < 4800) continue;
    const auto seg = std::span(a).subspan(from, to - from);
    // Within 250 ms of the whole recording's lag: 1 ms envelopes, then samples.
    const auto es = envelope(seg, 48), eb = envelope(b, 48);
    const long base = long(from / 48) + coarse * 10;
    std::vector<double> ebShift;
    const long lo = std::max(0L, base - 250);
    for (size_t i = size_t(lo); i < eb.size(); ++i) ebShift.push_back(eb[i]);
    const long fine = lo + bestEnvelopeLag(es, ebShift, 0, 500);
    const long at = std::max(0L, fine * 48 - 96);
    if (size_t(at) + seg.size() + 192 > b.size()) continue;
    int best = 0;
    const double c = bestLagCorrelation(seg, std::span(b).subspan(size_t(at)), 192, &best);
    const double bands = bandEnvelopeCorrelation(seg, std::span(b).subspan(size_t(at)), best);
    const double w = double(seg.size());
    corrSum += c * w, bandSum += bands * w, weight += w;
    lags += (lags.empty() ? "" : ", ") + std::to_string(double(long(at) + best - long(from)) / 48);
  }
  if (weight == 0) return std::fprintf(stderr, "no speech found\n"), 2;
  std::printf("{\"corr\": %.5f, \"bands\": %.5f, \"stretches\": %zu, \"lagMs\": [%s]}\n", corrSum / weight,
              bandSum / weight, runs.size(), lags.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "reference" && argc == 6) return reference(argv[2], std::atof(argv[3]), unsigned(std::atol(argv[4])), argv[5]);
  if (cmd == "measure" && argc == 4) return measureFiles(argv[2], argv[3]);
  std::fprintf(stderr, "usage: voice_figures reference IN.wav LOSS SEED OUT.wav | measure SPOKEN.wav HEARD.wav\n");
  return 2;
}
