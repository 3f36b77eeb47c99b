// The file back end for tests: a WAV file as the microphone, a WAV file as the speakers, each
// device paced by a Clock (the system's for real time, a FakeClock for steps).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "platform/sys.h"
#include "voice/backend.h"

namespace drovelin::voice {
namespace {

// Each device delivers one block per 20 ms of its clock, which is kBlockFrames frames at 48 kHz.
constexpr auto kBlock = std::chrono::milliseconds(20);

// WAV fields are little-endian whatever the host's byte order; for example, the bytes 80 BB 00 00
// read as 48000.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

// Reads a 48 kHz, 16-bit, mono PCM WAV file.
Result<std::vector<int16_t>> readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoError(strf("open %s", sys::pathText(path.filename())), errno));
  // The whole file is loaded, so the microphone never touches the disk after opening.
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Error bad(strf("%s is not a 48 kHz 16-bit mono PCM WAV file", sys::pathText(path.filename())),
                  ErrorKind::InvalidInput);
  // A RIFF file starts with a 12-byte header: "RIFF", a length, then "WAVE"; chunks follow from
  // offset 12.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return fail(bad);
  bool fmtOk = false;
  // Each chunk is an 8-byte header (a four-letter id, then a 32-bit body length) followed by its
  // body.
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t len = le32(b.data() + at + 4);
    const size_t body = at + 8;
    // Written as a subtraction so that a huge length cannot wrap around; `body` is at most the
    // size because `at + 8 <= size`.
    if (len > b.size() - body) return fail(bad);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && len >= 16) {
      // The checks are format tag 1 (PCM), 1 channel, 48000 samples per second, and 16 bits per
      // sample (offset 14). A later fmt chunk overrides an earlier one.
      fmtOk = le16(b.data() + body) == 1 && le16(b.data() + body + 2) == 1 && le32(b.data() + body + 4) == 48000 &&
              le16(b.data() + body + 14) == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // The fmt chunk must come before data; a data chunk seen first rejects the file.
      if (!fmtOk) return fail(bad);
      // An odd trailing byte is dropped: a length of 1921 gives 960 samples.
      std::vector<int16_t> out(len / 2);
      for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(le16(b.data() + body + 2 * i));
      // The first data chunk ends the walk; chunks after it are never read.
      return out;
    }
    // Odd-length bodies carry one pad byte, so a length of 5 moves on by 14 bytes (8 + 5 + 1).
    at = body + len + (len & 1);
  }
  return fail(bad);
}

class FileCapture final : public Device {
 public:
  FileCapture(std::vector<int16_t> samples, CaptureFn cb, const Clock& clock)
      : samples_(std::move(samples)), cb_(std::move(cb)), clock_(clock) {
    // The thread starts last in the constructor, once samples_, cb_ and clock_ are set.
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~FileCapture() override { Close(); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void run(std::stop_token st) {
    std::vector<int16_t> block(kCaptureBlock);
    size_t at = 0;
    // Deadlines are fixed steps from the time of opening, so a slow callback does not push later
    // blocks back.
    auto next = clock_.steadyNow() + kBlock;
    // The loop ends when sleepUntil returns false; Close's request_stop through `st` is what ends
    // it.
    while (clock_.sleepUntil(next, st)) {
      // Once the file is used up, every block is zeros.
      for (auto& v : block) v = at < samples_.size() ? samples_[at++] : 0;
      cb_(block);
      next += kBlock;
    }
  }

  std::vector<int16_t> samples_;
  CaptureFn cb_;
  const Clock& clock_;
  std::mutex closeMu_;  // guards: thread_ against two Close calls at once
  std::jthread thread_;
};

class FilePlayback final : public Device {
 public:
  FilePlayback(std::FILE* wav, std::FILE* times, RenderFn cb, const Clock& clock)
      : wav_(wav), times_(times), cb_(std::move(cb)), clock_(clock), start_(clock.steadyNow()) {
    // These are the four calls on the opening thread that backend.h describes; the file therefore
    // runs 80 ms ahead of the clock.
    for (int i = 0; i < kPlaybackQueue; ++i) block();
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~FilePlayback() override { Close(); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // wav_ is null after the first Close, so the header is patched and the files are closed only
    // once.
    if (wav_) {
      // Sizes in the header now that the length is known.
      uint8_t n[4];
      // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
      // After 10 blocks, bytes_ is 76800 and this writes 76836.
      put32(n, uint32_t(36 + bytes_));
      std::fseek(wav_, 4, SEEK_SET);
      std::fwrite(n, 1, 4, wav_);
      put32(n, uint32_t(bytes_));
      // Offset 40 holds the data chunk's length.
      std::fseek(wav_, 40, SEEK_SET);
      std::fwrite(n, 1, 4, wav_);
      std::fclose(wav_);
      std::fclose(times_);
      wav_ = times_ = nullptr;
    }
  }

 private:
  void block() {
    cb_(buf_);
    // One block takes 7680 bytes (1920 samples × 2).
    uint8_t raw[kPlaybackBlock * 2];
    for (int i = 0; i < kPlaybackBlock; ++i) put16(raw + 2 * i, uint16_t(buf_[size_t(i)]));
    std::fwrite(raw, 1, sizeof raw, wav_);
    // Flushing after each block lets a test read the files while the device is still open.
    std::fflush(wav_);
    bytes_ += sizeof raw;
    const auto ms = std::chrono::duration<double, std::milli>(clock_.steadyNow() - start_).count();
    std::fprintf(times_, "%llu %.3f\n", static_cast<unsigned long long>(count_++), ms);
    std::fflush(times_);
  }
  void run(std::stop_token st) {
    // The first thread-driven block is due 20 ms after start_, however long the prefill took.
    auto next = start_ + kBlock;
    while (clock_.sleepUntil(next, st)) {
      block();
      next += kBlock;
    }
  }

  std::FILE* wav_;
  std::FILE* times_;
  RenderFn cb_;
  const Clock& clock_;
  SteadyTime start_;
  std::vector<int16_t> buf_ = std::vector<int16_t>(kPlaybackBlock);
  uint64_t bytes_ = 0;
  uint64_t count_ = 0;
  std::mutex closeMu_;  // guards: thread_ and the files against two Close calls at once
  std::jthread thread_;
};

class FileBackend final : public Backend {
 public:
  FileBackend(std::string folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}
  Result<std::vector<std::string>> Inputs() override { return std::vector<std::string>{"microphone.wav"}; }
  Result<std::vector<std::string>> Outputs() override { return std::vector<std::string>{"speakers.wav"}; }

  // The name is ignored; the microphone is always microphone.wav, and a bad file fails here rather
  // than later.
  Result<std::unique_ptr<Device>> OpenCapture(const std::string&, CaptureFn cb) override {
    auto samples = readWav(std::filesystem::path(folder_) / "microphone.wav");
    if (!samples) return fail(Error::wrap("opening the microphone", samples.error()));
    return std::unique_ptr<Device>(new FileCapture(std::move(*samples), std::move(cb), clock_));
  }

  Result<std::unique_ptr<Device>> OpenPlayback(const std::string&, RenderFn cb) override {
    const auto dir = std::filesystem::path(folder_);
    // "wb" truncates any speakers.wav left from an earlier run.
    std::FILE* wav = std::fopen(sys::pathText(dir / "speakers.wav").c_str(), "wb");
    if (!wav) return fail(Error::wrap("opening the speakers", errnoError("create speakers.wav", errno)));
    std::FILE* times = std::fopen(sys::pathText(dir / "speakers.times").c_str(), "w");
    if (!times) {
      std::fclose(wav);
      return fail(Error::wrap("opening the speakers", errnoError("create speakers.times", errno)));
    }
    // A 44-byte header whose RIFF and data sizes stay zero until Close fills them in.
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, 48000);
    // The byte rate is 48000 × 4 = 192000, and the block align of 4 is 2 channels × 2 bytes.
    put32(h + 28, 192000);
    put16(h + 32, 4);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    std::fwrite(h, 1, sizeof h, wav);
    // FilePlayback takes ownership of both FILE handles.
    return std::unique_ptr<Device>(new FilePlayback(wav, times, std::move(cb), clock_));
  }

 private:
  std::string folder_;
  // Only a reference is kept, so the clock must outlive the back end and every device it opens.
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<Backend> NewFileBackend(std::string folder, const Clock& clock) {
  return std::make_unique<FileBackend>(std::move(folder), clock);
}

std::unique_ptr<Backend> NewBackendFromEnvironment() {
  // A variable that is set but empty falls through to the platform's back end.
  if (auto dir = sys::getEnv("DROVELIN_VOICE_FILES"); dir && !dir->empty()) return NewFileBackend(*dir, systemClock());
  return NewPlatformBackend();
}

}  // namespace drovelin::voice
