/*
 * Wraps libopus behind a Lib that owns one mutex, shared scratch buffers and a sticky error.
 * Encoder and Decoder handles made by a Lib register themselves in its sets and route every codec
 * call through its lock and scratch buffers. Lib::Close destroys every registered state and nulls
 * the handles' pointers. After that, each call through the Lib or its handles fails with
 * kErrClosed. A handle's own Close destroys its state only while the Lib is still open, so no
 * state is destroyed twice.
 */
#include "voice/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

#include "core/strf.h"

namespace drovelin::opus {

// Lib::Close compares the sticky error with this tag to recognise a second call.
const ErrorTag kErrClosed{"opus: closed", ErrorKind::Closed};

// The cases are libopus's error constants OPUS_BAD_ARG (-1) through OPUS_ALLOC_FAIL (-7). Any
// other code is shown by its number.
std::string codeText(int code) {
  switch (code) {
    case -1: return "bad argument";
    case -2: return "buffer too small";
    case -3: return "internal error";
    case -4: return "invalid packet";
    case -5: return "request not implemented";
    case -6: return "invalid state";
    case -7: return "memory allocation failed";
    default: return strf("error %d", code);
  }
}

namespace {
// Handles keep their state as void*, so only this file needs the library's types. These helpers
// cast the pointer back.
OpusEncoder* enc(void* p) { return static_cast<OpusEncoder*>(p); }
OpusDecoder* dec(void* p) { return static_cast<OpusDecoder*>(p); }
}  // namespace

// pcm_ holds two channels of the largest decode. packet_ holds the largest packet accepted on
// either path.
Lib::Lib(PassKey) : pcm_(size_t(kMaxFrameSamples) * 2), packet_(kMaxPacket) {}

// NewEncoder and NewDecoder call shared_from_this, so a Lib must be owned by a shared_ptr. PassKey
// limits the public constructor to callers inside Lib.
Result<std::shared_ptr<Lib>> Lib::New() { return std::make_shared<Lib>(PassKey{}); }

// Each Encoder and Decoder holds a shared_ptr to its Lib, so this runs only after all of them are
// destroyed.
Lib::~Lib() { (void)Close(); }

Outcome Lib::Close() {
  std::lock_guard lock(mu_);
  // Once closed, a repeated Close returns success without touching anything.
  if (err_ && err_->is(kErrClosed)) return ok();
  for (Encoder* e : encoders_) {
    // Nulling st_ in each handle makes that handle's later calls fail with kErrClosed, and its
    // Close does not destroy the state a second time.
    opus_encoder_destroy(enc(e->st_));
    e->st_ = nullptr;
  }
  for (Decoder* d : decoders_) {
    opus_decoder_destroy(dec(d->st_));
    d->st_ = nullptr;
  }
  encoders_.clear();
  decoders_.clear();
  err_ = Error(kErrClosed);
  return ok();
}

Outcome Lib::Err() {
  std::lock_guard lock(mu_);
  if (err_) return fail(*err_);
  return ok();
}

Result<std::unique_ptr<Encoder>> Lib::NewEncoder(int channels, int application) {
  // The channel count is checked before taking the lock, so bad input fails even on a closed Lib.
  if (channels != 1 && channels != 2) return fail(errorf("opus: %d channels", channels));
  std::lock_guard lock(mu_);
  if (err_) return fail(*err_);
  int code = 0;
  OpusEncoder* st = opus_encoder_create(kSampleRate, channels, application, &code);
  // A state returned together with an error code is destroyed here, so it is never registered.
  if (!st || code != OPUS_OK) {
    if (st) opus_encoder_destroy(st);
    return fail(Error("opus: could not create an encoder"));
  }
  // Registration lets Close reach this encoder. The handle keeps the Lib alive through
  // shared_from_this.
  std::unique_ptr<Encoder> e(new Encoder(shared_from_this(), st, channels));
  encoders_.insert(e.get());
  return e;
}

Result<std::unique_ptr<Decoder>> Lib::NewDecoder(int channels) {
  if (channels != 1 && channels != 2) return fail(errorf("opus: %d channels", channels));
  std::lock_guard lock(mu_);
  if (err_) return fail(*err_);
  int code = 0;
  OpusDecoder* st = opus_decoder_create(kSampleRate, channels, &code);
  if (!st || code != OPUS_OK) {
    if (st) opus_decoder_destroy(st);
    return fail(Error("opus: could not create a decoder"));
  }
  std::unique_ptr<Decoder> d(new Decoder(shared_from_this(), st, channels));
  decoders_.insert(d.get());
  return d;
}

// ---- Encoder -----------------------------------------------------------------------------------

Encoder::~Encoder() { Close(); }

void Encoder::Close() {
  std::lock_guard lock(lib_->mu_);
  // After Lib::Close this state is already destroyed and unregistered, so only the pointer is
  // cleared.
  if (st_ && !lib_->err_) {
    opus_encoder_destroy(enc(st_));
    lib_->encoders_.erase(this);
  }
  st_ = nullptr;
}

Result<size_t> Encoder::Encode(std::span<const int16_t> pcm, std::span<uint8_t> out) {
  const size_t want = size_t(channels_) * kFrameSamples;
  // A frame must be exactly 960 samples per channel: 960 for mono, 1920 for stereo.
  if (pcm.size() != want) return fail(errorf("opus: encoding %d samples, want %d", pcm.size(), want));
  std::lock_guard lock(lib_->mu_);
  if (lib_->err_) return fail(*lib_->err_);
  if (!st_) return fail(Error(kErrClosed));
  // Samples and packet pass through the Lib's scratch buffers, which is why the lock is held for
  // the whole encode.
  std::copy(pcm.begin(), pcm.end(), lib_->pcm_.begin());
  // The encoder may write at most the smaller of out.size() and the scratch size. Example: a
  // 400-byte out limits the packet to 400 bytes.
  const int limit = int(std::min<size_t>(out.size(), kMaxPacket));
  const int n = opus_encode(enc(st_), lib_->pcm_.data(), kFrameSamples, lib_->packet_.data(), limit);
  if (n < 0) return fail(errorf("opus: encoding: %s", codeText(n)));
  const size_t count = std::min<size_t>(size_t(n), out.size());
  std::memcpy(out.data(), lib_->packet_.data(), count);
  return count;
}

Outcome Encoder::setLocked(int request, int value) {
  if (lib_->err_) return fail(*lib_->err_);
  if (!st_) return fail(Error(kErrClosed));
  int code = OPUS_OK;
  switch (request) {  // opus_encoder_ctl is variadic and type-checked by request in its macros
    case OPUS_SET_BITRATE_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_BITRATE(value)); break;
    case OPUS_SET_COMPLEXITY_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_COMPLEXITY(value)); break;
    case OPUS_SET_INBAND_FEC_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_INBAND_FEC(value)); break;
    case OPUS_SET_PACKET_LOSS_PERC_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_PACKET_LOSS_PERC(value)); break;
    case OPUS_SET_DTX_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_DTX(value)); break;
    case OPUS_SET_SIGNAL_REQUEST: code = opus_encoder_ctl(enc(st_), OPUS_SET_SIGNAL(value)); break;
    case OPUS_RESET_STATE: code = opus_encoder_ctl(enc(st_), OPUS_RESET_STATE); break;
    // An unknown request becomes OPUS_UNIMPLEMENTED, reported as "request not implemented".
    default: code = OPUS_UNIMPLEMENTED;
  }
  if (code != OPUS_OK) return fail(errorf("opus: encoder setting %d = %d: %s", request, value, codeText(code)));
  return ok();
}

Outcome Encoder::SetBitrate(int bps) {
  std::lock_guard lock(lib_->mu_);
  return setLocked(OPUS_SET_BITRATE_REQUEST, bps);
}
Outcome Encoder::SetComplexity(int c) {
  std::lock_guard lock(lib_->mu_);
  return setLocked(OPUS_SET_COMPLEXITY_REQUEST, c);
}
Outcome Encoder::SetFEC(bool on, int lossPercent) {
  std::lock_guard lock(lib_->mu_);
  // The loss percentage is set only if switching FEC succeeded; otherwise the first failure is
  // returned.
  if (auto r = setLocked(OPUS_SET_INBAND_FEC_REQUEST, on ? 1 : 0); !r) return r;
  return setLocked(OPUS_SET_PACKET_LOSS_PERC_REQUEST, lossPercent);
}
Outcome Encoder::SetDTX(bool on) {
  std::lock_guard lock(lib_->mu_);
  return setLocked(OPUS_SET_DTX_REQUEST, on ? 1 : 0);
}
Outcome Encoder::SetVoice() {
  std::lock_guard lock(lib_->mu_);
  return setLocked(OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE);
}
Outcome Encoder::Reset() {
  std::lock_guard lock(lib_->mu_);
  // A reset takes no value, so 0 is passed and ignored.
  return setLocked(OPUS_RESET_STATE, 0);
}

Result<int> Encoder::Lookahead() {
  std::lock_guard lock(lib_->mu_);
  if (lib_->err_) return fail(*lib_->err_);
  if (!st_) return fail(Error(kErrClosed));
  opus_int32 v = 0;
  // libopus reports the lookahead in samples at the encoder's rate.
  const int code = opus_encoder_ctl(enc(st_), OPUS_GET_LOOKAHEAD(&v));
  if (code != OPUS_OK) return fail(errorf("opus: %s", codeText(code)));
  return int(v);
}

// ---- Decoder -----------------------------------------------------------------------------------

Decoder::~Decoder() { Close(); }

void Decoder::Close() {
  std::lock_guard lock(lib_->mu_);
  if (st_ && !lib_->err_) {
    opus_decoder_destroy(dec(st_));
    lib_->decoders_.erase(this);
  }
  st_ = nullptr;
}

Result<int> Decoder::Decode(std::span<const uint8_t> packet, std::span<int16_t> pcm) {
  return decode(packet, pcm, false);
}
Result<int> Decoder::DecodeFEC(std::span<const uint8_t> packet, std::span<int16_t> pcm) {
  return decode(packet, pcm, true);
}

Result<int> Decoder::decode(std::span<const uint8_t> packet, std::span<int16_t> pcm, bool fec) {
  // The frame size comes from the length of pcm. Example: stereo pcm of 1920 asks for 960 frames,
  // while 1921 is rejected because it does not divide by 2.
  const size_t frames = pcm.size() / size_t(channels_);
  if (frames < 1 || frames > size_t(kMaxFrameSamples) || pcm.size() % size_t(channels_) != 0)
    return fail(errorf("opus: decoding into %d samples", pcm.size()));
  if (packet.size() > size_t(kMaxPacket)) return fail(errorf("opus: packet of %d bytes", packet.size()));
  std::lock_guard lock(lib_->mu_);
  if (lib_->err_) return fail(*lib_->err_);
  if (!st_) return fail(Error(kErrClosed));
  // An empty packet is passed to opus_decode as a null pointer, which libopus treats as a lost
  // packet and conceals.
  const unsigned char* data = nullptr;
  if (!packet.empty()) {
    std::memcpy(lib_->packet_.data(), packet.data(), packet.size());
    data = lib_->packet_.data();
  }
  // With the fec flag set, libopus decodes the redundancy this packet carries for the frame before
  // it, rather than the packet itself.
  const int n = opus_decode(dec(st_), data, opus_int32(packet.size()), lib_->pcm_.data(), int(frames), fec ? 1 : 0);
  if (n < 0) return fail(errorf("opus: decoding: %s", codeText(n)));
  // n is per channel, so n × channels interleaved samples are copied to the front of pcm; the rest
  // is left untouched.
  std::copy_n(lib_->pcm_.begin(), size_t(n) * size_t(channels_), pcm.begin());
  return n;
}

Outcome Decoder::Reset() {
  std::lock_guard lock(lib_->mu_);
  if (lib_->err_) return fail(*lib_->err_);
  if (!st_) return fail(Error(kErrClosed));
  const int code = opus_decoder_ctl(dec(st_), OPUS_RESET_STATE);
  if (code != OPUS_OK) return fail(errorf("opus: %s", codeText(code)));
  return ok();
}

}  // namespace drovelin::opus
