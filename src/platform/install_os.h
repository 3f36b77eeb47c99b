// The system's side of an install folder: where it lies by default, the shortcuts, the entry in
// the list of installed apps, the removal of the folder after the starter has ended, and the lock
// that admits one starter at a time.
//
// Windows: "Drovelin.lnk" in the Start menu's Programs folder and on the desktop, the uninstall
// key under HKCU, a delayed rmdir through cmd, the mutex "Local\DrovelinStarter".
// Linux: a desktop entry beside the link handler's, no uninstall entry, the folder removed at
// once (a running executable can be deleted there), a locked file in the install folder.
//
// Thread use: any thread. Blocking: disk, registry and COM work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace drovelin::os {

// The launcher's executable name inside an install folder.
#ifdef _WIN32
inline constexpr const char* kInstalledExeName = "Drovelin.exe";
#else
inline constexpr const char* kInstalledExeName = "drovelin-launcher";
#endif

// %LOCALAPPDATA%\Programs\Drovelin; on Linux $XDG_DATA_HOME/drovelin-launcher.
Result<std::filesystem::path> defaultInstallRoot();

// Writes the shortcuts to `starter` (working folder `root`); the first error is returned.
Outcome createShortcuts(const std::filesystem::path& starter, const std::filesystem::path& root);
void removeShortcuts();

// The installed-apps entry; nothing on systems without one.
Outcome registerUninstall(const std::filesystem::path& starter, const std::filesystem::path& root,
                          const std::string& version, uint32_t estimatedSizeKiB);
// Deletes the installed-apps entry and the link handler's registration; errors are ignored.
void unregisterInstall();

// Removes `path` (a folder with everything in it, or one file) once this process has ended.
// The path reaches the remover through its environment, never through a command line.
Outcome removeLater(const std::filesystem::path& path);

class StarterLock {
 public:
  virtual ~StarterLock() = default;  // releases the lock
};
// Takes the starter lock within `wait`; none when another starter holds it that long. When the
// lock cannot be made at all the caller goes on as if locked (an object that holds nothing).
std::unique_ptr<StarterLock> lockStarter(const std::filesystem::path& root, std::chrono::milliseconds wait);

}  // namespace drovelin::os
