/*
 * Turns the bridge and game status records into the JSON members of the status answer.
 */
#include "launcher/records.h"

namespace drovelin {

ojson BridgeStatus::toJson() const {
  ojson j;
  j["port"] = port;
  j["listening"] = listening;
  j["modConnected"] = modConnected;
  // Versions are written only once they are known, so empty ones are left out of the record.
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

}  // namespace drovelin
