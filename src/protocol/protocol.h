// The game server's wire format, shared by the server link and the game bridge: the
// length-prefixed frame, the "ABG:" zlib-compressed payload, the UDP datagram prefix, and the
// voice records. Pure functions; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace drovelin::protocol {

inline constexpr int32_t kMaxHeader = 104'857'600;  // 100 MiB: no frame is ever this large
inline constexpr std::string_view kCompressedMark = "ABG:";

// Shared error values: a packet above a link's limit, and a session ended by the player.
extern const ErrorTag kErrPacketTooLarge;  // "packet too large"
extern const ErrorTag kErrDisconnected;    // "disconnected"

// The payload length of a 4-byte little-endian header; refuses negative and huge lengths.
Result<int32_t> ParseHeader(const char header[4]);
// Header and payload in one buffer, ready for one write.
std::string Frame(std::string_view payload);
// Appends the frame of `payload` to `out` (frames queued back to back for one write).
void AppendFrame(std::string& out, std::string_view payload);
// "ABG:" followed by the zlib stream of `payload`.
std::string Compress(std::string_view payload);
// Appends what Compress returns to `out` (a buffer the caller reuses).
void CompressTo(std::string_view payload, std::string& out);
inline bool IsCompressed(std::string_view payload) { return payload.starts_with(kCompressedMark); }
// Plain payloads come back as they are; compressed ones are inflated, reading at most max+1
// bytes ("zlib: …" on a broken stream, "decompressed packet size exceeded" above max).
Result<std::string> DecompressMax(std::string_view payload, size_t max);
// Inflates a compressed payload's stream into `out`, stopping after `limit` bytes. Returns the
// inflated size (at most limit), or "zlib: …" on a broken stream.
Result<size_t> Inflate(std::string_view compressed, std::string& out, size_t limit);

// A zlib deflate stream kept for many payloads: zlib's state (a quarter of a megabyte) is built
// once instead of for every packet. Each payload gives exactly the bytes a fresh stream gives.
// One thread at a time; Compress and CompressTo use one per thread.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Appends "ABG:" followed by the zlib stream of `payload` to `out`.
  void CompressTo(std::string_view payload, std::string& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
};

// A zlib inflate stream kept for many payloads, like Deflater; Inflate uses one per thread.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // As Inflate below.
  Result<size_t> Inflate(std::string_view compressed, std::string& out, size_t limit);

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
};

// Packets in messages and logs: in full up to 80 bytes, else the first 80 and "…", quoted.
std::string QuotePacket(std::string_view packet);

// The server's voice settings ("V" + JSON on TCP).
// One entry of a server's mod list ("file_name", "file_size", "hash_algorithm", "hash",
// "protected").
struct ModListEntry {
  std::string fileName;
  int64_t fileSize = 0;
  std::string hashAlgorithm;
  std::string hash;
  bool isProtected = false;
};

struct VoiceConfig {
  bool enabled = false;
  double range = 0;
};
std::optional<VoiceConfig> ParseVoiceConfig(std::string_view json);

// One voice frame received from the server by UDP. `opus` points into the caller's buffer.
struct VoiceFrame {
  int pid = 0;
  uint16_t seq = 0;
  std::array<float, 3> pos{};
  std::string_view opus;
  bool Located() const;
};
// A payload that begins with "V": a frame when 16 to 416 bytes long and its sender is not 255.
std::optional<VoiceFrame> ParseVoiceFrame(std::string_view payload);

// What the server link hands voice data to.
class VoiceSink {
 public:
  virtual ~VoiceSink() = default;
  virtual void Receive(const VoiceFrame& frame) = 0;
  virtual void SetServer(const VoiceConfig& config) = 0;
};

}  // namespace drovelin::protocol
