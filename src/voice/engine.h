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
// Recording and sending (`captured`, on the microphone's thread) and receiving and mixing
// (`receiveLocked` under `mu_`, `render` on the speakers' thread) live in engine_capture.cpp and
// engine_render.cpp. Codec work runs outside `mu_`: the encoder has its own codec instance, and
// all decoders share a second one, so encoding never waits for decoding.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
#include "voice/jitter.h"
#include "voice/opus.h"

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

// Counts for tests and benchmarks, kept apart from the visible state.
struct SpeakerCounts {
  JitterCounts totals;
  int delay = 0;  // the buffer's current target delay in frames
  bool operator==(const SpeakerCounts&) const = default;
};
struct Counters {
  std::map<int, SpeakerCounts> speakers;  // by player id; -1 is the microphone test
  uint64_t framesEncoded = 0;
  uint64_t packetsSent = 0;  // packets handed to the send function, end packets included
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
  // For tests and benchmarks: the receiving and sending counts.
  voice::Counters Counters();
  // For tests: the encoder's forward error correction (on by default). Takes effect when the
  // encoder is made, on the first spurt.
  void SetEncoderFEC(bool on) { encoderFec_ = on; }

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
  // Device callbacks.
  void captured(std::span<const int16_t> block);
  void render(std::span<int16_t> block);
  // Answers true when the frame started a stream of a remote player (the caller logs it).
  bool receiveLocked(const protocol::VoiceFrame& frame);
  void logHearing(const protocol::VoiceFrame& frame, bool started);

  // One remote player, or -1 for the player's own voice during the microphone test.
  struct Speaker {
    int pid = 0;
    Jitter jit;  // guarded by mu_, like the four fields after it
    std::array<float, 3> pos{};
    bool located = false;
    SteadyTime heard{};
    int frames = 0;
    // Speakers' thread only (and reconciliation once that thread has ended):
    std::unique_ptr<opus::Decoder> dec;
    float gl = 0, gr = 0;
  };
  struct MixJob {
    std::shared_ptr<Speaker> sp;
    PopKind kind = PopKind::Nothing;
    std::vector<uint8_t> data;  // a copy of the packet, reused
    float gl = 0, gr = 0;
  };
  using SharedSend = std::shared_ptr<const SendFn>;
  opus::Encoder* encoder();
  void sendFrame(std::span<const int16_t> frame, const std::array<float, 3>& pos, bool testing, const SharedSend& send);
  void deliver(const std::array<float, 3>& pos, std::span<const uint8_t> opus, bool testing, const SharedSend& send);
  void mixOne(MixJob& job);
  void finishAllLocked(bool withTest);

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
  SharedSend send_;
  bool ptt_ = false;
  SteadyTime pttUntil_{};
  SteadyTime vadUntil_{};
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
  std::map<int, std::shared_ptr<Speaker>> speakers_;

  std::atomic<bool> encoderFec_{true};
  std::atomic<uint64_t> framesEncoded_{0}, packetsSent_{0};

  // Microphone thread only (and Close once that thread has ended):
  std::shared_ptr<opus::Lib> encLib_;
  std::unique_ptr<opus::Encoder> enc_;
  bool encFail_ = false;
  uint16_t seq_ = 0;
  std::array<std::vector<int16_t>, 3> prev_;  // the last three frames after the gain, oldest first
  std::vector<uint8_t> packet_;               // the encoder's output
  std::string out_;                           // the packet being delivered
  int spurt_ = 0;

  // Speakers' thread only (and reconciliation and Close once that thread has ended):
  std::shared_ptr<opus::Lib> decLib_;
  std::vector<int16_t> pcm_;  // one decoded frame
  std::vector<float> acc_;    // the stereo mix
  std::vector<MixJob> jobs_;
  size_t jobCount_ = 0;
  std::vector<int> newTalking_;

  std::jthread worker_;  // last: joined before the fields above go
};

}  // namespace drovelin::voice
