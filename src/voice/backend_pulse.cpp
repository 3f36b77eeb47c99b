// The Linux sound back end: PulseAudio (or PipeWire's PulseAudio server), shared with the rest of
// the desktop rather than held. Device names come from the introspection API; each open stream
// runs on a thread of its own in 20 ms blocks. Playback uses the simple API with at most 80 ms
// queued. The microphone uses a stream on a main loop of its own instead: the simple API's read
// waits until sound arrives, and a source that delivers nothing (a pipe source without a writer,
// a stalled server) would then keep Close waiting for ever; the loop wakes every 50 ms to see a
// stop.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "voice/backend.h"
#include "voice/devices.h"

namespace drovelin::voice {
namespace {

constexpr const char* kClientName = "Drovelin";

struct PulseDevice {
  std::string name;         // the server's own name, as streams are opened with
  std::string description;  // what the player sees
};

struct Listing {
  bool done = false;
  std::vector<PulseDevice> items;
};

// Lists the server's sources or sinks; fails when the server cannot be reached in 5 s.
Result<std::vector<PulseDevice>> listDevices(bool sources) {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return fail(Error("sound server: out of memory"));
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), kClientName);
  auto cleanup = [&] {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_mainloop_free(ml);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto step = [&]() -> bool {  // one turn of the loop; false once the deadline has passed
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (pa_mainloop_prepare(ml, 100000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) return false;
    return true;
  };
  auto failure = [&](const char* what) {
    Error e(strf("sound server: %s", what), ErrorKind::Unsupported);
    cleanup();
    return fail(e);
  };
  if (!ctx || pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return failure(ctx ? pa_strerror(pa_context_errno(ctx)) : "out of memory");
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(ctx);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return failure(pa_strerror(pa_context_errno(ctx)));
    if (!step()) return failure("no answer");
  }
  Listing listing;
  pa_operation* op = nullptr;
  if (sources) {
    op = pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* l = static_cast<Listing*>(u);
          if (eol) l->done = true;
          else if (i) l->items.push_back({i->name ? i->name : "", i->description ? i->description : ""});
        },
        &listing);
  } else {
    op = pa_context_get_sink_info_list(
        ctx,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* l = static_cast<Listing*>(u);
          if (eol) l->done = true;
          else if (i) l->items.push_back({i->name ? i->name : "", i->description ? i->description : ""});
        },
        &listing);
  }
  if (!op) return failure(pa_strerror(pa_context_errno(ctx)));
  while (!listing.done) {
    if (!step()) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return failure("no answer");
    }
  }
  pa_operation_unref(op);
  cleanup();
  return listing.items;
}

std::vector<std::string> shownNames(const std::vector<PulseDevice>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.description.empty() ? d.name : d.description);
  return out;
}

// The server's name of the device the player chose: exactly one device shown under that name,
// else exactly one with that server name; otherwise (or for an empty name) the default.
std::string resolve(bool sources, const std::string& chosen) {
  if (chosen.empty()) return {};
  auto devs = listDevices(sources);
  if (!devs) return {};
  auto shown = shownNames(*devs);
  if (auto i = matchUnique(shown, chosen)) return (*devs)[*i].name;
  std::vector<std::string> names;
  for (const auto& d : *devs) names.push_back(d.name);
  if (auto i = matchUnique(names, chosen)) return (*devs)[*i].name;
  return {};
}

class PulseStream final : public Device {
 public:
  ~PulseStream() override { Close(); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();  // a read returns within one block; a write once the queue has room
    }
    if (s_) {
      pa_simple_free(s_);
      s_ = nullptr;
    }
  }


  static Result<std::unique_ptr<Device>> OpenPlayback(const std::string& name, RenderFn cb) {
    const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = kPlaybackQueue * kPlaybackBlock * 2;  // 80 ms
    attr.prebuf = uint32_t(-1);
    attr.minreq = kPlaybackBlock * 2;
    attr.fragsize = uint32_t(-1);
    const std::string dev = resolve(false, name);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, dev.empty() ? nullptr : dev.c_str(),
                                 "voice chat", &format, nullptr, &attr, &err);
    if (!s) return fail(Error(strf("opening the speakers: %s", pa_strerror(err))));
    std::unique_ptr<PulseStream> d(new PulseStream(s));
    std::vector<int16_t> block(kPlaybackBlock);
    for (int i = 0; i < kPlaybackQueue; ++i) {  // fill the queue on the opening thread
      cb(block);
      if (pa_simple_write(s, block.data(), block.size() * 2, &err) < 0)
        return fail(Error(strf("starting the speakers: %s", pa_strerror(err))));
    }
    d->thread_ = std::jthread([p = d.get(), cb = std::move(cb)](std::stop_token st) {
      std::vector<int16_t> block(kPlaybackBlock);
      int e = 0;
      while (!st.stop_requested()) {
        cb(block);
        if (pa_simple_write(p->s_, block.data(), block.size() * 2, &e) < 0) break;
      }
    });
    return std::unique_ptr<Device>(std::move(d));
  }

 private:
  explicit PulseStream(pa_simple* s) : s_(s) {}
  pa_simple* s_;  // used by the thread alone between open and Close
  std::mutex closeMu_;  // guards: Close against a second Close at the same time
  std::jthread thread_;
};

// The microphone: a record stream on a main loop that its thread runs in turns of at most 50 ms.
class PulseCapture final : public Device {
 public:
  ~PulseCapture() override { Close(); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    free();
  }

  static Result<std::unique_ptr<Device>> Open(const std::string& name, CaptureFn cb) {
    const std::string dev = resolve(true, name);
    std::unique_ptr<PulseCapture> d(new PulseCapture(std::move(cb)));
    auto failed = [&](int code) {
      Error e(strf("opening the microphone: %s", pa_strerror(code)));
      d->free();
      return fail(e);
    };
    d->ml_ = pa_mainloop_new();
    if (!d->ml_) return failed(PA_ERR_INTERNAL);
    d->ctx_ = pa_context_new(pa_mainloop_get_api(d->ml_), kClientName);
    if (!d->ctx_) return failed(PA_ERR_INTERNAL);
    if (pa_context_connect(d->ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return failed(pa_context_errno(d->ctx_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(d->ctx_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return failed(pa_context_errno(d->ctx_));
      if (std::chrono::steady_clock::now() > deadline || !d->turn()) return failed(PA_ERR_TIMEOUT);
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 1};
    d->stream_ = pa_stream_new(d->ctx_, "voice chat microphone", &format, nullptr);
    if (!d->stream_) return failed(pa_context_errno(d->ctx_));
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = kCaptureBlock * 2;
    if (pa_stream_connect_record(d->stream_, dev.empty() ? nullptr : dev.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return failed(pa_context_errno(d->ctx_));
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(d->stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return failed(pa_context_errno(d->ctx_));
      if (std::chrono::steady_clock::now() > deadline || !d->turn()) return failed(PA_ERR_TIMEOUT);
    }
    // From here on the loop and the stream belong to the thread alone, until Close joins it.
    d->thread_ = std::jthread([p = d.get()](std::stop_token st) { p->run(st); });
    return std::unique_ptr<Device>(std::move(d));
  }

 private:
  explicit PulseCapture(CaptureFn cb) : cb_(std::move(cb)) { acc_.reserve(kCaptureBlock * 4); }

  // One turn of the main loop, waiting at most 50 ms; false when the loop failed.
  bool turn() {
    return pa_mainloop_prepare(ml_, 50000) >= 0 && pa_mainloop_poll(ml_) >= 0 && pa_mainloop_dispatch(ml_) >= 0;
  }

  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      if (!turn() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;  // the server went away
      while (pa_stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
        if (bytes == 0) break;
        const size_t n = bytes / 2;
        if (data) {
          const auto* in = static_cast<const int16_t*>(data);
          acc_.insert(acc_.end(), in, in + n);
        } else {
          acc_.insert(acc_.end(), n, int16_t(0));  // a hole in the stream: silence
        }
        pa_stream_drop(stream_);
        size_t at = 0;
        for (; acc_.size() - at >= size_t(kCaptureBlock); at += kCaptureBlock)
          cb_(std::span<const int16_t>(acc_.data() + at, kCaptureBlock));
        acc_.erase(acc_.begin(), acc_.begin() + std::ptrdiff_t(at));
      }
    }
  }

  void free() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (ml_) {
      pa_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }

  CaptureFn cb_;
  pa_mainloop* ml_ = nullptr;  // the fields from here to acc_ are the thread's between open and Close
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<int16_t> acc_;
  std::mutex closeMu_;  // guards: Close against a second Close at the same time
  std::jthread thread_;
};

class PulseBackend final : public Backend {
 public:
  Result<std::vector<std::string>> Inputs() override {
    auto d = listDevices(true);
    if (!d) return fail(d.error());
    return shownNames(*d);
  }
  Result<std::vector<std::string>> Outputs() override {
    auto d = listDevices(false);
    if (!d) return fail(d.error());
    return shownNames(*d);
  }
  Result<std::unique_ptr<Device>> OpenCapture(const std::string& name, CaptureFn cb) override {
    return PulseCapture::Open(name, std::move(cb));
  }
  Result<std::unique_ptr<Device>> OpenPlayback(const std::string& name, RenderFn cb) override {
    return PulseStream::OpenPlayback(name, std::move(cb));
  }
};

}  // namespace

std::unique_ptr<Backend> NewPlatformBackend() { return std::make_unique<PulseBackend>(); }

}  // namespace drovelin::voice
