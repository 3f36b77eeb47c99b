// Game detection: finds BeamNG.drive's install folder (through Steam's registry entries, its
// library list and the game's app manifest) and its user folder (through the game's startup.ini
// and the default locations), plus the small file-system tests other parts run on those
// folders. Also holds, in one place, every name of the game that the launcher relies on.
//
// Everything that asks the operating system (registry, environment, known folders, free disk
// space) goes through DetectEnv or FolderSource, so tests run the whole logic on fixture folders
// and a fake registry. Plain file reads use std::filesystem directly.
//
// Paths are UTF-8 text. They are cleaned lexically (see cleanPath) in the form of the build's
// system: backslashes and drive letters on Windows, forward slashes elsewhere; functions that are
// pure text take the form as an argument so either can be checked anywhere.
//
// Thread use: every function is pure or reads the file system only; none keeps state, so any
// thread may call them without a lock. Blocking: the functions that read files do disk I/O.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "game/names.h"
#include "platform/sys.h"

namespace drovelin {
class Platform;
}

namespace drovelin::game {

// ---- paths as text ---------------------------------------------------------------------------

enum class PathStyle { Windows, Posix };
inline constexpr PathStyle kNativeStyle = sys::kIsWindows ? PathStyle::Windows : PathStyle::Posix;

// Lexical cleaning: repeated separators collapsed, "." and ".." resolved, no trailing separator
// except after a root. Windows form also turns "/" into "\" and keeps a drive ("C:") or share
// ("\\host\share") prefix. The file system is not consulted. Empty text gives ".".
std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);
// `base` and the elements joined with the style's separator, then cleaned.
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> elems,
                     PathStyle style = kNativeStyle);

// ---- key-values text (Steam's libraryfolders.vdf and appmanifest_*.acf) --------------------

struct VDF;

// A value in a block: a text, or a nested block when `block` is set.
struct VdfValue {
  std::string text;
  std::shared_ptr<VDF> block;
};

struct VDF {
  std::vector<std::string> Keys;            // lower-cased, each once, in order of first appearance
  std::map<std::string, VdfValue> Values;   // lower-cased key -> the value given last

  // The text value of `key` (any letter case); empty when absent or a block.
  std::string Get(std::string_view key) const;
  // The nested block under `key` (any letter case); null when absent or a text.
  const VDF* Child(std::string_view key) const;
};

// The same lookups on a block that may be none (null): empty / null then.
std::string vdfGet(const VDF* block, std::string_view key);
const VDF* vdfChild(const VDF* block, std::string_view key);

// Parses a whole key-values text. Errors end the parse (no partial result); their texts start
// with "vdf: ". Empty input, or white space and comments only, gives an empty block.
Result<VDF> ParseVDF(std::string_view text);

// Key order for library entries: keys made of ASCII digits only sort by number (shorter first,
// then byte order); everything else by byte order.
bool numLess(std::string_view a, std::string_view b);

// ---- Steam -----------------------------------------------------------------------------------

struct SteamLibraryList {
  std::vector<std::string> folders;  // the Steam folder first, then the libraries of the file
  std::set<std::string> withApp;     // cleaned library paths, as spelled in the file, listing the app
};

// The library folders named by the text of libraryfolders.vdf, in both of Steam's formats
// (numbered blocks with a "path" and an "apps" list, or numbered keys with the path as text).
// A folder already listed (compared without letter case) is not listed again. A malformed text
// leaves the Steam folder alone.
SteamLibraryList SteamLibraries(std::string_view steamDir, std::string_view libraryFoldersText,
                                std::string_view appId, PathStyle style = kNativeStyle);

// The folder "install dir" named by an app manifest's text (AppState -> installdir); empty when
// the text does not parse or names none.
std::string manifestInstallDir(std::string_view manifestText);

// The app's install folder: searches Steam's libraries (those listing the app first) for
// steamapps\common\<folder>, where the folder is the manifest's installdir or `defaultFolder`.
// Errors: "steam not found" for an empty Steam folder, "app <id> not found in <n> steam
// libraries" when no library has it.
Result<std::string> FindSteamApp(std::string_view steamDir, std::string_view appId, std::string_view defaultFolder);

// ---- startup.ini -----------------------------------------------------------------------------

// The cleaned UserPath value of a startup.ini, or empty. Section headers are not tracked; a
// line longer than 64 KiB ends the reading with no result.
std::string ParseStartupIniUserPath(std::istream& in, PathStyle style = kNativeStyle);
std::string ParseStartupIniUserPath(std::string_view text, PathStyle style = kNativeStyle);
// The same for the file at `path`; empty when it cannot be opened.
std::string readStartupIniUserPath(std::string_view path);

// ---- install and user folder -----------------------------------------------------------------

struct UserFolder {
  std::string path;     // empty when no folder can be named
  bool exists = false;  // true when `path` was found as an existing folder
  bool operator==(const UserFolder&) const = default;
};

// The candidate user folders in the order they are tried (startup.ini's UserPath, then the
// defaults under the local application data and Documents folders); each base may be empty.
std::vector<std::string> userFolderCandidates(std::string_view installDir, std::string_view localAppData,
                                              std::string_view documents);
// The first candidate that is an existing folder; otherwise the game's default under the local
// application data folder (not existing yet), or empty when that folder is unknown.
UserFolder DetectUserFolder(std::string_view installDir, std::string_view localAppData, std::string_view documents);

// Whether `dir` holds BeamNG.drive.exe or Bin64\BeamNG.drive.x64.exe (any kind of entry).
bool ValidInstallDir(std::string_view dir);
// The first of those two that exists, or empty.
std::string GameExecutable(std::string_view installDir);

// ---- the system side -------------------------------------------------------------------------

enum class RegistryRoot { CurrentUser, LocalMachine };

// The raw system queries behind detection. The Windows build answers them from the registry,
// the environment, the known-folder service and the volume's free-space query; tests fake them.
class DetectEnv {
 public:
  virtual ~DetectEnv() = default;
  // A string value below `root`\`key` read with query access; nullopt when the key or value is
  // missing, unreadable or not a string. The key is closed before returning.
  virtual std::optional<std::string> RegistryString(RegistryRoot root, std::string_view key, std::string_view value) = 0;
  // An environment variable; nullopt when it is not set.
  virtual std::optional<std::string> EnvVar(std::string_view name) = 0;
  // The current user's Documents known folder; nullopt when the query fails.
  virtual std::optional<std::string> KnownDocumentsFolder() = 0;
  // Bytes available to the calling user on the volume of `folder`; nullopt on failure.
  virtual std::optional<uint64_t> FreeBytes(std::string_view folder) = 0;
};

// Steam's folder from the registry: HKCU Software\Valve\Steam "SteamPath" (slashes turned into
// backslashes), then HKLM SOFTWARE\WOW6432Node\Valve\Steam and SOFTWARE\Valve\Steam
// "InstallPath"; cleaned; empty when none is set.
std::string steamPathFromRegistry(DetectEnv& env);
// LOCALAPPDATA, or empty.
std::string localAppDataFromEnv(DetectEnv& env);
// The Documents known folder; when that fails, USERPROFILE\Documents; empty when both fail.
std::string documentsFromEnv(DetectEnv& env);

struct DiskFree {
  int64_t bytes = 0;
  bool ok = false;
};
inline constexpr int64_t kDiskFreeCap = int64_t{1} << 62;
// Free bytes for the user on the volume of `folder`, capped at 2^62; {0, false} on failure.
DiskFree diskFree(DetectEnv& env, std::string_view folder);

// The three folders a detection run starts from, as text (empty = unknown).
class FolderSource {
 public:
  virtual ~FolderSource() = default;
  virtual std::string SteamPath() = 0;
  virtual std::string LocalAppData() = 0;
  virtual std::string Documents() = 0;
};

// The Windows answers built from DetectEnv's raw queries.
class EnvFolderSource final : public FolderSource {
 public:
  explicit EnvFolderSource(DetectEnv& env) : env_(env) {}
  std::string SteamPath() override { return steamPathFromRegistry(env_); }
  std::string LocalAppData() override { return localAppDataFromEnv(env_); }
  std::string Documents() override { return documentsFromEnv(env_); }

 private:
  DetectEnv& env_;
};

// The answers of the application's Platform (an error counts as unknown).
class PlatformFolderSource final : public FolderSource {
 public:
  explicit PlatformFolderSource(Platform& p) : p_(p) {}
  std::string SteamPath() override;
  std::string LocalAppData() override;
  std::string Documents() override;

 private:
  Platform& p_;
};

// The folders detection starts from on this system. Windows: Steam's registry entries, the
// LOCALAPPDATA variable and the Documents known folder falling back to USERPROFILE\Documents
// (EnvFolderSource over the system's queries). Elsewhere: the platform's answers.
std::unique_ptr<FolderSource> systemFolderSource(Platform& p);

// The result of one detection run.
struct GameDetection {
  std::string InstallDir;         // found through Steam; empty when Steam or the game was not found
  std::string UserFolder;         // proposed user folder; may not exist yet; empty when none
  bool UserFolderExists = false;  // UserFolder was found as an existing folder
  bool operator==(const GameDetection&) const = default;
};
// {"installDir", "userFolder", "userFolderExists"}, all always present.
nlohmann::ordered_json toJson(const GameDetection& d);

// One detection run. Reports nothing: a failed step only leaves its field empty.
GameDetection DetectGame(FolderSource& src);

}  // namespace drovelin::game
