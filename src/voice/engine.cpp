#include "voice/engine.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/strf.h"

namespace drovelin::voice {

double roundTenth(double v) { return std::round(v * 10) / 10; }  // std::round: half away from zero

ojson State::toJson() const {
  ojson j;
  j["enabled"] = enabled;
  j["server"] = server;
  j["range"] = range;
  j["mode"] = mode;
  j["sending"] = sending;
  j["talking"] = talking;
  j["muted"] = muted;
  j["testing"] = testing;
  j["level"] = level;
  j["speakers"] = ojson::array({speakers[0], speakers[1]});
  if (!error.empty()) j["error"] = error;
  return j;
}

namespace {
// The shortest decimal form of a range: 50 as "50", 37.5 as "37.5".
std::string shortNumber(double v) { return fmt::format("{}", v); }
}  // namespace

Engine::Engine(std::unique_ptr<Backend> backend, voice::Settings settings, LogFn logf, ChangeFn onChange,
               const Clock& clock)
    : be_(std::move(backend)), logf_(std::move(logf)), onChange_(std::move(onChange)), clock_(clock) {
  settings.normalize();
  set_ = std::move(settings);
  worker_ = std::jthread([this](std::stop_token st) { worker(st); });
}

Engine::~Engine() { Close(); }

void Engine::log(const std::string& line) {
  if (logf_) logf_(line);
}

bool Engine::activeLocked() const {
  return !closed_ && set_.enabled && (testing_ || (inWorld_ && server_.enabled));
}

void Engine::notify() {
  {
    std::lock_guard lock(sigMu_);
    changed_ = true;
  }
  sigCv_.notify_one();
}

void Engine::kick() {
  {
    std::lock_guard lock(sigMu_);
    dirty_ = true;
  }
  sigCv_.notify_one();
}

void Engine::worker(std::stop_token) {
  for (;;) {
    bool changed = false, dirty = false;
    {
      std::unique_lock lock(sigMu_);
      sigCv_.wait(lock, [&] { return changed_ || dirty_ || quit_; });
      if (quit_) return;
      std::swap(changed, changed_);
      std::swap(dirty, dirty_);
    }
    if (changed && onChange_) onChange_(State());
    if (dirty) reconcile();
  }
}

void Engine::reconcile() {
  std::lock_guard dev(devMu_);
  bool active;
  std::string wantIn, wantOut;
  {
    std::lock_guard lock(mu_);
    active = activeLocked();
    wantIn = set_.input;
    wantOut = set_.output;
  }
  if (capture_ && (!active || wantIn != devIn_)) {
    capture_->Close();
    capture_.reset();
    log("voice: microphone closed");
  }
  if (play_ && (!active || wantOut != devOut_)) {
    play_->Close();
    play_.reset();
    log("voice: speakers closed");
  }
  if (active) {
    std::string outErr, inErr;
    if (!play_) {
      auto d = be_->OpenPlayback(wantOut, [this](std::span<int16_t> b) { render(b); });
      if (d) {
        play_ = std::move(*d);
        devOut_ = wantOut;
        log(strf("voice: speakers open (%s)", wantOut.empty() ? "Windows default" : wantOut));
      } else {
        outErr = d.error().text();
      }
    }
    if (!capture_) {
      auto d = be_->OpenCapture(wantIn, [this](std::span<const int16_t> b) { captured(b); });
      if (d) {
        capture_ = std::move(*d);
        devIn_ = wantIn;
        log(strf("voice: microphone open (%s)", wantIn.empty() ? "Windows default" : wantIn));
      } else {
        inErr = d.error().text();
      }
    }
    std::string text;
    if (!outErr.empty() && !inErr.empty()) text = outErr == inErr ? outErr : outErr + "; " + inErr;
    else text = outErr.empty() ? inErr : outErr;
    if (!text.empty()) log("voice: " + text);
    bool differs;
    {
      std::lock_guard lock(mu_);
      differs = devErr_ != text;
      devErr_ = text;
    }
    if (differs) notify();
  } else {
    bool signal;
    {
      std::lock_guard lock(mu_);
      signal = !devErr_.empty() || sending_;
      devErr_.clear();
      sending_ = false;
      level_ = -100;
      talking_.clear();
      outLevel_ = {-100, -100};
    }
    if (signal) notify();
  }
}

void Engine::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard lock(sigMu_);
    quit_ = true;
  }
  sigCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  reconcile();  // inactive now: the devices close
}

voice::State Engine::State() {
  std::lock_guard lock(mu_);
  voice::State s;
  s.enabled = set_.enabled;
  s.server = inWorld_ && server_.enabled;
  s.range = inWorld_ ? server_.range : 0;
  s.mode = set_.mode;
  s.sending = sending_ && !testing_;
  s.talking = talking_;
  s.muted.assign(muted_.begin(), muted_.end());
  s.testing = testing_;
  s.level = roundTenth(level_);
  s.speakers = {roundTenth(outLevel_[0]), roundTenth(outLevel_[1])};
  s.error = devErr_;
  return s;
}

voice::Settings Engine::Settings() {
  std::lock_guard lock(mu_);
  return set_;
}

Result<DeviceLists> Engine::Devices() {
  DeviceLists out;
  auto in = be_->Inputs();
  if (!in) return fail(in.error());
  auto outs = be_->Outputs();
  if (!outs) return fail(outs.error());
  out.inputs = std::move(*in);
  out.outputs = std::move(*outs);
  return out;
}

void Engine::SetSettings(voice::Settings s) {
  s.normalize();
  {
    std::lock_guard lock(mu_);
    set_ = std::move(s);
    if (!set_.enabled) testing_ = false;
  }
  notify();
  kick();
}

void Engine::stopTestLocked() {
  testing_ = false;
  // The stream of speaker -1 (the player's own voice in the test) ends with the playback chain.
}

void Engine::leaveLocked() {
  inWorld_ = false;
  send_ = nullptr;
  server_ = protocol::VoiceConfig{};
  ptt_ = false;
  listener_.reset();
  meKnown_ = false;
  muted_.clear();
  talking_.clear();
}

std::shared_ptr<Link> Engine::Join(SendFn send) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    leaveLocked();
    stopTestLocked();
    ++gen_;
    link.reset(new Link(this, gen_));
    inWorld_ = true;
    send_ = std::move(send);
  }
  notify();
  kick();
  return link;
}

void Link::Leave() {
  {
    std::lock_guard lock(e_->mu_);
    if (!e_->currentLocked(gen_)) return;
    e_->leaveLocked();
  }
  e_->notify();
  e_->kick();
}

void Link::SetServer(const protocol::VoiceConfig& config) {
  bool differs;
  {
    std::lock_guard lock(e_->mu_);
    if (!e_->currentLocked(gen_)) return;
    differs = e_->server_.enabled != config.enabled || e_->server_.range != config.range;
    e_->server_ = config;
    if (!config.enabled) e_->ptt_ = false;
  }
  if (!differs) return;
  if (!config.enabled) e_->log("voice: this server has voice chat off");
  else if (config.range > 0) e_->log("voice: this server has voice chat on; voices carry " + shortNumber(config.range) + " m");
  else e_->log("voice: this server has voice chat on; everyone hears everyone");
  e_->notify();
  e_->kick();
}

void Link::Receive(const protocol::VoiceFrame& frame) {
  std::lock_guard lock(e_->mu_);
  if (!e_->currentLocked(gen_) || !e_->server_.enabled || !e_->set_.enabled) return;
  if (e_->muted_.contains(frame.pid)) return;
  e_->receiveLocked(frame);
}

void Engine::receiveLocked(const protocol::VoiceFrame&) {
  // The receiving chain (jitter buffer per speaker, decoding, mixing) takes the frame here.
  ++framesTaken_;
}

void Engine::SetPTT(bool down) {
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    if (down && !ptt_ && inWorld_ && !server_.enabled) warn = true;
    if (!down && ptt_) pttUntil_ = clock_.steadyNow() + std::chrono::milliseconds(300);
    ptt_ = down;
  }
  if (warn) log("voice: push-to-talk pressed, but this server has voice chat off");
}

void Engine::SetListener(const Listener& l, std::array<float, 3> me) {
  std::lock_guard lock(mu_);
  listener_ = l;
  me_ = me;
  meKnown_ = true;
}

void Engine::SetMuted(int pid, bool muted) {
  {
    std::lock_guard lock(mu_);
    if (muted) muted_.insert(pid);  // the playback chain ends a muted speaker's stream
    else muted_.erase(pid);
  }
  notify();
}

Outcome Engine::Test(bool on) {
  {
    std::lock_guard lock(mu_);
    if (on && !set_.enabled) return fail(Error("voice chat is off"));
    if (on == testing_) return ok();
    if (on) testing_ = true;
    else stopTestLocked();
  }
  notify();
  kick();
  return ok();
}

uint64_t Engine::FramesTaken() {
  std::lock_guard lock(mu_);
  return framesTaken_;
}

std::optional<Listener> Engine::LastListener() {
  std::lock_guard lock(mu_);
  return listener_;
}

void Engine::captured(std::span<const int16_t> block) {
  // The microphone meter: the block's RMS level in dB (full scale 0), after the microphone gain.
  double sum = 0;
  for (int16_t v : block) sum += double(v) * v;
  std::lock_guard lock(mu_);
  const double rms = std::sqrt(sum / double(std::max<size_t>(block.size(), 1))) * set_.micVolume / 32768.0;
  level_ = rms > 0 ? std::clamp(20 * std::log10(rms), -100.0, 0.0) : -100;
}

void Engine::render(std::span<int16_t> block) {
  std::fill(block.begin(), block.end(), int16_t(0));
}

}  // namespace drovelin::voice
