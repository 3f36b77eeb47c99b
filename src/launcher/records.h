// Records of the status answer that other subsystems fill: the game bridge and the game (voice
// chat's record is the voice engine's State).
#pragma once

#include <string>
#include <vector>

#include "core/jsonutil.h"
#include "game/detect.h"

namespace drovelin {

inline constexpr int kDefaultBridgePort = 47800;

struct BridgeStatus {
  int port = kDefaultBridgePort;
  bool listening = false;
  bool modConnected = false;
  std::string modVersion;
  std::string gameVersion;
  ojson toJson() const;
};

struct GameStatus {
  bool running = false;
  std::string installDir;
  std::string userFolder;
  game::GameDetection detected;
  ojson toJson() const;
};

}  // namespace drovelin
