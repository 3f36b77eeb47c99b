// The installed starter and the install's life cycle around it: updating the install from the
// feed, starting the newest version that works (watching its first start), falling back to older
// ones, installing a copy into the install folder, and uninstalling.
//
// Thread use: the starter runs on the main thread; each started version is watched by the
// waiting thread its Process owns. Blocking: disk, loopback HTTP, the feed, child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/handover.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/splash.h"

namespace drovelin::starter {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kLockWait{120};
inline constexpr std::chrono::seconds kFeedCheck{6};
inline constexpr std::chrono::seconds kFirstStartLimit{30};
inline constexpr std::chrono::milliseconds kPoll{100};
inline constexpr const char* kFirstStartLog = "first-start.log";

struct Config {
  fs::path root;
  fs::path exe;
  fs::path dataDir;
  fs::path instancePath;
  std::vector<std::string> args;  // after the program name
  std::string link;
  std::optional<Handover> handover;
  Logger* log = nullptr;
  splash::Splash* splash = nullptr;  // none with --no-window
  std::string feedURL;
  std::string keys;     // the built-in key text
  std::string version;  // this build's
  bool noUpdate = false;
  std::chrono::milliseconds firstStartLimit = kFirstStartLimit;
};

// The starter's whole run; the process's exit code.
int runStarter(Config c);

// The last line of a first-start log without the "drovelin-launcher: " prefix.
std::string lastErrorLine(const fs::path& path);

// Whether a copy may install itself.
bool canInstall(const fs::path& exe, bool noUpdate, const std::string& feedURL, const std::string& keys,
                const fs::path& root);
// Installs this executable (version `version`) into `root`.
Outcome installSelf(const fs::path& root, const fs::path& exe, const std::string& version, Logger& log);
// Both parse and `a` is above `b`.
bool newerVersion(const std::string& a, const std::string& b);
// Refreshes the install from a running version: the starter from `exe` while it is missing or of
// the first generation, and the installed-apps entry when `version` is the newest installed one.
// Problems are logged as warnings; the launcher runs on.
void refreshInstall(const fs::path& root, const fs::path& exe, const std::string& version, Logger& log);
// Starts root's starter with `args` and the extra environment, without waiting.
Outcome startStarter(const fs::path& root, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env);

// The uninstall run of the starter; the process's exit code.
int uninstall(const fs::path& root, const fs::path& instancePath, const fs::path& dataDir, const fs::path& cacheDir,
              bool quiet, Logger& log);

}  // namespace drovelin::starter
