#include "launcher/records.h"

namespace drovelin {

ojson BridgeStatus::toJson() const {
  ojson j;
  j["port"] = port;
  j["listening"] = listening;
  j["modConnected"] = modConnected;
  if (!modVersion.empty()) j["modVersion"] = modVersion;
  if (!gameVersion.empty()) j["gameVersion"] = gameVersion;
  return j;
}

ojson GameStatus::toJson() const {
  ojson j;
  j["running"] = running;
  j["installDir"] = installDir;
  j["userFolder"] = userFolder;
  j["detected"] = game::toJson(detected);
  return j;
}

ojson VoiceState::toJson() const {
  ojson j;
  j["enabled"] = enabled;
  j["server"] = server;
  j["range"] = range;
  j["mode"] = mode;
  j["sending"] = sending;
  j["talking"] = talking;
  j["muted"] = muted;
  j["testing"] = testing;
  j["level"] = level;
  j["speakers"] = ojson::array({speakers[0], speakers[1]});
  if (!error.empty()) j["error"] = error;
  return j;
}

}  // namespace drovelin
