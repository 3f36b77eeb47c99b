// The application object: the launcher's one long-lived model. It owns the settings, the
// connection state shown to the player, the warnings, and the queues through which other parts
// ask the launcher to quit or to show its window. Callers always receive copies.
//
// Thread use: every public operation may be called from any thread (UI request threads, the
// main thread, later the bridge and session threads). The application lock `mu_` guards the
// fields marked below; it is held only to copy or update them — never across disk, network or
// bridge calls — and it is taken before the log's lock, never after.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/sync.h"
#include "launcher/join.h"
#include "launcher/links.h"
#include "launcher/map_preview.h"
#include "launcher/records.h"
#include "master/master_client.h"
#include "mods/approvals.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "voice/engine.h"

namespace drovelin {
namespace session {
class ServerConn;
}  // namespace session
namespace mods {
class ModStore;
}

struct Options {
  fs::path DataDir;                    // required
  fs::path CacheDir;                   // empty: DataDir
  std::shared_ptr<::drovelin::Platform> Platform;  // null: the system's platform
  std::string CoreMod;                 // the carried game mod archive
  std::shared_ptr<::drovelin::Logger> Logger;     // null: a log with a 1000-line ring and no file
  std::string MasterURL;               // empty: the built-in master server
  int BridgePort = 0;                  // 0 or less: 47800
  const ::drovelin::Clock* Clock = nullptr;       // null: the system clock
  std::shared_ptr<net::HttpClient> Http;          // null: the system's HTTP client
  // Makes the voice engine's sound back end; null: voice::NewBackendFromEnvironment (the file
  // back end when DROVELIN_VOICE_FILES is set, else the platform's).
  std::function<std::unique_ptr<voice::Backend>()> VoiceBackend;
};

// The connection state; also sent to the game mod.
struct StateInfo {
  std::string state = "idle";
  std::string detail;
  std::optional<JoinInfo> server;
  std::string map;
  int64_t playerId = -1;
  std::optional<Progress> progress;
  SysTime since;
  ojson toJson() const;
};

// The fields of /api/settings that a POST may change; absent (or null) leaves a field alone.
struct SettingsUpdate {
  std::optional<std::string> installDir;
  std::optional<std::string> userFolder;
  std::optional<std::vector<std::string>> favorites;
};

struct Unit {};

// The join link waiting for the player's answer (status key "link").
struct PendingLink {
  int64_t ID = 0;
  std::string Address;  // host:port
  std::string Name;     // the server's name in the master list, when listed
  std::string Reason;   // "login" or "busy"
  SysTime At;
  ojson toJson() const;
};

// Errors of signing in that callers tell apart.
extern const ErrorTag kErrNoSteamSignIn;  // "no Steam sign-in is in progress"

struct JoinSession;
class SelfUpdater;

class App final : public bridge::Handler {
 public:
  // Creates the data folder (0700), loads the settings. Fails only when the folder cannot be made.
  static Result<std::unique_ptr<App>> NewApp(Options opt);
  ~App();

  // Logs the start line and begins the background work. Always succeeds.
  Outcome Start();
  // Ends the application's work. Operations called afterwards are refused.
  void Stop();
  void Quit();
  Signal& Quitting() { return quit_; }
  bool Busy() const;
  Logger& logger() const { return *log_; }
  Platform& platform() const { return *plat_; }
  const Clock& clock() const { return *clock_; }
  const Options& options() const { return opt_; }
  std::string masterURL() const { return masterURL_; }

  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    log_->logf(format, args...);
  }

  // ---- settings ------------------------------------------------------------------------------
  drovelin::Settings Settings() const;
  Outcome UpdateSettings(const SettingsUpdate& update);

  // ---- state and status ----------------------------------------------------------------------
  StateInfo State() const;
  // `session` names the join session reporting (null for the core itself); a finished session
  // cannot overwrite the state of a newer one. `change` runs under the lock.
  void setState(const void* session, std::string state, std::string detail,
                const std::function<void(StateInfo&)>& change = nullptr);
  // The UI's main record (GET /api/status). Drops an expired pending Steam sign-in.
  ojson Status();
  void addWarning(std::string text);
  std::vector<std::string> warnings() const;
  // Why the launcher must stay when its window is gone; empty when nothing keeps it.
  std::string KeepAlive();

  // ---- the game -----------------------------------------------------------------------------------
  // The install and user folders in force: the settings' when set, else the detected ones.
  std::pair<std::string, std::string> GamePaths() const;
  // Detects the game again, rebuilds the warnings and prepares the user folder.
  void RefreshGame();
  // Whether the game runs, asking the system at most once every 2 seconds.
  bool gameRunning();
  // Starts the game for playing alone.
  Outcome Play();

  // ---- show requests -------------------------------------------------------------------------
  void RequestShow();
  SlotQueue<Unit>& ShowRequests() { return show_; }
  void gameAsksShow();

  // ---- sign-in ---------------------------------------------------------------------------------
  std::optional<master::User> User() const;
  Result<master::User> Login(const std::string& username, const std::string& password, bool remember,
                             const master::Call& call = {});
  // The operations that ask the master end early, with an error of kind Canceled, when their
  // caller's `stop` is requested (a UI request at shutdown, a join that is ended).
  void Logout(std::stop_token stop = {});
  Result<std::vector<master::Server>> Servers(std::stop_token stop = {});
  // Starts a Steam sign-in whose return comes to the UI server on `uiPort`.
  Outcome SteamSignIn(int uiPort, bool remember, std::stop_token stop = {});
  Outcome SteamOpenAgain();
  void SteamCancel();
  Result<master::User> SteamReturn(const std::string& flow, const std::string& code, const std::string& errorText,
                                   std::stop_token stop = {});
  Result<master::User> SetName(const std::string& name, std::stop_token stop = {});
  // Waits until the start-up session check has finished or `limit` has passed.
  void waitLoginCheck(std::chrono::nanoseconds limit) const;
  // A master failure as one sentence for the player.
  Error friendlyMasterError(const Error& err) const;
  master::Client& masterClient() { return *master_; }

  // ---- map pictures (app_maps.cpp) -------------------------------------------------------------
  // The picture of a map: the install's own preview, else a listed server's from the master.
  // A download from the master ends early when `stop` is requested.
  Result<mappreview::Picture> MapPreview(const std::string& name, std::stop_token stop = {});
  // The install folder's preview, through the installed-previews cache.
  Result<mappreview::Picture> installedMapPreview(const std::string& name);
  // The master's picture of the map that a listed server carries (a JPEG).
  Result<std::string> listedMapPreview(const std::string& name, std::stop_token stop = {});

  // ---- join sessions -----------------------------------------------------------------------
  // Starts a session and returns at once; the session runs on a thread of its own.
  Outcome Join(const std::string& serverId, const std::string& address, const std::string& devKey);
  // Ends the current session with "switching servers", then joins.
  Outcome Switch(const std::string& serverId, const std::string& address, const std::string& devKey);
  void Disconnect();
  Outcome AnswerPassword(int64_t id, const std::string& password);
  Outcome AnswerConsent(int64_t id, bool allow);
  Outcome ForgetAllowedMods();
  // Bytes of server packets held for the game by sessions whose threads are not joined yet (an
  // ended session holds none).
  size_t queuedForGame() const;

  // ---- join links (app_links.cpp) ----------------------------------------------------------
  // Parses the link (its error is returned at once), asks for the window and follows the link
  // on a thread of its own.
  Outcome OpenLink(const std::string& link);
  // Joins (`join`) or drops the waiting link `id`.
  Outcome AnswerLink(int64_t id, bool join);
  // ---- self-update (selfupdate.cpp) -------------------------------------------------------------
  // Registers the self-updater (under the application lock); the status then has "update".
  void setSelfUpdater(std::shared_ptr<SelfUpdater> s);
  std::shared_ptr<SelfUpdater> selfUpdater() const;
  // The page's update route: "check" or "restart".
  Outcome UpdateAction(const std::string& action);
  // After the server ended a session with `reason`: a server that wants a newer launcher starts a
  // check, when updates are on.
  void afterKick(const std::string& reason);

  // ---- voice chat (app_voice.cpp) ------------------------------------------------------------
  voice::Engine& VoiceEngine() { return *voice_; }
  // The UI's voice record: device lists (empty when unreadable, with "devicesError"), settings
  // and state. Asks the sound system: blocks for a moment.
  ojson Voice();
  // Applies the keys present in `body` over the current voice settings, normalises them, and
  // stores, applies and saves them as one step: overlapping calls leave the engine, the stored
  // settings and the file with the same, newest settings. Fails only for a badly typed key.
  Result<voice::Settings> SetVoice(const json& body);
  Outcome TestVoice(bool on);

  // ---- the game bridge ------------------------------------------------------------------------
  bridge::Bridge& Bridge() { return *bridge_; }
  void ModHello(const bridge::Hello& hello) override;
  void ModGone(const std::string& reason) override;
  void ModPacket(std::string_view payload) override;
  void ModRejected(const std::string& kind) override;
  // Waits until the game's mod has said hello, `stop` is requested, or `limit` has passed.
  Outcome waitMod(std::stop_token stop, std::chrono::nanoseconds limit);
  // Writes the bridge hint file into the user folder (when the bridge listens).
  void writeBridgeHint(const std::string& userFolder);

  // Observes every control message sent to the game (tests). Called for "state" messages with
  // the state-order lock held: it must not call back into the application.
  std::function<void(std::string_view, const json&)> sendControl;

 private:
  // ---- join session internals (app_join.cpp) ---------------------------------------------------
  Outcome startJoin(JoinTarget target);
  void runJoin(const std::shared_ptr<JoinSession>& s);
  Outcome joinSteps(const std::shared_ptr<JoinSession>& s);
  Result<std::string> joinKey(const std::shared_ptr<JoinSession>& s, const std::string& host, int port);
  Result<std::string> askPassword(const std::shared_ptr<JoinSession>& s, bool wrong);
  Outcome confirmMods(const std::shared_ptr<JoinSession>& s, mods::ModStore& store,
                      const std::vector<protocol::ModListEntry>& list);
  void fromServer(const std::shared_ptr<JoinSession>& s, std::string_view packet, bool viaUDP);
  void endSession(const std::shared_ptr<JoinSession>& s, std::optional<Error> cause);
  void startRelay(const std::shared_ptr<JoinSession>& s);
  // Requires the session's lock: hands the session to the game.
  void attachLocked(const std::shared_ptr<JoinSession>& s, int64_t playerId);
  // Whether the game's mod has said hello and been answered; its connection's number.
  bool modReady() const { return modGeneration().has_value(); }
  std::optional<uint64_t> modGeneration() const;
  // Joins the threads of sessions that have finished; all of them when `all`.
  void reapSessions(bool all);
  bool isCurrent(const JoinSession* s) const;
  std::shared_ptr<JoinSession> current() const;
  // Sends a control message to the game's mod.
  void control(std::string_view name, const json& value);
  void modControl(std::string_view rest);
  // The voice engine's change function: the state goes to the game's mod as "voice".
  void voiceChanged(const voice::State& state);

  // ---- join links (app_links.cpp) ----------------------------------------------------------
  void followLink(const JoinTarget& target, std::stop_token stop);
  // The listed name of the server at `address`; empty when none is listed there.
  std::string listedName(const std::string& address, std::stop_token stop);
  // Requires mu_: the waiting link, dropped when it has expired.
  std::optional<PendingLink> pendingLink();

 private:
  struct SteamPending {
    std::string flow, verifier, url;
    bool remember = true;
    SysTime expires;
  };
  void checkLogin(std::stop_token stop);
  // Installs the own mod, switches the game's mods back for playing alone when nothing uses
  // them, and looks for other multiplayer mods (the refresh's last steps).
  void prepareUserFolder(const std::string& userFolder);
  // The mod preparation that Play does before it starts the game.
  void prepareForPlay(const std::string& userFolder);
  void installCoreMod(const std::string& userFolder);
  // The game's own mod switches: back to the player's choices, and the settings repairs.
  void gameModsForSinglePlayer(const std::string& userFolder);
  void prepareGameMods(const std::string& userFolder);
  void signedIn(const master::AuthResponse& auth, bool remember);
  // Requires mu_: the pending sign-in, dropping it (and noting the time-out) when expired.
  SteamPending* steamLocked();
  explicit App(Options opt);
  void loadSettings();
  void saveSettings();
  // Error for operations that arrive after Stop.
  Outcome refuseWhenStopped() const;

  Options opt_;
  std::shared_ptr<Logger> log_;
  // Orders the game's "state" messages: held from a change of the connection state to the
  // sending of its message, so the game gets them in the order the states were set. Taken
  // before mu_ (and after a session's lock), never while mu_ is held.
  std::mutex stateMu_;
  std::shared_ptr<Platform> plat_;
  const Clock* clock_;
  std::unique_ptr<SettingsStore> store_;
  std::string masterURL_;
  // The voice engine: closed by Stop, and destroyed after the sessions whose links borrow it.
  std::unique_ptr<voice::Engine> voice_;
  // Held across reading, storing, applying and saving the voice settings (SetVoice); taken
  // before mu_, never while holding it.
  std::mutex voiceMu_;

  mutable std::mutex mu_;  // guards: the fields below up to the queues
  drovelin::Settings settings_;
  uint64_t settingsGen_ = 1;  // moves with every change of settings_, orders the saves
  std::string authNote_;
  StateInfo state_;
  std::vector<std::string> warnings_;
  SteadyTime lastShow_{};
  bool haveLastShow_ = false;
  game::GameDetection detected_;
  SteadyTime gameCacheTime_{};
  bool gameCacheSet_ = false;
  bool gameCacheValue_ = false;
  std::optional<master::User> user_;
  std::optional<SteamPending> steam_;
  std::map<std::string, master::Server> servers_;
  std::map<std::string, std::string> passwords_;
  std::shared_ptr<JoinSession> sess_;
  std::vector<std::shared_ptr<JoinSession>> sessions_;  // every session whose threads are not joined yet
  int64_t passwordID_ = 0;
  int64_t consentID_ = 0;
  std::optional<PendingLink> link_;
  int64_t linkID_ = 0;
  std::shared_ptr<SelfUpdater> selfUpdater_;
  std::shared_ptr<std::stop_source> modNotify_ = std::make_shared<std::stop_source>();
  int rejects_ = 0;
  uint64_t modGen_ = 0;   // counts the mod connections that said hello
  bool modUp_ = false;    // the newest one has been answered and has not gone

  // The session handed to the game and its server link: the route of the game's packets, read
  // for every packet without the application lock. Set when a session is attached and cleared
  // when it ends, both while also holding mu_ (taken before routeMu_).
  struct Route {
    std::shared_ptr<JoinSession> sess;
    std::shared_ptr<session::ServerConn> sc;
  };
  mutable std::mutex routeMu_;  // guards: route_
  Route route_;

  // Map picture caches (app_maps.cpp); each lock is held across its disk reads or download.
  std::mutex mapPreviewsMu_;  // guards: mapPreviews_, mapPreviewsDir_
  std::optional<std::string> mapPreviewsDir_;  // the install folder the cache belongs to
  std::map<std::string, Result<mappreview::Picture>> mapPreviews_;
  std::mutex listedPreviewsMu_;  // guards: listedPreviews_
  std::map<std::string, std::string> listedPreviews_;  // the master's picture id -> JPEG

  Signal quit_;
  Signal loginChecked_;
  SlotQueue<Unit> show_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<master::Client> master_;
  std::unique_ptr<mods::ModApprovals> approvals_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::jthread loginCheck_;  // the start-up session check; declared last: joined first
  // Threads following join links; declared after everything they use, so they are stopped and
  // joined before any of it is torn down.
  struct LinkThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex linkThreadsMu_;  // guards: linkThreads_
  std::vector<LinkThread> linkThreads_;
};

}  // namespace drovelin
