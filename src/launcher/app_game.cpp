// The game: the folders in force, detection with its warnings, the running test with its
// 2-second cache, and starting the game for playing alone.
#include "build_config.h"
#include "core/strf.h"
#include "launcher/app.h"
#include "mods/coremod.h"
#include "mods/gamemods.h"

namespace drovelin {

namespace {
// How long gameRunning reuses its last answer before it asks the system again.
constexpr auto kRunningCache = std::chrono::seconds(2);
}  // namespace

// Splits the build's comma-separated archive list, trimming each entry and dropping empty ones: "
// a.zip, ,b.zip" gives the blank middle entry skipped and yields {"a.zip", "b.zip"}.
std::vector<std::string> otherMultiplayerArchives() {
  std::vector<std::string> out;
  std::string_view list = build::kOtherMultiplayerArchives;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string name = trimSpace(list.substr(0, comma));
    if (!name.empty()) out.push_back(name);
    // With no comma left, substr(0, npos) above took the whole remainder, and clearing the list
    // ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

// The installer's log lines go to the launcher log; a returned warning is also shown to the
// player.
void App::installCoreMod(const std::string& userFolder) {
  if (auto warning = mods::installCoreModLogged(userFolder, opt_.CoreMod, [this](std::string m) { logf("%s", m); }))
    addWarning(*warning);
}

void App::prepareUserFolder(const std::string& userFolder) {
  installCoreMod(userFolder);
  // The player's own mods come back when nothing is using the server's (no session, no game,
  // no connected mod).
  if (!Busy() && !bridge_->Mod() && !gameRunning()) gameModsForSinglePlayer(userFolder);
  auto others = mods::DetectOtherMultiplayerMod(userFolder, otherMultiplayerArchives());
  if (!others.empty()) {
    std::string names;
    for (const auto& n : others) names += (names.empty() ? "" : ", ") + n;
    logf("another multiplayer mod present: %s", names);
  }
  writeBridgeHint(userFolder);
}

void App::gameModsForSinglePlayer(const std::string& userFolder) {
  mods::gameModsForSinglePlayer(userFolder, [this](std::string m) { logf("%s", m); });
}

void App::prepareGameMods(const std::string& userFolder) {
  for (const std::string& line : mods::prepareGameMods(userFolder)) logf("%s", line);
}

// Core mod first, then the game's mod set, then the player's own mods put back for playing alone.
void App::prepareForPlay(const std::string& userFolder) {
  installCoreMod(userFolder);
  prepareGameMods(userFolder);
  gameModsForSinglePlayer(userFolder);
}

// A folder set in Settings wins over the detected one; an empty setting means not set. First is
// the install folder, second the user folder.
std::pair<std::string, std::string> App::GamePaths() const {
  std::lock_guard lock(mu_);
  return {settings_.installDir.empty() ? detected_.InstallDir : settings_.installDir,
          settings_.userFolder.empty() ? detected_.UserFolder : settings_.userFolder};
}

// Detection runs without the lock; the warnings are cleared under it, so each refresh replaces the
// previous set rather than adding to it.
void App::RefreshGame() {
  game::GameDetection found = game::DetectGame(*game::systemFolderSource(*plat_));
  {
    std::lock_guard lock(mu_);
    detected_ = found;
    warnings_.clear();
  }
  auto [installDir, userFolder] = GamePaths();
  if (!installDir.empty()) {
    logf("BeamNG.drive install: %s", installDir);
  } else {
    addWarning("BeamNG.drive was not found through Steam. Set the install folder in Settings (only needed to start "
               "the game without Steam).");
  }
  if (userFolder.empty()) {
    addWarning("BeamNG.drive user folder unknown. Set it in Settings.");
    return;
  }
  logf("BeamNG.drive user folder: %s", userFolder);
  std::error_code ec;
  // A missing user folder stops preparation only when the install folder is unknown too; a
  // filesystem error counts as missing.
  if (!fs::is_directory(sys::pathFromText(userFolder), ec) && installDir.empty()) {
    addWarning("The BeamNG.drive user folder " + userFolder +
               " does not exist. Start the game once or set the folder in Settings.");
    return;
  }
  prepareUserFolder(userFolder);
}

// Within two seconds of the last check the cached answer is returned without asking the platform.
bool App::gameRunning() {
  {
    std::lock_guard lock(mu_);
    if (gameCacheSet_ && clock_->steadyNow() - gameCacheTime_ < kRunningCache) return gameCacheValue_;
  }
  // Asked without the lock, so two callers may both query; the later write sets the cache.
  bool running = plat_->gameRunning();
  std::lock_guard lock(mu_);
  gameCacheTime_ = clock_->steadyNow();
  gameCacheSet_ = true;
  gameCacheValue_ = running;
  return running;
}

// Fails while the launcher is stopped or when the game already runs; a launch failure is logged
// and returned as it is.
Outcome App::Play() {
  if (auto st = refuseWhenStopped(); !st) return st;
  // A connected mod is the game running, even when no game process is visible.
  if (bridge_->Mod() || gameRunning()) return fail(Error("BeamNG.drive is already running"));
  auto [installDir, userFolder] = GamePaths();
  prepareForPlay(userFolder);
  logf("starting BeamNG.drive\xE2\x80\xA6");
  if (auto st = plat_->launchGame(sys::pathFromText(installDir)); !st) {
    logf("error: starting the game: %v", st.error());
    return st;
  }
  std::lock_guard lock(mu_);
  gameCacheSet_ = false;  // the next test asks the system
  return ok();
}

}  // namespace drovelin
