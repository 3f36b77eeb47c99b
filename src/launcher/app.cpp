#include "launcher/app.h"

#include "build_config.h"
#include "core/build_info.h"
#include "launcher/selfupdate.h"
#include "core/timefmt.h"
#include "launcher/join_session.h"

#include <tuple>

namespace drovelin {

ojson StateInfo::toJson() const {
  ojson j;
  j["state"] = state;
  j["detail"] = detail;
  if (server) j["server"] = server->toJson();
  if (!map.empty()) j["map"] = map;
  j["playerId"] = playerId;
  if (progress) j["progress"] = progress->toJson();
  j["since"] = rfc3339(since);
  return j;
}

App::App(Options opt) : opt_(std::move(opt)) {}
App::~App() {
  Stop();
}

Result<std::unique_ptr<App>> App::NewApp(Options opt) {
  std::unique_ptr<App> app(new App(std::move(opt)));
  App& a = *app;
  a.plat_ = a.opt_.Platform ? a.opt_.Platform : std::shared_ptr<Platform>(makeSystemPlatform());
  a.log_ = a.opt_.Logger ? a.opt_.Logger : std::make_shared<Logger>(1000);
  a.clock_ = a.opt_.Clock ? a.opt_.Clock : &systemClock();
  if (auto st = makeDirs(a.opt_.DataDir, 0700); !st) return fail(st.error());
  if (a.opt_.CacheDir.empty()) a.opt_.CacheDir = a.opt_.DataDir;
  Platform* plat = a.plat_.get();
  a.store_ = std::make_unique<SettingsStore>(
      a.opt_.DataDir / "launcher.json", [plat](std::string_view s) { return plat->protectSecret(s); },
      [plat](std::string_view s) { return plat->unprotectSecret(s); });
  a.loadSettings();
  a.state_.since = a.clock_->now();
  std::string master = trimSpace(a.opt_.MasterURL);
  while (!master.empty() && master.back() == '/') master.pop_back();
  a.masterURL_ = master.empty() ? build::kMasterUrl : master;
  a.master_ = std::make_unique<master::Client>(a.masterURL_, a.opt_.Http ? a.opt_.Http : net::makeHttpClient());
  a.master_->UserAgent = std::string("Drovelin-Launcher/") + build::version();
  a.masterURL_ = a.master_->BaseURL();  // never shows a password from the address
  if (!a.settings_.token.empty()) a.master_->SetToken(a.settings_.token);
  a.approvals_ = std::make_unique<mods::ModApprovals>(a.opt_.DataDir / "allowed-mods.json");
  std::shared_ptr<Logger> log = a.log_;
  a.bridge_ = std::make_unique<bridge::Bridge>(a, [log](std::string m) { log->logf("%s", m); });
  a.voice_ = std::make_unique<voice::Engine>(
      a.opt_.VoiceBackend ? a.opt_.VoiceBackend() : voice::NewBackendFromEnvironment(), a.settings_.voice,
      [log](const std::string& line) { log->logf("%s", line); },
      [&a](const voice::State& st) { a.voiceChanged(st); }, *a.clock_);
  return app;
}

void App::loadSettings() {
  SettingsStore::Loaded loaded = store_->load();
  if (loaded.error && loaded.error->is(kErrSavedLoginUnreadable)) {
    logf("warning: %v; sign in again", *loaded.error);
    authNote_ = "Your saved sign-in can't be used on this PC, please sign in again.";
  } else if (loaded.error) {
    logf("warning: could not read settings (%v); using defaults", *loaded.error);
    logf("warning: the unreadable %s will be kept as %s.bad when the settings are saved", store_->path(),
         store_->path().filename());
  }
  settings_ = std::move(loaded.settings);
  if (!loaded.error && store_->needsResave()) {
    // A plain token is protected when the player chose to stay signed in; otherwise the load
    // dropped it and the save only removes it from the file.
    if (auto st = store_->save(settings_, settingsGen_); !st) logf("error: saving settings: %v", st.error());
    else if (!settings_.token.empty()) logf("encrypted the saved login token");
    else logf("removed the saved login token, which was kept in plain form (remember me is off)");
  }
}

void App::saveSettings() {
  drovelin::Settings copy;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    copy = settings_;
    gen = settingsGen_;
  }
  auto st = store_->save(copy, gen);
  if (auto bad = store_->keptAside()) logf("warning: kept the unreadable settings file as %s", *bad);
  if (!st) logf("error: saving settings: %v", st.error());
}

Outcome App::Start() {
  logf("%s launcher %s (protocol client version %s), master %s", "Drovelin", build::version(), build::version(),
       masterURL_);
  const int port = opt_.BridgePort > 0 ? opt_.BridgePort : kDefaultBridgePort;
  std::optional<Error> bridgeErr;
  if (auto st = bridge_->Start(port); !st) {
    bridgeErr = errorf("bridge: cannot listen on 127.0.0.1:%d (is another launcher running?): %w", port, st.error());
    logf("error: %v", *bridgeErr);
  }
  RefreshGame();
  if (bridgeErr) addWarning(bridgeErr->text());
  if (!master_->Token().empty()) {
    loginCheck_ = std::jthread([this](std::stop_token stop) {
      checkLogin(stop);
      loginChecked_.close();
    });
  } else {
    loginChecked_.close();
  }
  return ok();
}

void App::Stop() {
  if (stopped_.exchange(true)) return;
  Disconnect();
  if (bridge_) bridge_->Stop();
  reapSessions(true);
  if (voice_) voice_->Close();
  loginCheck_.request_stop();
  if (loginCheck_.joinable()) loginCheck_.join();
}

Outcome App::refuseWhenStopped() const {
  if (stopped_.load()) return fail(Error("the launcher is shutting down", ErrorKind::Closed));
  return ok();
}

void App::Quit() { quit_.close(); }

bool App::Busy() const {
  std::lock_guard lock(mu_);
  return sess_ != nullptr;
}

drovelin::Settings App::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Outcome App::UpdateSettings(const SettingsUpdate& update) {
  if (auto st = refuseWhenStopped(); !st) return st;
  {
    std::lock_guard lock(mu_);
    drovelin::Settings copy = settings_;
    if (update.installDir) copy.installDir = *update.installDir;
    if (update.userFolder) copy.userFolder = *update.userFolder;
    if (update.favorites) copy.favorites = *update.favorites;
    copy.normalize();
    settings_ = std::move(copy);
    ++settingsGen_;
  }
  std::string installDir = Settings().installDir;
  if (!installDir.empty() && !game::ValidInstallDir(installDir))
    logf("warning: %s does not look like a BeamNG.drive install folder", installDir);
  saveSettings();
  RefreshGame();
  return ok();
}

StateInfo App::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void App::setState(const void* session, std::string state, std::string detail,
                   const std::function<void(StateInfo&)>& change) {
  StateInfo copy;
  bool changed;
  std::lock_guard order(stateMu_);
  {
    std::lock_guard lock(mu_);
    if (session != nullptr && session != sess_.get()) return;  // a finished session is not the current one
    changed = state_.state != state || state_.detail != detail;
    state_.state = std::move(state);
    state_.detail = std::move(detail);
    if (changed) state_.since = clock_->now();
    if (state_.state != "downloading") state_.progress.reset();
    if (change) change(state_);
    copy = state_;
  }
  if (!changed) return;
  if (!copy.detail.empty()) logf("[%s] %s", copy.state, copy.detail);
  control("state", json{{"state", copy.state}, {"detail", copy.detail}, {"playerId", copy.playerId}});
}

ojson App::Status() {
  // Asked without the application lock: these look at the system or at other objects.
  BridgeStatus bridge;
  bridge.port = bridge_->Port();
  bridge.listening = bridge.port != 0;
  if (!bridge.listening) bridge.port = opt_.BridgePort > 0 ? opt_.BridgePort : kDefaultBridgePort;
  if (auto mod = bridge_->Mod()) {
    bridge.modConnected = true;
    bridge.modVersion = mod->modVersion;
    bridge.gameVersion = mod->gameVersion;
  }
  const int allowed = approvals_->Count();
  GameStatus game;
  // A connected mod is the game running, whatever the system's process list shows.
  game.running = bridge.modConnected || gameRunning();
  std::tie(game.installDir, game.userFolder) = GamePaths();
  // Asked of the engine before the application lock is taken (its own lock comes after ours).
  const voice::State voice = voice_->State();

  std::lock_guard lock(mu_);
  game.detected = detected_;

  ojson j;
  j["product"] = "Drovelin";
  j["version"] = build::version();
  SteamPending* steam = steamLocked();
  if (user_) {
    master::User u = *user_;
    if (!master::SteamAvatarURL(u.avatar)) u.avatar.clear();
    j["user"] = u.toJson();
  } else {
    j["user"] = nullptr;
  }
  if (!authNote_.empty()) j["authNote"] = authNote_;
  if (!loginChecked_.closed() && !user_) j["signingIn"] = true;
  j["state"] = state_.toJson();
  j["bridge"] = bridge.toJson();
  j["game"] = game.toJson();
  j["warnings"] = warnings_;
  j["favorites"] = settings_.favorites;
  j["played"] = settings_.played;
  if (settings_.known.empty()) {
    j["known"] = nullptr;
  } else {
    ojson settingsJson = settings_.toJson();
    j["known"] = settingsJson["known"];
  }
  j["lastDirect"] = settings_.lastDirect;
  j["logSeq"] = log_->lastSeq();
  // The self-updater's own lock is taken after the application lock, never the other way round.
  if (selfUpdater_) j["update"] = selfUpdater_->Info().toJson();
  if (sess_ && sess_->consent) j["consent"] = sess_->consent->toJson();
  j["allowedMods"] = allowed;
  if (sess_ && sess_->password) j["password"] = sess_->password->toJson();
  if (auto link = pendingLink()) j["link"] = link->toJson();
  if (steam) {
    j["steamPending"] = true;
    j["steamUrl"] = steam->url;
  }
  j["voice"] = voice.toJson();
  return j;
}

void App::addWarning(std::string text) {
  std::lock_guard lock(mu_);
  for (const auto& w : warnings_)
    if (w == text) return;
  warnings_.push_back(std::move(text));
}

std::vector<std::string> App::warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

std::string App::KeepAlive() {
  if (Busy()) return "a server session is active";
  if (bridge_->Mod()) return "BeamNG.drive is connected";
  if (gameRunning()) return "BeamNG.drive is running";
  return "";
}

void App::RequestShow() { show_.offer(Unit{}); }

void App::gameAsksShow() {
  {
    std::lock_guard lock(mu_);
    SteadyTime now = clock_->steadyNow();
    if (haveLastShow_ && now - lastShow_ < std::chrono::seconds(2)) return;
    lastShow_ = now;
    haveLastShow_ = true;
  }
  logf("the game asked for the launcher window");
  show_.offer(Unit{});
}

}  // namespace drovelin
