// Fuzz target for the game mod's voice control bodies ("listener", "voicemute", "ptt") and the
// server's voice settings. Besides not crashing, whatever is accepted must hold what the engine
// relies on: listener vectors finite and within 10,000,000, a voice range not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/voice_msgs.h"
#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e7; };
  if (auto m = drovelin::parseListener(in)) {
    for (const auto* v : {&m->listener.pos, &m->listener.fwd, &m->listener.right})
      for (double d : *v)
        if (!ok(d)) std::abort();
    for (float f : m->me)
      if (!ok(f)) std::abort();
  }
  (void)drovelin::parseVoiceMute(in);
  (void)drovelin::parsePTT(in);
  if (auto c = drovelin::protocol::ParseVoiceConfig(in); c && !(c->range >= 0)) std::abort();
  return 0;
}
