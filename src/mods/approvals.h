// The record of mod archives the player has allowed ("allowed-mods.json" in the data folder),
// keyed by SHA-256 so the same archive is never asked about again, whatever its name or server.
//
// Thread use: any thread; one lock guards the record and is held while the file is loaded or
// written (the file is small).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace drovelin::mods {

struct ModApproval {
  std::string sha256;
  std::string name;
  int64_t size = 0;
  std::string server;
  std::string owner;  // omitted from the file when empty
  SysTime approved;   // UTC, whole seconds
};

class ModApprovals {
 public:
  explicit ModApprovals(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  bool Approved(const std::string& hash);
  int Count();
  // Adds or replaces each approval and saves the file; returns the save error.
  Outcome Approve(const std::vector<ModApproval>& list);
  // Empties the record and deletes the file; a missing file is no error, a file that could not
  // be deleted is.
  Outcome Forget();

 private:
  void loadLocked();
  Outcome saveLocked();
  std::filesystem::path path_;
  std::mutex mu_;  // guards: the fields below
  bool loaded_ = false;
  std::map<std::string, ModApproval> byHash_;
};

}  // namespace drovelin::mods
