// The launcher's own in-game mod: putting the archive the launcher carries into the game's user
// folder as mods\drovelin.zip, telling a placeholder archive from a real one, the short digest
// text that names the carried archive in the version line, and a look for another multiplayer
// mod in the user folder.
//
// Installing never unpacks anything: the file on disk is made byte-identical to the carried
// archive. A current file is left alone; a different one is replaced by writing a fresh
// temporary file next to it and renaming it over the target in one step, so a reader (or a
// second launcher) never sees a half-written mod. While the game runs it holds the file open and
// the rename fails on Windows; the old file then stays and the caller warns the user.
//
// Every file operation that can fail goes through FileOps, so tests can make a single step fail.
//
// Thread use: no state is kept; any thread may call these. Concurrent installs are safe: each
// writes its own temporary file. Blocking: the install and the other-mod look do disk I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace drovelin::mods {

// Name of the entry that marks an archive as a placeholder (exact case, at the archive's root).
inline constexpr std::string_view kPlaceholderMarker = "DROVELIN_PLACEHOLDER.txt";
// Digest text of a placeholder archive.
inline constexpr std::string_view kPlaceholderDigest = "placeholder";
// Prefix of the temporary files written next to the target.
inline constexpr std::string_view kTempPrefix = ".dvtmp-";

// ---- file operations -------------------------------------------------------------------------

// One folder entry as the other-mod look needs it.
struct DirEntry {
  std::string name;    // UTF-8
  bool isDir = false;  // the entry itself is a folder (links are not followed)
};

// The file operations of this module. The base class is the real implementation; a test
// derives from it and overrides the step it wants to fail. The int results are 0 or an errno
// value.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a folder and its parents (the last one with `mode`).
  virtual int makeDirs(const std::filesystem::path& dir, unsigned mode);
  // The whole file.
  virtual Result<std::string> read(const std::filesystem::path& file);
  // Creates an empty file exclusively: EEXIST when something already has that name.
  virtual int createNew(const std::filesystem::path& file);
  // Writes `data` over the file and flushes it to the disk.
  virtual int write(const std::filesystem::path& file, std::string_view data);
  // Renames `from` over `to`, replacing an existing `to` in one step.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Deletes a file.
  virtual int remove(const std::filesystem::path& file);
  // The entries of a folder sorted by name (byte order); nullopt when it cannot be listed.
  virtual std::optional<std::vector<DirEntry>> list(const std::filesystem::path& dir);
};

// The shared real implementation.
FileOps& realFileOps();

// ---- zip archives ----------------------------------------------------------------------------

struct ZipEntry {
  std::string name;  // path inside the archive, '/' separated
  std::string data;
};
// A zip archive whose entries are stored uncompressed, in the given order, each with the fixed
// time 2025-01-01 00:00:00 and the file mode 0644, so the same entries always give the same
// bytes.
std::string storedZip(std::span<const ZipEntry> entries);

// The archive a build carries when the real in-game mod was not built into it: a valid zip
// holding only the placeholder marker entry.
std::string placeholderArchive();

// True when the bytes cannot be read as a zip archive, or when an entry's name is exactly
// kPlaceholderMarker (case matters, no folder part).
bool IsPlaceholder(std::string_view archive);

// "placeholder" for a placeholder archive; otherwise "sha256:" and the first 6 bytes of the
// archive's SHA-256 as 12 lower-case hexadecimal digits.
std::string digestText(std::string_view archive);

// ---- installing ------------------------------------------------------------------------------

// <userFolder>\mods\drovelin.zip.
std::filesystem::path coreModPath(std::string_view userFolder);

// Makes <userFolder>\mods\drovelin.zip byte-identical to `archive`. Returns true when the file
// was written, false when it was current already. Errors: "BeamNG.drive user folder not set",
// "no embedded mod", a failed folder creation or temporary-file write (the temporary file is
// deleted), and "could not update <target> (close BeamNG.drive and try again): <rename error>"
// when the rename fails (the old file stays, the temporary file is deleted).
Result<bool> InstallCoreMod(std::string_view userFolder, std::string_view archive,
                            FileOps& ops = realFileOps());

// The install as the application runs it when it prepares the game: nothing for an empty
// folder; otherwise InstallCoreMod, logging "installed Drovelin mod into <target>" when the file
// was written (a current file is not logged) and "error: installing Drovelin mod: <error>" on a
// failure. Returns the warning for the user on a failure: "Could not install the Drovelin mod: "
// followed by the error text.
std::optional<std::string> installCoreModLogged(std::string_view userFolder, std::string_view archive,
                                                const std::function<void(std::string)>& log,
                                                FileOps& ops = realFileOps());

// ---- other multiplayer mods ------------------------------------------------------------------

// The names of other multiplayer mods' archives found in <userFolder>\mods: files there whose
// name equals one of `otherModArchives` (ASCII letters compared without case), in name order,
// then such files in each folder of mods named "multiplayer" (any case) as "<folder>/<file>".
// Nothing for an empty folder or a mods folder that cannot be listed. The result is only logged.
std::vector<std::string> DetectOtherMultiplayerMod(std::string_view userFolder,
                                                   std::span<const std::string> otherModArchives,
                                                   FileOps& ops = realFileOps());

}  // namespace drovelin::mods
