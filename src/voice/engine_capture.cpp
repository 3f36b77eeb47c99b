// The capture callback: microphone gain, level meter, the talk decision, encoding and sending.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/strf.h"
#include "voice/engine.h"
#include "voice/mix.h"

namespace drovelin::voice {
namespace {

constexpr auto kPttTail = std::chrono::milliseconds(300);  // set by SetPTT on release
constexpr auto kVadHang = std::chrono::milliseconds(500);
constexpr size_t kHeader = 15;

void putLE(std::string& out, const void* p, size_t n) {
  // Little-endian hosts only (x86-64 on both platforms): the bytes go as they are in memory.
  out.append(static_cast<const char*>(p), n);
}

}  // namespace

opus::Encoder* Engine::encoder() {
  if (enc_) return enc_.get();
  if (encFail_) return nullptr;
  auto lib = opus::Lib::New();
  Outcome r = ok();
  std::unique_ptr<opus::Encoder> enc;
  if (!lib) {
    r = fail(lib.error());
  } else {
    auto e = (*lib)->NewEncoder(1, opus::kApplicationVoIP);
    if (!e) {
      r = fail(e.error());
    } else {
      enc = std::move(*e);
      r = enc->SetBitrate(24000);
      if (r) r = enc->SetComplexity(8);
      if (r) r = enc->SetVoice();
      if (r) r = enc->SetFEC(encoderFec_.load(), 10);
    }
  }
  if (!r) {
    encFail_ = true;
    log(strf("voice: cannot start the Opus encoder: %s", r.error().text()));
    enc.reset();
    if (lib) (void)(*lib)->Close();
    return nullptr;
  }
  encLib_ = std::move(*lib);
  enc_ = std::move(enc);
  return enc_.get();
}

void Engine::deliver(const std::array<float, 3>& pos, std::span<const uint8_t> opus, bool testing,
                     const SharedSend& send) {
  out_.clear();
  out_.push_back('V');
  const uint16_t seq = seq_++;
  const uint8_t s[2] = {uint8_t(seq), uint8_t(seq >> 8)};
  putLE(out_, s, 2);
  putLE(out_, pos.data(), 12);
  out_.append(reinterpret_cast<const char*>(opus.data()), opus.size());
  if (!testing) {
    if (send) {
      (void)(*send)(out_);
      ++packetsSent_;
    }
    return;
  }
  // The microphone test: the packet comes back as the receiving side would read it, from player
  // -1 without a position.
  if (out_.size() < kHeader || out_.size() > kHeader + 400 || out_[0] != 'V') return;
  protocol::VoiceFrame f;
  f.pid = -1;
  f.seq = seq;
  f.pos = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  f.opus = std::string_view(out_).substr(kHeader);
  std::lock_guard lock(mu_);
  if (testing_) (void)receiveLocked(f);  // not when the test ended meanwhile
}

void Engine::sendFrame(std::span<const int16_t> frame, const std::array<float, 3>& pos, bool testing,
                       const SharedSend& send) {
  opus::Encoder* enc = encoder();
  if (!enc) return;
  auto n = enc->Encode(frame, packet_);
  if (!n) return;  // a frame that fails to encode is skipped; the spurt goes on
  ++framesEncoded_;
  deliver(pos, std::span<const uint8_t>(packet_.data(), *n), testing, send);
  ++spurt_;
}

void Engine::captured(std::span<const int16_t> block) {
  double mic;
  bool vad;
  double threshold;
  {
    std::lock_guard lock(mu_);
    mic = set_.micVolume;
    vad = set_.mode == "vad";
    threshold = set_.threshold;
  }
  // The oldest frame's buffer becomes the newest. The gain is applied here, before anything reads
  // the frame, so that the lead-in has the spurt's level and nothing leaves at volume 0.
  std::rotate(prev_.begin(), prev_.begin() + 1, prev_.end());
  std::vector<int16_t>& cur = prev_[2];
  const size_t n = std::min(block.size(), cur.size());
  std::copy_n(block.begin(), n, cur.begin());
  std::fill(cur.begin() + ptrdiff_t(n), cur.end(), int16_t(0));
  if (mic != 1) {
    for (auto& v : cur) v = int16_t(std::trunc(std::clamp(double(v) * mic, -32768.0, 32767.0)));
  }
  const double frameLevel = rmsDB(cur);

  bool talk, started, stopped, testing;
  std::array<float, 3> pos;
  SharedSend send;
  {
    std::lock_guard lock(mu_);
    level_ = std::max(frameLevel, level_ - 1.5);
    const SteadyTime now = clock_.steadyNow();
    if (closed_ || !set_.enabled) talk = false;
    else if (testing_) talk = true;
    else if (!inWorld_ || !server_.enabled) talk = false;
    else if (ptt_ || now < pttUntil_) talk = true;
    else if (vad && frameLevel >= threshold) {
      vadUntil_ = now + kVadHang;
      talk = true;
    } else talk = vad && now < vadUntil_;
    started = talk && !sending_;
    stopped = !talk && sending_;
    sending_ = talk;
    pos = meKnown_ ? me_ : std::array<float, 3>{std::numeric_limits<float>::quiet_NaN(), 0, 0};
    testing = testing_;
    if (talk || stopped) send = send_;
  }
  if (started || stopped) notify();
  if (started) {
    if (opus::Encoder* enc = encoder()) (void)enc->Reset();
    spurt_ = 0;
    if (!testing) log("voice: talking");
    for (const auto& f : prev_) sendFrame(f, pos, testing, send);
  } else if (talk) {
    sendFrame(prev_[2], pos, testing, send);
  } else if (stopped) {
    deliver(pos, {}, testing, send);
    if (!testing) log(strf("voice: stopped talking (%d frames sent)", spurt_));
  }
}

}  // namespace drovelin::voice
