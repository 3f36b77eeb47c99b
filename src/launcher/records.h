// Records of the status answer that other subsystems fill: the game bridge, the game, and voice
// chat. Until those subsystems run, the application reports their resting values.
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

struct VoiceState {
  bool enabled = false;
  bool server = false;
  double range = 0;
  std::string mode = "ptt";
  bool sending = false;
  std::vector<int> talking;
  std::vector<int> muted;
  bool testing = false;
  double level = -100;
  double speakers[2] = {-100, -100};
  std::string error;
  ojson toJson() const;
};

}  // namespace drovelin
