// The verified mod cache and the game's folder of server mods.
//
// The cache ("modcache" in the launcher's cache folder) holds every archive downloaded from a
// game server under its SHA-256 ("<hex>.zip"); for a session, the game's server-mod folder is
// made to hold exactly the server's mods, copied from the cache and verified. Known hashes are
// remembered for the whole process by path, size and modification time, so an unchanged file
// is never read twice.
//
// One session at a time: Open waits until no other ModStore of this process is alive, so a
// server switch never has two sessions working on the mod folders at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "mods/modcheck.h"
#include "protocol/protocol.h"

namespace drovelin::mods {

using protocol::ModListEntry;

inline constexpr int64_t kCacheLimit = int64_t{8} << 30;
inline constexpr int64_t kMaxServerMods = int64_t{32} << 30;
inline constexpr int64_t kKeepFree = int64_t{256} << 20;
inline constexpr size_t kDownloadChunk = 256 << 10;

// Free bytes for the user on the drive of a folder; nullopt when unknown.
using FreeBytesFn = std::function<std::optional<int64_t>(const fs::path& dir)>;
// The system's answer (capped at 2^62).
std::optional<int64_t> systemFreeBytes(const fs::path& dir);

// Yields up to n bytes; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

class ModStore {
 public:
  struct Options {
    fs::path cacheDir;
    fs::path modsDir;
    int64_t cacheLimit = 0;  // 0 or less: kCacheLimit
    FreeBytesFn freeBytes;   // null: systemFreeBytes
  };
  // Waits until this process has no other ModStore alive; fails with a Canceled error when
  // `stop` is requested first.
  static Result<std::unique_ptr<ModStore>> Open(Options opt, std::stop_token stop = {});
  ~ModStore();
  ModStore(const ModStore&) = delete;
  ModStore& operator=(const ModStore&) = delete;

  const fs::path& cacheDir() const { return opt_.cacheDir; }
  const fs::path& modsDir() const { return opt_.modsDir; }

  // Checks the list and returns the entries that must be downloaded, in the server's order.
  Result<std::vector<ModListEntry>> Plan(const std::vector<ModListEntry>& entries);
  // Copies exactly the entry's size from `read` into the cache, checking the hash;
  // `progress(bytes so far)` after each chunk (may be null).
  Outcome Store(const ModListEntry& entry, const ReadFn& read, const std::function<void(int64_t)>& progress);
  Result<ModContents> Inspect(const ModListEntry& entry);
  struct Activation {
    std::vector<std::string> warnings;
    Outcome result;
  };
  // Makes the mods folder hold exactly these mods, then prunes the cache.
  Activation Activate(const std::vector<ModListEntry>& entries);
  // Keeps the cache under its limit and removes stale temporary files.
  void Prune();

  fs::path cachePath(const ModListEntry& e) const;
  fs::path installedPath(const ModListEntry& e) const;

 private:
  explicit ModStore(Options opt);
  Options opt_;
};

// ---- helpers, exposed for tests ------------------------------------------------------------------
// "sha256 mismatch" errors of copyFileVerified and Store carry this tag.
extern const ErrorTag kErrHashMismatch;
Outcome checkFreeSpace(const FreeBytesFn& freeBytes, const fs::path& dir, int64_t need, const std::string& what);
bool sameFileHash(const fs::path& path, const std::string& hash);
void noteFileHash(const fs::path& path, const std::string& hash);
void touchFile(const fs::path& path);
Result<std::string> fileSHA256(const fs::path& path);
Outcome copyFileVerified(const fs::path& src, const fs::path& dst, const std::string& hash);
std::optional<fs::path> existingCaseInsensitive(const fs::path& dir, const std::string& name);
// Number of hashes computed by reading a file (for tests and benchmarks of the hash memory).
int64_t fileHashReads();

}  // namespace drovelin::mods
