// Opus encoding and decoding at 48 kHz with 16-bit samples, over libopus linked directly.
//
// A `Lib` is one codec instance: one lock that serialises every call made through it, scratch
// buffers for one frame of samples and one packet, and a sticky error. Encoders and decoders
// are made from a Lib and share its lock. The voice engine keeps one Lib for its encoder (the
// capture thread) and one for all decoders (the playback thread), so encoding and decoding run
// in parallel while each Lib runs one codec call at a time.
//
// Ownership: a Lib is held by shared_ptr; encoders and decoders keep it alive but do not keep it
// open. `Lib::Close` destroys the codec states that are still open; their Encoder and Decoder
// objects then answer "opus: closed" and their own Close does nothing but mark them closed.
//
// Threads: every operation may be called from any thread; none blocks except on the Lib's lock.
// Errors: texts begin "opus: "; use after close carries kErrClosed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace drovelin::opus {

// The library's voice-over-IP application mode (OPUS_APPLICATION_VOIP).
inline constexpr int kApplicationVoIP = 2048;
inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameSamples = 960;    // 20 ms per channel
inline constexpr int kMaxFrameSamples = 5760;  // 120 ms per channel, the largest decode
inline constexpr int kMaxPacket = 1500;

// "opus: closed"
extern const ErrorTag kErrClosed;

// The text for a library error code: "bad argument", … or "error %d".
std::string codeText(int code);

class Encoder;
class Decoder;

class Lib : public std::enable_shared_from_this<Lib> {
 public:
  // A new open instance with its scratch buffers.
  static Result<std::shared_ptr<Lib>> New();
  ~Lib();
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;

  // Destroys every codec state still open and makes the sticky error "opus: closed".
  // A second call does nothing.
  Outcome Close();
  // The sticky error, or success.
  Outcome Err();

  // channels: 1 or 2; application: handed to the library as it is (kApplicationVoIP).
  Result<std::unique_ptr<Encoder>> NewEncoder(int channels, int application);
  Result<std::unique_ptr<Decoder>> NewDecoder(int channels);

 private:
  friend class Encoder;
  friend class Decoder;
  struct PassKey {};

 public:
  explicit Lib(PassKey);

 private:
  std::mutex mu_;  // guards: every field below, and every codec call made through this Lib
  std::optional<Error> err_;
  std::set<Encoder*> encoders_;  // open encoders, destroyed by Close
  std::set<Decoder*> decoders_;
  std::vector<int16_t> pcm_;     // kMaxFrameSamples * 2 samples
  std::vector<uint8_t> packet_;  // kMaxPacket bytes
};

class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes one 20 ms frame (exactly channels × 960 samples) into `out`; answers the packet's
  // length (at most min(out.size(), 1500)).
  Result<size_t> Encode(std::span<const int16_t> pcm, std::span<uint8_t> out);
  Outcome SetBitrate(int bitsPerSecond);
  Outcome SetComplexity(int complexity);  // 0..10
  // In-band forward error correction, then the expected loss in percent when that succeeded.
  Outcome SetFEC(bool on, int lossPercent);
  Outcome SetDTX(bool on);
  Outcome SetVoice();  // signal type: voice
  Outcome Reset();
  Result<int> Lookahead();
  // Frees the codec state unless the Lib has already done so; repeatable.
  void Close();

 private:
  friend class Lib;
  Encoder(std::shared_ptr<Lib> lib, void* st, int channels) : lib_(std::move(lib)), st_(st), channels_(channels) {}
  Outcome setLocked(int request, int value);

  std::shared_ptr<Lib> lib_;
  void* st_;  // OpusEncoder*, guarded by lib_->mu_; null once closed
  int channels_;
};

class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one packet (empty = a lost packet, concealed) into `pcm`, whose length sets the
  // frame size: pcm.size() / channels samples per channel, 1 to 5,760. Answers the samples per
  // channel written to the front of `pcm`.
  Result<int> Decode(std::span<const uint8_t> packet, std::span<int16_t> pcm);
  // Recovers the frame before `packet` from its forward error correction data.
  Result<int> DecodeFEC(std::span<const uint8_t> packet, std::span<int16_t> pcm);
  Outcome Reset();
  void Close();

 private:
  friend class Lib;
  Decoder(std::shared_ptr<Lib> lib, void* st, int channels) : lib_(std::move(lib)), st_(st), channels_(channels) {}
  Result<int> decode(std::span<const uint8_t> packet, std::span<int16_t> pcm, bool fec);

  std::shared_ptr<Lib> lib_;
  void* st_;  // OpusDecoder*, guarded by lib_->mu_; null once closed
  int channels_;
};

}  // namespace drovelin::opus
