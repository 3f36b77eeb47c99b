/*
 * Frames packets with a four-byte little-endian length, compresses and inflates payloads with
 * zlib, and parses the voice config and voice frame packets. Compression and inflation reuse one
 * zlib stream per thread, reset before each packet, so no stream is shared between threads. A
 * compressed payload starts with kCompressedMark, which DecompressMax strips before inflating with
 * a size limit.
 */
#include "protocol/protocol.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "core/jsonutil.h"
#include "core/strf.h"

namespace drovelin::protocol {

const ErrorTag kErrPacketTooLarge{"packet too large", ErrorKind::InvalidInput};
const ErrorTag kErrDisconnected{"disconnected", ErrorKind::Closed};

// Reads the length low byte first: the bytes 05 01 00 00 give 261. A value with the top bit set
// turns negative and is refused, as is any length at or above kMaxHeader.
Result<int32_t> ParseHeader(const char header[4]) {
  uint32_t u = static_cast<uint32_t>(static_cast<uint8_t>(header[0])) |
               static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
  int32_t len = static_cast<int32_t>(u);
  if (len < 0) return fail(Error("negative TCP header", ErrorKind::InvalidInput));
  if (len >= kMaxHeader) return fail(Error("header size limit exceeded", ErrorKind::InvalidInput));
  return len;
}

void AppendFrame(std::string& out, std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  char header[4];
  // Writes the length low byte first, the order ParseHeader reads.
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out.append(header, sizeof header).append(payload);
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  AppendFrame(out, payload);
  return out;
}

// ---- compression ----------------------------------------------------------------------------------

struct Deflater::Stream {
  z_stream zs{};
  bool ready = false;
};

Deflater::Deflater() : z_(std::make_unique<Stream>()) {
  // The parameters of compress2 at the default level: the same stream, byte for byte.
  z_->ready = deflateInit2(&z_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (z_->ready) deflateEnd(&z_->zs);
}

void Deflater::CompressTo(std::string_view payload, std::string& out) {
  const size_t start = out.size();
  out.append(kCompressedMark);
  if (!z_->ready) {  // zlib could not get its memory: fall back to a stream of its own
    uLongf len = compressBound(static_cast<uLong>(payload.size()));
    out.resize(start + kCompressedMark.size() + len);
    compress2(reinterpret_cast<Bytef*>(out.data() + start + kCompressedMark.size()), &len,
              reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION);
    out.resize(start + kCompressedMark.size() + len);
    return;
  }
  z_stream& zs = z_->zs;
  // Each payload becomes a complete stream of its own with the same parameters, not a continuation
  // of the last one.
  deflateReset(&zs);
  const size_t head = out.size();
  const uLong bound = deflateBound(&zs, static_cast<uLong>(payload.size()));
  out.resize(head + bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + head);
  zs.avail_out = static_cast<uInt>(bound);
  deflate(&zs, Z_FINISH);  // the bound makes room for the whole stream in one call
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(head + (bound - zs.avail_out));
}

struct Inflater::Stream {
  z_stream zs{};
  bool ready = false;
};

// A failed init here is retried on the first Inflate.
Inflater::Inflater() : z_(std::make_unique<Stream>()) { z_->ready = inflateInit(&z_->zs) == Z_OK; }

Inflater::~Inflater() {
  if (z_->ready) inflateEnd(&z_->zs);
}

// Inflates into out, stopping at limit bytes, and returns the count produced. A count equal to
// limit means the output may have been cut, so callers pass one more than they accept to tell the
// largest allowed size from too much.
Result<size_t> Inflater::Inflate(std::string_view compressed, std::string& out, size_t limit) {
  out.clear();
  if (!z_->ready) {
    z_->ready = inflateInit(&z_->zs) == Z_OK;
    if (!z_->ready) return fail(Error("zlib: cannot start inflating"));
  }
  z_stream& zs = z_->zs;
  inflateReset(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  char chunk[16384];
  int rc = Z_OK;
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    // Each step asks for no more than the limit still allows.
    size_t want = std::min(sizeof chunk, limit - out.size());
    zs.avail_out = static_cast<uInt>(want);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, want - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      rc = Z_DATA_ERROR;  // the input ended before the stream did
      zs.msg = const_cast<char*>("unexpected EOF");
      break;
    }
    // Any other code ends the loop and is reported below.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  // Z_BUF_ERROR with input still left only means the limit was reached, which is not a failure.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    std::string msg = zs.msg ? zs.msg : "";
    return fail(Error("zlib: " + (msg.empty() ? std::string("invalid stream") : msg), ErrorKind::InvalidInput));
  }
  return out.size();
}

namespace {
// One stream of each kind per thread that compresses or inflates: the server link's and the
// bridge's threads each keep theirs for as long as they run.
Deflater& threadDeflater() {
  thread_local Deflater d;
  return d;
}
Inflater& threadInflater() {
  thread_local Inflater i;
  return i;
}
}  // namespace

void CompressTo(std::string_view payload, std::string& out) { threadDeflater().CompressTo(payload, out); }

std::string Compress(std::string_view payload) {
  std::string out;
  out.reserve(kCompressedMark.size() + compressBound(static_cast<uLong>(payload.size())));
  CompressTo(payload, out);
  return out;
}

Result<size_t> Inflate(std::string_view compressed, std::string& out, size_t limit) {
  return threadInflater().Inflate(compressed, out, limit);
}

Result<std::string> DecompressMax(std::string_view payload, size_t max) {
  // Payloads without the mark are returned as they are, with no size check.
  if (!IsCompressed(payload)) return std::string(payload);
  std::string out;
  // For max 1000, the limit is 1001, so a stream producing 1001 bytes is refused below while one
  // producing exactly 1000 passes.
  auto n = Inflate(payload.substr(kCompressedMark.size()), out, max + 1);
  if (!n) return fail(n.error());
  if (*n > max) return fail(Error("decompressed packet size exceeded", ErrorKind::InvalidInput));
  return out;
}

std::string QuotePacket(std::string_view packet) {
  // Longer packets keep their first 80 bytes; the closing quote is replaced by a UTF-8 ellipsis
  // and a new quote.
  if (packet.size() <= 80) return quote(packet);
  std::string q = quote(packet.substr(0, 80));
  q.pop_back();
  return q + "\xE2\x80\xA6\"";
}

std::optional<VoiceConfig> ParseVoiceConfig(std::string_view text) {
  // The whole text must be the one JSON object: bytes after it make the packet bad.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  VoiceConfig c;
  // If either field fails to read, the whole packet is refused.
  if (!readBool(j, "enabled", c.enabled) || !readNumber(j, "range", c.range)) return std::nullopt;
  if (c.range < 0) return std::nullopt;
  return c;
}

bool VoiceFrame::Located() const {
  // True only when all three coordinates are finite numbers.
  return std::isfinite(pos[0]) && std::isfinite(pos[1]) && std::isfinite(pos[2]);
}

std::optional<VoiceFrame> ParseVoiceFrame(std::string_view p) {
  // Accepts 16 to 416 bytes starting with 'V', and refuses a pid of 255. Byte 1 is the pid, bytes
  // 2 and 3 the seq low byte first, bytes 4 to 15 the three coordinates as little-endian 32-bit
  // values, and the rest the opus data.
  if (p.size() < 16 || p.size() > 416 || p[0] != 'V' || static_cast<uint8_t>(p[1]) == 255) return std::nullopt;
  VoiceFrame f;
  f.pid = static_cast<uint8_t>(p[1]);
  f.seq = static_cast<uint16_t>(static_cast<uint8_t>(p[2]) | static_cast<uint8_t>(p[3]) << 8);
  for (int i = 0; i < 3; ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<uint8_t>(p[size_t(4 + 4 * i + b)])) << (8 * b);
    // memcpy moves the bits into the coordinate without breaking aliasing rules.
    std::memcpy(&f.pos[size_t(i)], &bits, 4);
  }
  f.opus = p.substr(16);
  return f;
}

}  // namespace drovelin::protocol
