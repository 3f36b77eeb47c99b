// Checks on what a game server asks the player to load: the entries of its mod list (name, hash,
// size) before anything is downloaded, and the archives themselves, whose file lists are read
// from the zip central directory (never unpacked) and judged for unsafe paths, for files that
// would replace parts of the launcher's own game mod, and counted for the player's consent.
//
// Every refusal is a sentence for the player. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/jsonutil.h"
#include "protocol/protocol.h"

namespace drovelin::mods {

namespace fs = std::filesystem;

// What an archive holds, as the consent question shows it.
struct ModContents {
  int64_t files = 0;    // file entries (folders not counted)
  int64_t scripts = 0;  // ".lua"
  int64_t uiCode = 0;   // ".js", ".mjs", ".htm", ".html"
  bool vehicles = false;
  bool levels = false;
  // {"files", "scripts", "uiCode", "vehicles", "levels"}
  ojson toJson() const;
  bool operator==(const ModContents&) const = default;
};

inline constexpr int64_t kMaxModSize = int64_t{8} << 30;
inline constexpr size_t kMaxModFileName = 128;

// None, or why the server's entry is refused.
Outcome ValidateModEntry(const protocol::ModListEntry& entry);
// Empty when the file name is acceptable, else the reason.
std::string badModFileName(std::string_view name);

// Reads exactly `n` bytes at `offset`; a short read is an error.
using ReadAtFn = std::function<Outcome(char* buf, size_t n, int64_t offset)>;

// The names of all entries, in central directory order, as stored.
Result<std::vector<std::string>> zipNames(const ReadAtFn& readAt, int64_t size);
// The same for an archive held in memory; `archive` is only read during the call.
Result<std::vector<std::string>> zipNames(std::string_view archive);
Result<ModContents> classifyZipNames(const std::vector<std::string>& names);
// Opens, reads the names and classifies them.
Result<ModContents> InspectModZip(const fs::path& path);

struct PathSegments {
  std::vector<std::string> segments;
  bool safe = true;
};
PathSegments zipPathSegments(std::string_view name);
bool isDrovelinPath(const std::vector<std::string>& segments);

}  // namespace drovelin::mods
