// The game mod's voice control messages ("ptt", "listener", "voicemute"): their bodies as the
// engine takes them. Pure functions over outside input (fuzzed); an invalid body is nullopt and
// changes nothing.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "voice/engine.h"

namespace drovelin {

struct ListenerMsg {
  voice::Listener listener;
  std::array<float, 3> me{};  // the player's own car; `pos` when the message leaves it out
};
// {"pos":[x,y,z],"fwd":[..],"right":[..],"me":[..]}: each exactly three finite numbers of
// magnitude at most 10,000,000; "me" may be left out.
std::optional<ListenerMsg> parseListener(std::string_view body);

struct MuteMsg {
  int pid = 0;
  bool muted = false;
};
// {"pid":N,"muted":bool}: "pid" is a required integer.
std::optional<MuteMsg> parseVoiceMute(std::string_view body);

// {"down":bool}
std::optional<bool> parsePTT(std::string_view body);

}  // namespace drovelin
