// The Windows sound back end: waveform audio (winmm), one fixed format per direction, four
// buffers of 20 ms per device and a thread per device that waits on an event the system
// signals when a buffer is done. Names longer than the wave API's 31 units are completed from
// the endpoints' friendly names through Core Audio.
#include <windows.h>
#include <mmsystem.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "platform/win32/wide.h"
#include "voice/backend.h"
#include "voice/devices.h"

namespace drovelin::voice {
namespace {

// Driver messages sent through waveInMessage or waveOutMessage: the first reports the size in
// bytes of the device's endpoint ID string, the second fills that string in.
constexpr UINT kQueryInstanceIdSize = 2066;  // DRV_QUERYFUNCTIONINSTANCEIDSIZE
constexpr UINT kQueryInstanceId = 2065;      // DRV_QUERYFUNCTIONINSTANCEID
// CoInitializeEx returns this code when the thread already uses another apartment mode; COM is
// still usable then, but this code must not uninitialise it.
constexpr HRESULT kChangedMode = HRESULT(0x80010106);  // RPC_E_CHANGED_MODE

const CLSID kEnumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kEnumeratorIid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const PROPERTYKEY kFriendlyName = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// Dir<true> wraps the waveIn calls and Dir<false> the waveOut calls, so one template serves both
// directions.
template <bool In>
struct Dir;
template <>
struct Dir<true> {
  using Handle = HWAVEIN;
  static constexpr const char* kOpen = "opening the microphone";
  static constexpr const char* kPrepare = "preparing the microphone";
  static constexpr const char* kStart = "starting the microphone";
  static UINT count() { return waveInGetNumDevs(); }
  static bool name(UINT id, std::wstring& out) {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return false;
    // wcsnlen keeps the read inside the fixed caps array even when the name fills it without a
    // terminator.
    out.assign(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
    return true;
  }
  static MMRESULT message(UINT id, UINT msg, DWORD_PTR a, DWORD_PTR b) {
    // Driver messages are addressed by device ID, passed in the handle's place.
    return waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(id)), msg, a, b);
  }
  static std::string errorText(MMRESULT code) {
    wchar_t buf[256] = {};
    // When the system has no text for the code, the message falls back to "error N".
    if (waveInGetErrorTextW(code, buf, 256) != MMSYSERR_NOERROR) return strf("error %d", int(code));
    return sys::narrow(buf);
  }
};
template <>
struct Dir<false> {
  using Handle = HWAVEOUT;
  static constexpr const char* kOpen = "opening the speakers";
  static constexpr const char* kPrepare = "preparing the speakers";
  static constexpr const char* kStart = "starting the speakers";
  static UINT count() { return waveOutGetNumDevs(); }
  static bool name(UINT id, std::wstring& out) {
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return false;
    out.assign(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
    return true;
  }
  static MMRESULT message(UINT id, UINT msg, DWORD_PTR a, DWORD_PTR b) {
    return waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id)), msg, a, b);
  }
  static std::string errorText(MMRESULT code) {
    wchar_t buf[256] = {};
    if (waveOutGetErrorTextW(code, buf, 256) != MMSYSERR_NOERROR) return strf("error %d", int(code));
    return sys::narrow(buf);
  }
};

// The friendly name of the endpoint behind wave device `id`; empty when any step fails.
template <bool In>
std::string endpointName(IMMDeviceEnumerator* en, UINT id) {
  ULONG size = 0;
  if (Dir<In>::message(id, kQueryInstanceIdSize, reinterpret_cast<DWORD_PTR>(&size), 0) != MMSYSERR_NOERROR) return {};
  // The size is in bytes and includes the terminator; values outside 2 to 4096 are treated as a
  // failure.
  if (size < 2 || size > 4096) return {};
  // For example, 100 bytes gives 51 wide characters; GetDevice reads up to the first null.
  std::wstring ident(size / 2 + 1, L'\0');
  if (Dir<In>::message(id, kQueryInstanceId, reinterpret_cast<DWORD_PTR>(ident.data()), size) != MMSYSERR_NOERROR)
    return {};
  IMMDevice* dev = nullptr;
  // Each acquired object (the device, the store, the PROPVARIANT) is released on every path below.
  if (FAILED(en->GetDevice(ident.c_str(), &dev)) || !dev) return {};
  std::string out;
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(dev->OpenPropertyStore(STGM_READ, &store)) && store) {
    PROPVARIANT v;
    PropVariantInit(&v);
    // Only a non-null wide string is accepted as the name.
    if (SUCCEEDED(store->GetValue(kFriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal) out = sys::narrow(v.pwszVal);
    PropVariantClear(&v);
    store->Release();
  }
  dev->Release();
  return out;
}

template <bool In>
std::vector<SoundDevice> enumerate() {
  std::vector<SoundDevice> devs;
  const UINT n = Dir<In>::count();
  for (UINT id = 0; id < n; ++id) {
    std::wstring w;
    if (!Dir<In>::name(id, w)) continue;
    const std::string name = sys::narrow(w);
    devs.push_back({id, name, name});
  }
  if (!needsFullNames(devs)) return devs;  // COM is not touched at all
  // COM work stays on this thread from initialisation to uninitialisation.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // On any other failure, the wave API's short names are returned unchanged.
  if (init != S_OK && init != S_FALSE && init != kChangedMode) return devs;
  IMMDeviceEnumerator* en = nullptr;
  // A device whose endpoint name cannot be found gets an empty string from endpointName.
  if (SUCCEEDED(CoCreateInstance(kEnumeratorClass, nullptr, CLSCTX_ALL, kEnumeratorIid, reinterpret_cast<void**>(&en))) && en) {
    resolveFullNames(devs, [&](const SoundDevice& d) { return endpointName<In>(en, d.id); });
    en->Release();
  }
  // Only the calls that did initialise COM, S_OK or S_FALSE, are balanced here.
  if (init == S_OK || init == S_FALSE) CoUninitialize();
  return devs;
}

std::vector<std::string> names(const std::vector<SoundDevice>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.name);
  return out;
}

template <bool In>
class WaveDevice final : public Device {
  // Capture uses 960 samples (1920 bytes) per buffer; playback uses 1920 samples (3840 bytes).
  static constexpr int kSamples = In ? kCaptureBlock : kPlaybackBlock;
  static constexpr DWORD kBytes = kSamples * 2;

 public:
  using Callback = std::conditional_t<In, CaptureFn, RenderFn>;

  static Result<std::unique_ptr<Device>> Open(const std::string& chosen, Callback cb) {
    // The list is enumerated again at each open, so the chosen id matches the system's current
    // numbering.
    const auto devs = enumerate<In>();
    const auto match = findDevice(devs, chosen);
    std::unique_ptr<WaveDevice> d(new WaveDevice(std::move(cb)));
    // A failed event creation in the constructor is reported here, before any device is opened.
    if (!d->event_) return fail(Error(strf("%s: error %d", Dir<In>::kOpen, int(GetLastError()))));
    WAVEFORMATEX fmt{};
    fmt.wFormatTag = WAVE_FORMAT_PCM;
    fmt.nChannels = In ? 1 : 2;
    fmt.nSamplesPerSec = 48000;
    fmt.nBlockAlign = fmt.nChannels * 2;
    // Capture gets a block align of 2 and 96000 bytes per second; playback gets 4 and 192000.
    fmt.nAvgBytesPerSec = 48000 * fmt.nBlockAlign;
    fmt.wBitsPerSample = 16;
    // With no match, the system's wave mapper picks the default device.
    const UINT dev = match ? devs[*match].id : WAVE_MAPPER;
    const DWORD flags = CALLBACK_EVENT | (match ? WAVE_MAPPED : 0);
    MMRESULT r;
    if constexpr (In) r = waveInOpen(&d->h_, dev, &fmt, reinterpret_cast<DWORD_PTR>(d->event_), 0, flags);
    else r = waveOutOpen(&d->h_, dev, &fmt, reinterpret_cast<DWORD_PTR>(d->event_), 0, flags);
    if (r != MMSYSERR_NOERROR) {
      // h_ is cleared so that the Close run by error() does not reset or close a handle that was
      // never opened.
      d->h_ = nullptr;
      return fail(d->error(Dir<In>::kOpen, r));
    }
    // Both directions use four buffers.
    for (int i = 0; i < kPlaybackQueue; ++i) {
      auto& h = d->hdrs_[size_t(i)];
      h.lpData = reinterpret_cast<LPSTR>(d->data_[size_t(i)].data());
      h.dwBufferLength = kBytes;
      if constexpr (In) {
        if ((r = waveInPrepareHeader(d->h_, &h, sizeof h)) != MMSYSERR_NOERROR) return fail(d->error(Dir<In>::kPrepare, r));
        // prepared_ counts only the headers actually prepared, so Close unprepares exactly those
        // after a failure partway.
        d->prepared_ = i + 1;
        // Capture buffers are queued empty; recording begins only at waveInStart.
        waveInAddBuffer(d->h_, &h, sizeof h);
      } else {
        if ((r = waveOutPrepareHeader(d->h_, &h, sizeof h)) != MMSYSERR_NOERROR) return fail(d->error(Dir<In>::kPrepare, r));
        d->prepared_ = i + 1;
        d->cb_(d->block_);
        d->copyOut(i);
        // WHDR_DONE is cleared before submitting, because run treats that flag as "returned by the
        // system".
        h.dwFlags &= ~DWORD(WHDR_DONE);
        if ((r = waveOutWrite(d->h_, &h, sizeof h)) != MMSYSERR_NOERROR) return fail(d->error(Dir<In>::kStart, r));
      }
    }
    if constexpr (In) {
      if ((r = waveInStart(d->h_)) != MMSYSERR_NOERROR) return fail(d->error(Dir<In>::kStart, r));
    }
    // The thread starts only after every step that can fail, so error() never has a thread to
    // join.
    d->thread_ = std::jthread([p = d.get()] { p->run(); });
    return std::unique_ptr<Device>(std::move(d));
  }

  ~WaveDevice() override { Close(); }

  void Close() override {
    // call_once makes Close safe to repeat: a second caller waits until the first has finished.
    std::call_once(once_, [this] {
      stop_ = true;
      // The signal wakes run at once instead of after its 200 ms wait.
      if (event_) SetEvent(event_);
      // The thread is joined before the reset so it cannot hand buffers back to the device during
      // the teardown below.
      if (thread_.joinable()) thread_.join();
      if (h_) {
        // The reset returns every queued buffer, which the unprepare calls need.
        if constexpr (In) waveInReset(h_);
        else waveOutReset(h_);
        for (int i = 0; i < prepared_; ++i) {
          auto& h = hdrs_[size_t(i)];
          if constexpr (In) waveInUnprepareHeader(h_, &h, sizeof h);
          else waveOutUnprepareHeader(h_, &h, sizeof h);
        }
        if constexpr (In) waveInClose(h_);
        else waveOutClose(h_);
        h_ = nullptr;
      }
      // The event is closed last, once neither the thread nor the device can signal or wait on it.
      if (event_) CloseHandle(event_);
      event_ = nullptr;
    });
  }

 private:
  explicit WaveDevice(Callback cb) : cb_(std::move(cb)) {
    // An auto-reset event that starts unsignalled; a failure leaves event_ null, which Open
    // checks.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto& d : data_) d.assign(kBytes, 0);
  }

  Error error(const char* step, MMRESULT code) {
    Close();  // no thread yet: the closing steps run at once
    return Error(strf("%s: %s", step, Dir<In>::errorText(code)));
  }

  // Converts block_ into the buffer's little-endian bytes.
  void copyOut(int i) {
    auto* p = data_[size_t(i)].data();
    for (int k = 0; k < kSamples; ++k) {
      const auto v = static_cast<uint16_t>(block_[size_t(k)]);
      p[2 * k] = uint8_t(v);
      p[2 * k + 1] = uint8_t(v >> 8);
    }
  }

  void run() {
    // The system returns buffers in the order they were queued, so only buffer `i` needs checking.
    int i = 0;
    while (!stop_) {
      // The timeout makes the loop recheck stop_ even without a signal.
      WaitForSingleObject(event_, 200);
      // One auto-reset signal can stand for several finished buffers, so every done buffer is
      // handled before waiting again.
      while (!stop_ && (hdrs_[size_t(i)].dwFlags & WHDR_DONE)) {
        auto& h = hdrs_[size_t(i)];
        if constexpr (In) {
          if (h.dwBytesRecorded == kBytes) {  // a shorter buffer (after a reset) is dropped unheard
            const auto* p = data_[size_t(i)].data();
            // Rebuilds each sample from its two little-endian bytes.
            for (int k = 0; k < kSamples; ++k) block_[size_t(k)] = int16_t(uint16_t(p[2 * k] | p[2 * k + 1] << 8));
            cb_(block_);
          }
          h.dwFlags &= ~DWORD(WHDR_DONE);
          waveInAddBuffer(h_, &h, sizeof h);
        } else {
          // The buffer that just played is refilled and queued again, keeping four queued (80 ms).
          cb_(block_);
          copyOut(i);
          h.dwFlags &= ~DWORD(WHDR_DONE);
          waveOutWrite(h_, &h, sizeof h);
        }
        i = (i + 1) % kPlaybackQueue;
      }
    }
  }

  Callback cb_;
  typename Dir<In>::Handle h_ = nullptr;
  HANDLE event_ = nullptr;
  std::array<WAVEHDR, kPlaybackQueue> hdrs_{};  // at a fixed address: the object is never moved
  std::array<std::vector<uint8_t>, kPlaybackQueue> data_;
  std::vector<int16_t> block_ = std::vector<int16_t>(size_t(kSamples));
  int prepared_ = 0;
  // Atomic because Close writes it on one thread while run reads it on the device's thread.
  std::atomic<bool> stop_{false};
  std::once_flag once_;
  std::jthread thread_;
};

class WinmmBackend final : public Backend {
 public:
  // Enumeration reports no errors, so these lists never fail; with no devices they are empty.
  Result<std::vector<std::string>> Inputs() override { return names(enumerate<true>()); }
  Result<std::vector<std::string>> Outputs() override { return names(enumerate<false>()); }
  Result<std::unique_ptr<Device>> OpenCapture(const std::string& name, CaptureFn cb) override {
    return WaveDevice<true>::Open(name, std::move(cb));
  }
  Result<std::unique_ptr<Device>> OpenPlayback(const std::string& name, RenderFn cb) override {
    return WaveDevice<false>::Open(name, std::move(cb));
  }
};

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend() { return std::make_unique<WinmmBackend>(); }

}  // namespace drovelin::voice
