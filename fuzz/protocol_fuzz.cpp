// Fuzz target for everything the launcher parses from a game server's bytes: frame headers,
// compressed payloads (both decompressors), UDP datagrams and voice records. Besides not
// crashing, it checks round trips: a frame's header reads back as its length, and whatever
// inflates within a limit never exceeds it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

using namespace drovelin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    auto len = ParseHeader(in.data());
    if (len) {
      std::string frame = Frame(in.substr(4, std::min<size_t>(static_cast<size_t>(*len), size - 4)));
      auto back = ParseHeader(frame.data());
      if (!back || static_cast<size_t>(*back) != frame.size() - 4) std::abort();
    }
  }
  for (size_t limit : {size_t(0), size_t(10), size_t(65536)}) {
    auto out = DecompressMax(in, limit);
    if (out && IsCompressed(in) && out->size() > limit) std::abort();
    std::string buf;
    if (IsCompressed(in)) {
      auto n = Inflate(in.substr(4), buf, limit);
      if (n && (*n > limit || buf.size() != *n)) std::abort();
    }
  }
  if (auto v = ParseVoiceFrame(in)) {
    if (v->opus.size() + 16 != size || v->pid == 255) std::abort();
    (void)v->Located();
  }
  (void)ParseVoiceConfig(in);
  // A compressed payload always inflates back to what was compressed.
  std::string packed = Compress(in);
  auto back = DecompressMax(packed, size);
  if (!back || *back != in) std::abort();
  (void)QuotePacket(in);
  return 0;
}
