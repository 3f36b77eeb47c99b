// The instance file (instance.json in the data folder), through which a second start finds the
// running launcher, and the two requests a second start makes to it.
//
// Blocking: file reads and loopback HTTP with the time limits given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace drovelin {

struct InstanceInfo {
  int64_t pid = 0;
  std::string url;      // http://127.0.0.1:<port>/#t=<token>
  std::string baseUrl;  // http://127.0.0.1:<port>
  std::string token;
};

// Present only when the file parses and baseUrl is not empty.
std::optional<InstanceInfo> readInstance(const fs::path& path);
// Compact JSON, mode 0600; failures are ignored (returned for the log).
Outcome writeInstance(const fs::path& path, const InstanceInfo& info);
// The instance named by the file when it answers GET /api/ping with 200 within 1.5 seconds.
std::optional<InstanceInfo> runningInstance(const fs::path& path);
// Asks the running launcher to show its window or follow `link` (POST /api/show, 5 s).
Outcome ShowRunning(const std::string& baseUrl, const std::string& token, const std::string& link);
// Asks the running launcher to quit (POST /api/quit, 5 s); the answer is not looked at.
void quitRunning(const std::string& baseUrl, const std::string& token);

}  // namespace drovelin
