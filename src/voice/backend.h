// Sound back ends: the voice engine's view of microphones and speakers.
//
// Sound moves in 20 ms blocks at 48 kHz, 16-bit: the microphone hands over 960 mono samples per
// block, the speakers ask for 1,920 samples (960 frames of interleaved left, right) per block.
// Each open device has one thread of its own on which its callback runs; playback's callback
// also runs four times on the opening thread before `OpenPlayback` returns, to fill the queue,
// so the caller must not hold a lock that the callback takes. No callback runs after the
// device's Close has returned; Close may be called more than once.
//
// Back ends: PulseAudio on Linux, waveform audio (winmm) on Windows, and a file back end for
// tests (microphone from a WAV file, speakers to a WAV file with each block's time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace drovelin::voice {

inline constexpr int kBlockFrames = 960;  // 20 ms at 48 kHz
inline constexpr int kCaptureBlock = kBlockFrames;       // mono samples per block
inline constexpr int kPlaybackBlock = kBlockFrames * 2;  // stereo samples per block
// Blocks queued at the system for playback: 80 ms.
inline constexpr int kPlaybackQueue = 4;

// Receives each recorded block; the block's memory is reused, copy what you keep.
using CaptureFn = std::function<void(std::span<const int16_t> block)>;
// Fills each block to be played.
using RenderFn = std::function<void(std::span<int16_t> block)>;

// An open microphone or pair of speakers.
class Device {
 public:
  virtual ~Device() = default;
  // Stops the device's thread and releases the device. Blocks until the thread has ended.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::vector<std::string>> Inputs() = 0;
  virtual Result<std::vector<std::string>> Outputs() = 0;
  // name: as listed; empty, or a name no single device has, opens the system's default.
  virtual Result<std::unique_ptr<Device>> OpenCapture(const std::string& name, CaptureFn callback) = 0;
  virtual Result<std::unique_ptr<Device>> OpenPlayback(const std::string& name, RenderFn callback) = 0;
};

// The platform's own back end: PulseAudio on Linux, winmm on Windows.
std::unique_ptr<Backend> NewPlatformBackend();

// A back end over files in `folder`: the microphone reads "microphone.wav" (48 kHz, 16-bit,
// mono PCM; silence after its end), the speakers write "speakers.wav" (48 kHz, 16-bit, stereo)
// and "speakers.times", one line per block with the block's number and the clock's time in
// milliseconds since the speakers opened. The device threads run one block per 20 ms of `clock`:
// in real time with the system clock, or step by step with a FakeClock.
std::unique_ptr<Backend> NewFileBackend(std::string folder, const Clock& clock);

// The file back end over the folder named by DROVELIN_VOICE_FILES when that variable is set (for
// tests), else the platform's own.
std::unique_ptr<Backend> NewBackendFromEnvironment();

}  // namespace drovelin::voice
