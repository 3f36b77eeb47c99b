// The install folder: a starter executable at its top, one app-X.Y.Z folder per installed version,
// and install.json, the state shared by every launcher process working on the folder (which
// versions came up, which generation the starter is).
//
// Thread use: an Install holds only its folder's path; any thread, any number of processes. Each
// change of install.json re-reads the file under a lock on "install.json.lock" held for that one
// change only and alters only its own fields, so concurrent changes of other processes are kept.
// Blocking: disk I/O.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/install_os.h"
#include "update/feed.h"

namespace drovelin::install {

namespace fs = std::filesystem;
using update::File;
using update::Version;

inline constexpr const char* kInstallStateFile = "install.json";

// DROVELIN_INSTALL_ROOT when set and not empty, else the system's default; empty when unknown.
fs::path InstallRoot();

enum class LayoutKind { Copy, Starter, Version };
struct Layout {
  LayoutKind kind = LayoutKind::Copy;
  fs::path root;            // empty for a copy
  std::string folderName;   // for a version: its folder's name as it is on the disk
};
// Classifies a running executable by where it lies.
Layout DetectLayout(const fs::path& exe);

struct InstallState {
  std::vector<std::string> Good;
  int64_t Starter = 0;
  std::string StarterVersion;
  bool IsGood(const std::string& version) const;
};

// The installed-apps entry's size: the starter and the version together, in KiB.
uint32_t EstimatedSizeKiB(int64_t exeBytes);

class Install {
 public:
  explicit Install(fs::path root) : root_(std::move(root)) {}
  const fs::path& Root() const { return root_; }

  fs::path AppDir(const std::string& version) const;
  fs::path AppExePath(const std::string& version) const;
  fs::path StarterExe() const;
  fs::path Packages() const;

  // A missing or unreadable file reads as an empty state.
  InstallState State() const;
  // Writes the whole state (for a folder nobody else uses yet; changes go through the lock).
  Outcome SaveState(const InstallState& s) const;
  // Creates install.json with an empty state when it is missing.
  Outcome EnsureState() const;
  Outcome MarkGood(const std::string& version) const;

  // Installed versions, newest first.
  std::vector<std::string> Versions() const;
  std::string Newest() const;

  // Copies `source` into app-<version> through a ".part" file; with `release`, the copy must
  // match it (and a matching target is kept as it is).
  Outcome InstallApp(const std::string& version, const fs::path& source, const File* release) const;
  std::vector<std::string> KeepVersions(const std::string& running) const;
  void Prune(const std::vector<std::string>& keep) const;
  // Replaces the starter by `source` unless a current one exists; true when replaced.
  Result<bool> UpdateStarter(const fs::path& source, const std::string& runningVersion) const;

  Outcome CreateShortcuts() const;
  void RemoveShortcuts() const;
  Outcome RegisterUninstall(const std::string& version) const;
  void Unregister() const;

  // The install's own entries (starter, state, versions, downloads, temporaries), for an
  // uninstall that must not remove the whole folder.
  std::vector<fs::path> OwnEntries() const;

 private:
  // Re-reads the state under the state lock, lets `change` alter it, and saves it when `change`
  // says it changed something.
  Outcome changeState(const std::function<bool(InstallState&)>& change) const;

  fs::path root_;
};

// Takes the starter lock within `wait`; none when another starter kept it.
inline std::unique_ptr<os::StarterLock> LockStarter(const fs::path& root, std::chrono::milliseconds wait) {
  return os::lockStarter(root, wait);
}

// Whether `inner` is `outer` or lies inside it (both made absolute and normal first).
bool PathWithin(const fs::path& inner, const fs::path& outer);

}  // namespace drovelin::install
