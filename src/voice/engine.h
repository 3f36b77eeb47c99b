// The voice engine: the launcher's proximity voice chat. One engine lives for the whole run. It
// holds the player's voice settings, knows whether the player is on a server with voice chat,
// opens the microphone and speakers only while they are needed (on a server with voice on, or
// during the microphone test) and reports a small state record whenever something visible
// changes.
//
// Threads: every public operation may be called from any thread and returns without waiting for
// devices. The engine's worker thread (joined by Close) reports changes and opens and closes the
// devices; each open device has its own thread for its callback. The change function runs only
// on the worker, with no engine lock held.
//
// Locks: `devMu_` (device reconciliation) is taken before `mu_` (everything else); `mu_` is held
// only for short work: no device is opened or closed and no outside function is called under it.
//
// Recording and sending (`captured`) and receiving and mixing (`render`, `receiveLocked`) are the
// seams where the capture and playback chains attach; here the microphone block feeds the level
// meter only and the speakers play silence.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/jsonutil.h"
#include "core/settings.h"
#include "protocol/protocol.h"
#include "voice/backend.h"

namespace drovelin::voice {

using Settings = VoiceSettings;

// The engine's visible state, sent to the game mod and the UI.
struct State {
  bool enabled = false;
  bool server = false;
  double range = 0;
  std::string mode = "ptt";
  bool sending = false;
  std::vector<int> talking;
  std::vector<int> muted;
  bool testing = false;
  double level = -100;
  std::array<double, 2> speakers{-100, -100};
  std::string error;
  ojson toJson() const;
  bool operator==(const State&) const = default;
};

// Where the player hears from: the camera's position, forward and right vectors.
struct Listener {
  std::array<double, 3> pos{}, fwd{}, right{};
  bool operator==(const Listener&) const = default;
};

struct DeviceLists {
  std::vector<std::string> inputs, outputs;
};

// Rounds half away from zero to one decimal.
double roundTenth(double v);

class Engine;

// One server's attachment to the engine. Operations on a link that is no longer current (after
// Leave or a newer Join) do nothing. A link borrows the engine, which must outlive it.
class Link final : public protocol::VoiceSink {
 public:
  // From the connection's UDP thread: hands a frame to the receiving side when the link is
  // current, voice is on in the settings and on the server, and the sender is not muted.
  void Receive(const protocol::VoiceFrame& frame) override;
  // From the connection's TCP reader: the server's voice settings.
  void SetServer(const protocol::VoiceConfig& config) override;
  void Leave();
  uint64_t Generation() const { return gen_; }

 private:
  friend class Engine;
  Link(Engine* e, uint64_t gen) : e_(e), gen_(gen) {}
  Engine* e_;
  uint64_t gen_;
};

class Engine {
 public:
  using LogFn = std::function<void(const std::string& line)>;
  using ChangeFn = std::function<void(const voice::State& state)>;
  // Sends one voice packet to the server; its error is ignored by the engine.
  using SendFn = std::function<Outcome(std::string_view packet)>;

  // Normalises the settings and starts the worker; opens no device. `logf` and `onChange` may be
  // empty. `clock` must outlive the engine.
  Engine(std::unique_ptr<Backend> backend, Settings settings, LogFn logf, ChangeFn onChange,
         const Clock& clock = systemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends the worker, closes the devices. Repeatable.
  void Close();

  voice::State State();
  voice::Settings Settings();
  // The back end's microphone and speaker names; an error of the inputs is returned alone.
  // Blocks on the sound system.
  Result<DeviceLists> Devices();
  void SetSettings(voice::Settings s);

  // Attaches a server: the previous link goes stale.
  std::shared_ptr<Link> Join(SendFn send);
  void SetPTT(bool down);
  void SetListener(const Listener& l, std::array<float, 3> me);
  void SetMuted(int pid, bool muted);
  // The microphone test. Turning it on while voice chat is off fails with "voice chat is off".
  Outcome Test(bool on);

  // Test hooks: the number of voice frames taken by the receiving side, and the last listener.
  uint64_t FramesTaken();
  std::optional<Listener> LastListener();

 private:
  friend class Link;
  bool activeLocked() const;
  void notify();
  void kick();
  void stopTestLocked();
  void leaveLocked();
  bool currentLocked(uint64_t gen) const { return inWorld_ && gen == gen_; }
  void reconcile();
  void worker(std::stop_token st);
  void log(const std::string& line);
  // Device callbacks (the capture and playback chains attach here).
  void captured(std::span<const int16_t> block);
  void render(std::span<int16_t> block);
  void receiveLocked(const protocol::VoiceFrame& frame);

  std::unique_ptr<Backend> be_;
  LogFn logf_;
  ChangeFn onChange_;
  const Clock& clock_;

  std::mutex sigMu_;  // guards: changed_, dirty_, quit_ (the worker's signals, capacity one each)
  std::condition_variable sigCv_;
  bool changed_ = false, dirty_ = false, quit_ = false;

  std::mutex devMu_;  // guards: capture_, play_, devIn_, devOut_; held for a whole reconciliation
  std::unique_ptr<Device> capture_, play_;
  std::string devIn_, devOut_;

  std::mutex mu_;  // guards: every field below
  voice::Settings set_;
  protocol::VoiceConfig server_;
  bool inWorld_ = false;
  uint64_t gen_ = 0;
  SendFn send_;
  bool ptt_ = false;
  SteadyTime pttUntil_{};
  bool testing_ = false;
  std::optional<Listener> listener_;
  std::array<float, 3> me_{};
  bool meKnown_ = false;
  std::set<int> muted_;
  bool sending_ = false;
  std::vector<int> talking_;
  double level_ = -100;
  std::array<double, 2> outLevel_{-100, -100};
  std::string devErr_;
  bool closed_ = false;
  uint64_t framesTaken_ = 0;

  std::jthread worker_;  // last: joined before the fields above go
};

}  // namespace drovelin::voice
