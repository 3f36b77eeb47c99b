/*
 * Runs the engine's control side. Public calls and Link calls change state under `mu_`, then
 * `notify` (report a change) and/or `kick` (reconcile the devices). The worker wakes on those
 * flags, passes a fresh State to `onChange_` and runs `reconcile`. `reconcile` holds `devMu_`,
 * snapshots under `mu_`, and opens or closes devices outside it. Each Link carries the generation
 * of its Join, so calls on a stale link return at once.
 */
#include "voice/engine.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/strf.h"

namespace drovelin::voice {

// For example, 12.345 becomes 123.45, rounds to 123 and gives 12.3.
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
  // The key is omitted entirely when there is no device error.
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
  // `set_` holds only normalised settings; SetSettings keeps the same rule.
  settings.normalize();
  set_ = std::move(settings);
  // Buffers are sized once here and then reused by the device threads.
  for (auto& f : prev_) f.assign(kCaptureBlock, 0);
  packet_.assign(400, 0);
  // The reserve leaves room for a 400-byte encoder packet plus 15 more bytes.
  out_.reserve(15 + 400);
  pcm_.assign(kBlockFrames, 0);
  acc_.assign(kPlaybackBlock, 0);
  jobs_.resize(8);
  for (auto& j : jobs_) j.data.reserve(Jitter::kMaxPacket);
  newTalking_.reserve(64);
  // Started last, once every field it reads is ready.
  worker_ = std::jthread([this](std::stop_token st) { worker(st); });
}

Engine::~Engine() { Close(); }

void Engine::log(const std::string& line) {
  if (logf_) logf_(line);
}

bool Engine::activeLocked() const {
  // For example, testing works off-server, but on a server it also needs the server's voice on.
  return !closed_ && set_.enabled && (testing_ || (inWorld_ && server_.enabled));
}

void Engine::notify() {
  {
    std::lock_guard lock(sigMu_);
    // Each flag holds one pending signal, so many calls before a wake cause a single report.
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
      // Quitting wins over any pending signal.
      if (quit_) return;
      // Taking the flags clears them, so a signal that arrives during handling triggers another
      // round.
      std::swap(changed, changed_);
      std::swap(dirty, dirty_);
    }
    if (changed && onChange_) onChange_(State());
    if (dirty) reconcile();
  }
}

void Engine::reconcile() {
  // Held for the whole pass so that Close's final reconcile cannot interleave with the worker's.
  std::lock_guard dev(devMu_);
  bool active;
  std::string wantIn, wantOut;
  {
    std::lock_guard lock(mu_);
    active = activeLocked();
    wantIn = set_.input;
    wantOut = set_.output;
  }
  // `devIn_` is the name the open microphone was opened with, so a changed choice reopens it.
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
        // An empty name means the system default device.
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
    // One shared message is reported once; for example, "x" and "y" become "x; y".
    if (!outErr.empty() && !inErr.empty()) text = outErr == inErr ? outErr : outErr + "; " + inErr;
    else text = outErr.empty() ? inErr : outErr;
    if (!text.empty()) log("voice: " + text);
    bool differs;
    {
      std::lock_guard lock(mu_);
      // An empty text clears a previous error once both devices open.
      differs = devErr_ != text;
      devErr_ = text;
    }
    if (differs) notify();
  } else {
    // Inactive: every stream ends as on a leave, the test's too, so that turning voice on again
    // does not play what was buffered before. The speakers, all idle now, go with their decoders;
    // the speakers' thread has ended (closed above), so the decoders are ours to close.
    bool signal;
    std::vector<std::shared_ptr<Speaker>> gone;
    {
      std::lock_guard lock(mu_);
      finishAllLocked(true);
      for (auto it = speakers_.begin(); it != speakers_.end();) {
        // Speakers still reported as talking stay in the map.
        if (it->second->jit.talking()) {
          ++it;
          continue;
        }
        // Moved out so the last references, and their decoders, are released after `mu_` is let
        // go.
        gone.push_back(std::move(it->second));
        it = speakers_.erase(it);
      }
      // Reports only if something visible actually changes.
      signal = !devErr_.empty() || sending_ || !talking_.empty();
      devErr_.clear();
      sending_ = false;
      level_ = -100;
      talking_.clear();
      outLevel_ = {-100, -100};
    }
    gone.clear();
    if (signal) notify();
  }
}

void Engine::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Setting `closed_` first makes `activeLocked` false for the final reconcile. A second Close
    // returns here.
    closed_ = true;
  }
  {
    std::lock_guard lock(sigMu_);
    quit_ = true;
  }
  sigCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker has been joined, so this reconcile runs alone.
  reconcile();  // inactive now: the devices close and the speakers go
  // The device threads have ended: the codec instances are ours.
  jobs_.clear();
  enc_.reset();
  if (encLib_) (void)encLib_->Close();
  if (decLib_) (void)decLib_->Close();
}

voice::State Engine::State() {
  std::lock_guard lock(mu_);
  voice::State s;
  s.enabled = set_.enabled;
  s.server = inWorld_ && server_.enabled;
  // Outside a server the range reads as 0.
  s.range = inWorld_ ? server_.range : 0;
  s.mode = set_.mode;
  // The microphone test does not count as sending.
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
  // A failing input list stops here, before the outputs are queried.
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
    // Turning voice off also clears the test flag.
    if (!set_.enabled) testing_ = false;
  }
  notify();
  kick();
}

void Engine::stopTestLocked() {
  testing_ = false;
  if (auto it = speakers_.find(-1); it != speakers_.end()) it->second->jit.finish();
}

void Engine::finishAllLocked(bool withTest) {
  for (auto& [pid, sp] : speakers_)
    if (withTest || pid != -1) sp->jit.finish();
}

void Engine::leaveLocked() {
  inWorld_ = false;
  send_ = nullptr;
  server_ = protocol::VoiceConfig{};
  ptt_ = false;
  listener_.reset();
  meKnown_ = false;
  muted_.clear();
  // Remote streams end but the test stream (pid -1) is left alone.
  finishAllLocked(false);
  talking_.clear();
}

std::shared_ptr<Link> Engine::Join(SendFn send) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    // Leaving, stopping the test and raising `gen_` make every earlier link stale.
    leaveLocked();
    stopTestLocked();
    ++gen_;
    // Uses `new` because Link's constructor is private to Engine.
    link.reset(new Link(this, gen_));
    inWorld_ = true;
    // An empty send function leaves `send_` null, as leaveLocked set it.
    if (send) send_ = std::make_shared<const SendFn>(std::move(send));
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
    // Only `enabled` and `range` decide whether a log line and a report follow.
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
  bool started;
  {
    std::lock_guard lock(e_->mu_);
    // Frames are dropped for a stale link, voice off on the server or in the settings, or a muted
    // sender.
    if (!e_->currentLocked(gen_) || !e_->server_.enabled || !e_->set_.enabled) return;
    if (e_->muted_.contains(frame.pid)) return;
    ++e_->framesTaken_;
    started = e_->receiveLocked(frame);
  }
  // Logged after `mu_` is released, since logging calls an outside function.
  e_->logHearing(frame, started);
}

void Engine::SetPTT(bool down) {
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    // Warns only on the press transition, while on a server with voice off.
    if (down && !ptt_ && inWorld_ && !server_.enabled) warn = true;
    // Only a release moves `pttUntil_`, to 300 ms after now.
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
    if (muted) {
      muted_.insert(pid);
      // Muting ends a current stream at once; unmuting only lets later frames in.
      if (auto it = speakers_.find(pid); it != speakers_.end()) it->second->jit.finish();
    } else {
      muted_.erase(pid);
    }
  }
  notify();
}

Outcome Engine::Test(bool on) {
  {
    std::lock_guard lock(mu_);
    if (on && !set_.enabled) return fail(Error("voice chat is off"));
    // An unchanged state succeeds without a report or reconcile.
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

voice::Counters Engine::Counters() {
  voice::Counters c;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, sp] : speakers_) c.speakers[pid] = {sp->jit.counts(), sp->jit.delay()};
  }
  // The atomic counts are read outside `mu_`.
  c.framesEncoded = framesEncoded_;
  c.packetsSent = packetsSent_;
  return c;
}

}  // namespace drovelin::voice
