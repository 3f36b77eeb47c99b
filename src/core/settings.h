// The persisted settings (launcher.json) and their store.
//
// The file keeps the login token only in protected form ("tokenProtected"); the protection is
// supplied by the caller (the platform's per-user protection), so this module stays portable.
// A file that exists but cannot be read or parsed is never silently replaced: the next save
// first moves it aside to "<file>.bad".
//
// Thread use: SettingsStore may be used from any thread; its lock serialises load, save and
// needsResave, and is held across the file write (so saves land one at a time, in order).
// Blocking: load and save do disk I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/jsonutil.h"

namespace drovelin {

// The player's voice chat settings with their defaults.
struct VoiceSettings {
  bool enabled = true;
  std::string mode = "ptt";  // "ptt" or "vad"
  std::string input;         // empty: the system's default microphone
  std::string output;        // empty: the system's default speakers
  double volume = 1;         // 0..2
  double micVolume = 1;      // 0..4
  double threshold = -45;    // dB, -80..0

  void normalize();
  ojson toJson() const;
  // Reads the keys present in `j` over the current values.
  Outcome readJson(const json& j);
  bool operator==(const VoiceSettings&) const = default;
};

struct KnownServer {
  std::string name;
  std::string map;
  std::string host;
  int64_t port = 0;
  std::string mode;
  bool operator==(const KnownServer&) const = default;
};

// What a master server list entry contributes to the remembered details.
struct ListedServer {
  std::string id;
  KnownServer details;
};

struct Settings {
  std::string installDir;
  std::string userFolder;
  std::string username;
  std::string token;           // usable token in memory; never written in plain form
  std::string tokenProtected;  // base64 of the protected token, only inside the file
  bool rememberMe = true;
  std::string lastDirect;
  std::vector<std::string> favorites;
  std::vector<std::string> played;
  std::map<std::string, KnownServer> known;  // sorted by id, as written
  VoiceSettings voice;

  void normalize();
  ojson toJson() const;
  Outcome readJson(const json& j);
};

inline constexpr size_t kMaxPlayed = 20;

// A new list that begins with `id` (trimmed) followed by the other entries, at most 20.
std::vector<std::string> addPlayed(const std::vector<std::string>& list, std::string_view id);

struct RememberedServers {
  std::map<std::string, KnownServer> known;
  bool changed = false;
};
// Keeps details of favourite and played servers only, refreshed from a fresh server list.
RememberedServers rememberServers(const std::map<std::string, KnownServer>& known,
                                  const std::vector<std::string>& favorites, const std::vector<std::string>& played,
                                  const std::vector<ListedServer>& servers);

// "the saved login can't be read on this PC"
extern const ErrorTag kErrSavedLoginUnreadable;

class SettingsStore {
 public:
  using Transform = std::function<Result<std::string>(std::string_view)>;

  SettingsStore(fs::path path, Transform protect, Transform unprotect);

  struct Loaded {
    Settings settings;            // always usable
    std::optional<Error> error;   // what went wrong, if anything
  };
  Loaded load();

  // Writes the settings. `generation` orders saves: a save whose generation is not newer than
  // one already written is skipped (0 means "always write"). The token, when it cannot be
  // protected, is left out and the protection error is returned after the rest was written.
  Outcome save(const Settings& settings, uint64_t generation = 0);

  bool needsResave();
  // The path a damaged file was moved to by the last save, if it moved one.
  std::optional<fs::path> keptAside();
  const fs::path& path() const { return path_; }

 private:
  const fs::path path_;
  Transform protect_;
  Transform unprotect_;
  std::mutex mu_;  // guards: everything below; held across the file I/O of load and save
  bool plainToken_ = false;
  bool damaged_ = false;  // the file on disk could not be read or parsed
  uint64_t savedGeneration_ = 0;
  std::optional<fs::path> keptAside_;
};

// Older launchers kept the mod cache and the browser profile in the data folder; moves them to
// the cache folder (or deletes them when the cache folder already has them).
void moveCaches(const fs::path& data, const fs::path& cache, const std::function<void(std::string)>& log,
                const std::function<int(const fs::path&, const fs::path&)>& rename);

std::string trimSpace(std::string_view s);

}  // namespace drovelin
