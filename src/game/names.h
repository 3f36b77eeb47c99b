// The names, folders and files of BeamNG.drive that the launcher relies on, in one place. Header
// only and without dependencies, so the platform layer can use them too.
#pragma once

#include <string_view>

namespace drovelin::game {

// ---- the game as the launcher sees it --------------------------------------------------------

// Steam.
inline constexpr std::string_view kSteamAppId = "284160";
inline constexpr std::string_view kSteamRunURL = "steam://rungameid/284160";

// Install folder.
inline constexpr std::string_view kGameFolderName = "BeamNG.drive";  // also the user folders' name
inline constexpr std::string_view kGameExe = "BeamNG.drive.exe";
inline constexpr std::string_view kBin64Dir = "Bin64";
inline constexpr std::string_view kGameExe64 = "BeamNG.drive.x64.exe";
inline constexpr std::string_view kStartupIni = "startup.ini";
inline constexpr std::string_view kStartupIniUserPathKey = "UserPath";
inline constexpr std::string_view kLevelsContentDir = "content";  // content\levels\<name>.zip
inline constexpr std::string_view kLevelsDir = "levels";          // levels\<name>
inline constexpr std::string_view kLevelInfoFile = "info.json";

// Process image names of a running game.
inline constexpr std::string_view kGameProcessNames[] = {kGameExe64, kGameExe};

// User folder: the game's default is <local app data>\BeamNG\BeamNG.drive\current.
inline constexpr std::string_view kVendorDir = "BeamNG";
inline constexpr std::string_view kCurrentDir = "current";
inline constexpr std::string_view kModsDir = "mods";
inline constexpr std::string_view kModDbFile = "db.json";                // mods\db.json
inline constexpr std::string_view kOwnModArchive = "drovelin.zip";       // mods\drovelin.zip
inline constexpr std::string_view kServerModsDir = "drovelin";           // mods\drovelin\ .
inline constexpr std::string_view kOtherMultiplayerModsDir = "multiplayer";  // mods\multiplayer\ .
inline constexpr std::string_view kSettingsDir = "settings";
inline constexpr std::string_view kGameSettingsFile = "settings.json";   // settings\settings.json
inline constexpr std::string_view kDisableModsAfterUpdate = "disableModsAfterUpdate";
inline constexpr std::string_view kOwnSettingsDir = "drovelin";          // settings\drovelin\ .
inline constexpr std::string_view kBridgeHintFile = "bridge.json";       // settings\drovelin\bridge.json
inline constexpr std::string_view kModsOffFile = "mods-off.json";        // settings\drovelin\mods-off.json

}  // namespace drovelin::game
