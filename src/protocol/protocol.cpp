#include "protocol/protocol.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "core/jsonutil.h"
#include "core/strf.h"

namespace drovelin::protocol {

const ErrorTag kErrPacketTooLarge{"packet too large", ErrorKind::InvalidInput};
const ErrorTag kErrDisconnected{"disconnected", ErrorKind::Closed};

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

std::string Frame(std::string_view payload) {
  std::string out(4 + payload.size(), '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[size_t(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

std::string Compress(std::string_view payload) {
  uLong bound = compressBound(static_cast<uLong>(payload.size()));
  std::string out(kCompressedMark.size() + bound, '\0');
  std::memcpy(out.data(), kCompressedMark.data(), kCompressedMark.size());
  uLongf len = bound;
  compress2(reinterpret_cast<Bytef*>(out.data() + kCompressedMark.size()), &len,
            reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION);
  out.resize(kCompressedMark.size() + len);
  return out;
}

Result<size_t> Inflate(std::string_view compressed, std::string& out, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(Error("zlib: cannot start inflating"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  out.clear();
  char chunk[16384];
  int rc = Z_OK;
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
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
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
    return fail(Error("zlib: " + (msg.empty() ? std::string("invalid stream") : msg), ErrorKind::InvalidInput));
  return out.size();
}

Result<std::string> DecompressMax(std::string_view payload, size_t max) {
  if (!IsCompressed(payload)) return std::string(payload);
  std::string out;
  auto n = Inflate(payload.substr(kCompressedMark.size()), out, max + 1);
  if (!n) return fail(n.error());
  if (*n > max) return fail(Error("decompressed packet size exceeded", ErrorKind::InvalidInput));
  return out;
}

std::string QuotePacket(std::string_view packet) {
  if (packet.size() <= 80) return quote(packet);
  std::string q = quote(packet.substr(0, 80));
  q.pop_back();
  return q + "\xE2\x80\xA6\"";
}

std::optional<VoiceConfig> ParseVoiceConfig(std::string_view text) {
  auto j = parseFirstValue(text);
  if (!j || !j->is_object()) return std::nullopt;
  VoiceConfig c;
  if (!readBool(*j, "enabled", c.enabled) || !readNumber(*j, "range", c.range)) return std::nullopt;
  return c;
}

bool VoiceFrame::Located() const {
  return std::isfinite(pos[0]) && std::isfinite(pos[1]) && std::isfinite(pos[2]);
}

std::optional<VoiceFrame> ParseVoiceFrame(std::string_view p) {
  if (p.size() < 16 || p.size() > 416 || p[0] != 'V' || static_cast<uint8_t>(p[1]) == 255) return std::nullopt;
  VoiceFrame f;
  f.pid = static_cast<uint8_t>(p[1]);
  f.seq = static_cast<uint16_t>(static_cast<uint8_t>(p[2]) | static_cast<uint8_t>(p[3]) << 8);
  for (int i = 0; i < 3; ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<uint8_t>(p[size_t(4 + 4 * i + b)])) << (8 * b);
    std::memcpy(&f.pos[size_t(i)], &bits, 4);
  }
  f.opus = p.substr(16);
  return f;
}

}  // namespace drovelin::protocol
