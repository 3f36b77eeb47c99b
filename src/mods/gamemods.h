// The game's mod switches: before the launcher starts BeamNG.drive it turns the game's mod
// manager database (mods\db.json of the user folder) to the current server's mods plus the
// launcher's own mod, and back to the player's own mods for playing alone. The player's mods that
// a server session switched off are remembered in settings\drovelin\mods-off.json, a record shared
// with the in-game mod, so either side can bring them back. It also repairs the two game settings
// that would keep the launcher's mod from loading.
//
// The game's JSON files are rewritten through RawJson, a small tree that keeps every number as the
// exact text it had (the game writes numbers that a double cannot hold, such as 1e400 or
// 12345678901234567890), so nothing but the switched members changes in value.
//
// Thread use: any thread. Every pass over the game's files (each switching operation, the
// repairs, editJSONObject and writeModsOff) holds one process-wide lock from its first read to its
// last write, so passes from several threads run one after the other and none loses another's
// change; each file is replaced through a temporary file of its own. Callers make sure that the
// game is closed. Blocking: disk I/O (and waiting for another pass).
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace drovelin::mods {

// ---- raw-preserving JSON tree ----------------------------------------------------------------

struct RawJsonMember;

// One JSON value. Numbers keep their source text; strings hold their decoded UTF-8 text; object
// members keep the order in which they were read (a repeated key keeps its first place and its
// last value).
class RawJson {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  RawJson() = default;
  static RawJson boolean(bool b);
  // `text` must be a JSON number as written in a file; it is written back unchanged.
  static RawJson number(std::string text);
  static RawJson string(std::string text);
  static RawJson array();
  static RawJson object();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  // Whether this is the boolean `b` (false for any other kind).
  bool isBool(bool b) const { return kind_ == Kind::Bool && bool_ == b; }

  bool boolValue() const { return bool_; }
  // The number's source text or the string's text; empty for other kinds.
  const std::string& text() const { return text_; }

  std::vector<RawJson>& items() { return items_; }
  const std::vector<RawJson>& items() const { return items_; }
  std::vector<RawJsonMember>& members() { return members_; }
  const std::vector<RawJsonMember>& members() const { return members_; }

  // The member `key` (exact match) of an object; null when absent or not an object.
  RawJson* find(std::string_view key);
  const RawJson* find(std::string_view key) const;
  // Sets the member `key` of an object, in place when present, otherwise at the end.
  void set(std::string_view key, RawJson value);

  bool operator==(const RawJson&) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<RawJson> items_;
  std::vector<RawJsonMember> members_;
};

struct RawJsonMember {
  std::string key;
  RawJson value;
  bool operator==(const RawJsonMember&) const = default;
};

// The first JSON value of `text`; bytes after it are not looked at. Errors start with "json: ".
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD.
Result<RawJson> parseRawJsonPrefix(std::string_view text);
// The whole text as one JSON value (only white space may follow it).
Result<RawJson> parseRawJson(std::string_view text);

// Two-space indentation, no line break at the end, object members sorted by key in byte order,
// empty objects and lists as {} and []. Compact: the same without any white space.
std::string writeRawJsonIndented(const RawJson& v);
std::string writeRawJsonCompact(const RawJson& v);

// ---- file edits ------------------------------------------------------------------------------

// Reads the JSON object in `path`, runs `edit` on it and, when it answers true, writes it back
// indented (see writeRawJsonIndented) through `<path>.<random>.drovelin.tmp` and a rename, all
// under the game files' lock (so `edit` must not call back into this module). A missing file
// or a JSON null answers false; a value that is not an object is an error. When the rename fails
// the temporary file is deleted and the target keeps its old content.
Result<bool> editJSONObject(const std::filesystem::path& path, const std::function<bool(RawJson& obj)>& edit);

// ---- the record of switched-off mods ---------------------------------------------------------

// settings\drovelin\mods-off.json in `userFolder` (UTF-8).
std::filesystem::path modsOffPath(std::string_view userFolder);
// The names in the record; a missing file gives an empty set.
Result<std::set<std::string>> readModsOff(std::string_view userFolder);
// Writes {"off":[...]} compactly with the names sorted, creating the folder when missing, through
// `<path>.<random>.tmp` and a rename (a failed rename deletes it and writes the record directly).
Outcome writeModsOff(std::string_view userFolder, const std::set<std::string>& names);

// A mod's "fullpath" as a comparison key: "\" turned into "/", letters case-folded (Unicode simple
// folding, as the mod cache matches file names), a "/" put in front when missing. "" gives "/".
std::string modPathKey(std::string_view fullpath);

// ---- switching -------------------------------------------------------------------------------

// The current server's mods (file names in mods\drovelin\) and the launcher's own mod on, every
// other mod off; the player's own mods that go off are added to the record first. Returns the
// lines for the log (none when nothing was switched). An empty user folder does nothing.
Result<std::vector<std::string>> modsForServer(std::string_view userFolder, const std::vector<std::string>& serverModFiles);
// Server mods off, the recorded mods back on, then the record emptied.
Result<std::vector<std::string>> modsForSinglePlayer(std::string_view userFolder);
// Turns "disableModsAfterUpdate" off and the launcher's mod back on when the game switched them;
// returns a line per repair. Errors are dropped.
std::vector<std::string> prepareGameMods(std::string_view userFolder);

using LogFn = std::function<void(std::string)>;
// modsForSinglePlayer with its error logged as a warning and its lines logged as they are.
void gameModsForSinglePlayer(std::string_view userFolder, const LogFn& log);
// modsForServer the same way, for a join that starts the game.
void gameModsForServer(std::string_view userFolder, const std::vector<std::string>& serverModFiles, const LogFn& log);

}  // namespace drovelin::mods
