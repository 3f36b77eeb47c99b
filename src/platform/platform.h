// The operating-system seam. `Platform` holds the operations the application object reaches
// through an interface (so tests can replace them); `os::` holds process-level services used by
// start-up. Each has a POSIX and a Win32 implementation; CMake compiles exactly one.
//
// Thread use: every operation may be called from any thread unless noted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

namespace drovelin {

namespace fs = std::filesystem;

class Platform {
 public:
  virtual ~Platform() = default;

  // The user's documents folder.
  virtual Result<fs::path> documents() = 0;
  // Brings an open UI window (window title `title`, browser profile `profile`) to the front;
  // true if found.
  virtual bool focusUI(const std::string& title, const fs::path& profile) = 0;
  // Whether BeamNG.drive runs now. May take a few milliseconds (it looks at the processes).
  virtual bool gameRunning() = 0;
  // Starts the game from its install folder (through Steam where possible).
  virtual Outcome launchGame(const fs::path& installDir) = 0;
  // The per-user local application-data folder.
  virtual Result<fs::path> localAppData() = 0;
  // Opens the UI in a window (the launcher's own where the system has one, else a browser app
  // window with the profile, else the default browser); the signal, when there is one, closes
  // when that window is gone.
  virtual Result<std::shared_ptr<Signal>> openUI(const std::string& url, const fs::path& profile) = 0;
  // Opens an absolute http or https address in the default browser; other addresses are refused.
  virtual Outcome openURL(const std::string& url) = 0;
  // Steam's install folder.
  virtual Result<fs::path> steamPath() = 0;

  // Protects a secret so that only this user on this machine can read it back.
  virtual Result<std::string> protectSecret(std::string_view plain) = 0;
  virtual Result<std::string> unprotectSecret(std::string_view sealed) = 0;
};

// What openURL accepts: an absolute http or https address without white space, so that a
// page or a peer can never make the system open a file, a program or another scheme.
inline bool isWebAddress(std::string_view url) {
  return (url.starts_with("http://") || url.starts_with("https://")) &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

// The real platform of this build.
std::unique_ptr<Platform> makeSystemPlatform();

namespace os {

// Call first in main, before any thread starts: routes console interrupts to watchInterrupt.
void prepareProcess();

// A modal error box (caption "Drovelin"); on systems without one, nothing beyond the caller's
// own standard-error line.
void showFatal(const std::string& message);
// A modal yes/no question (caption "Drovelin"); false when it cannot be asked.
bool confirm(const std::string& message);
// Lets process `pid` take the foreground (it is about to show its window for us).
void allowSetForeground(int64_t pid);

// The arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Holds console interrupts for watchInterrupt; call before the process starts any thread.
void holdInterrupts();

// The running executable with symbolic links resolved (unresolved when that fails; empty when
// unknown).
fs::path executable();
// Reads an environment variable and removes it, so child processes do not inherit it.
std::optional<std::string> takeEnv(const char* name);
// %APPDATA% / $XDG_CONFIG_HOME, and %LOCALAPPDATA% / $XDG_CACHE_HOME.
Result<fs::path> userConfigDir();
Result<fs::path> userCacheDir();
fs::path tempDir();
bool stderrIsConsole();
int64_t processId();

// Watches for the console interrupt (Ctrl+C; SIGINT or SIGTERM on POSIX; on Windows also the
// console window being closed, the user logging off and the system shutting down) and calls
// `onInterrupt` from a thread of its own. Stops watching when destroyed (joins its thread).
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
  // Tells the watch that the orderly end after an interrupt is complete. Windows ends the process
  // as soon as its handler of a console close, log-off or shut-down returns, so that handler
  // waits for this call (within the time Windows gives it) before it returns.
  virtual void ended() {}
};
std::unique_ptr<InterruptWatch> watchInterrupt(std::function<void()> onInterrupt);

// Socket option for listeners that must own their port alone (no second listener, no stealing).
void setExclusiveBind(intptr_t socket);

// The launcher's own app window, where the build has one: the entry point hands these to the
// platform before the UI is opened. `open` gives the window's "closed" signal; `focus` reveals
// the window and brings it to the front (false when there is none); `log` takes the lines the
// window and the fallbacks write.
struct AppWindowHooks {
  std::function<Result<std::shared_ptr<Signal>>(const std::string& url, const fs::path& profile)> open;
  std::function<bool()> focus;
  std::function<void(const std::string&)> log;
};
void setAppWindowHooks(AppWindowHooks hooks);
// Posts a close request to every browser app window that shows the UI (`title`) with the profile
// folder `profile`; how many. 0 without a profile, and where the system has no such windows.
int CloseEdgeWindows(const std::string& title, const fs::path& profile);

// Makes `executable` (with `extraArgs` before the link) the current user's handler of
// drovelin:// links. True when the registration changed; registering the same command again
// writes nothing and gives false. Windows: the URL protocol keys under HKCU\Software\Classes;
// elsewhere: a desktop entry for x-scheme-handler/drovelin, made the default with xdg-mime.
Result<bool> RegisterLinkHandler(const fs::path& executable, const std::vector<std::string>& extraArgs);

}  // namespace os
}  // namespace drovelin
