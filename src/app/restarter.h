// The update restart: installs a ready release and hands the running UI address over to the new
// version, watching that it comes up and rolling a swapped copy back when it does not.
//
// Thread use: runs on the launcher's main thread. A restart that gets as far as stopping the
// application always ends the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/handover.h"
#include "core/error.h"
#include "core/log.h"
#include "launcher/selfupdate.h"
#include "ui/ui_server.h"

namespace drovelin {

class Restarter {
 public:
  struct Hooks {
    // Stops and joins the swap clean-up and the self-updater's loop (before anything is installed).
    std::function<void()> pauseBackground;
    // Starts the self-updater's loop again after a failed install.
    std::function<void()> resumeBackground;
    // Stops the application and the UI server and joins the serving thread.
    std::function<void()> stopServing;
    // Whether the launcher's own app window is open.
    std::function<bool()> windowOpen;
    // Ends the process with exit code 1 after logging the message.
    std::function<void(const std::string&)> fatal;
    // Closes the log file and ends the process with exit code 0.
    std::function<void()> exit;
  };

  fs::path exe;
  fs::path root;  // empty for a copy outside an install
  fs::path instancePath;
  std::string version;
  UIServer* ui = nullptr;
  SelfUpdater* updater = nullptr;
  Logger* log = nullptr;
  std::chrono::milliseconds startWindow{30'000};
  Hooks hooks;

  // Returns only when installing failed (the launcher goes on running).
  void installAndRestart(const update::Release& rel, const fs::path& staged, const std::vector<std::string>& args);
  void installAndStart(const update::Release& rel, const fs::path& staged, const std::vector<std::string>& args);
  // Waits up to 1.5 s for the page to fetch the status after the state changed.
  void waitForWindow() const;
  // Starts `exe` with the record and waits until it writes the instance record.
  Outcome start(const std::vector<std::string>& args, const Handover& h) const;

 private:
  Handover record() const;
  void stopForHandOver() const;
};

}  // namespace drovelin
