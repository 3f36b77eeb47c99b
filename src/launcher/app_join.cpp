// The join session: from the player's "join" to the end of the visit. Finding the server, the
// join ticket, connecting with the server's password, the server's mods (plan, download, the
// player's consent, activation), starting the game or waiting for its mod, handing the session
// to the game over the bridge, routing the server's packets, and one ending with a sentence the
// player can read.
//
// Threads: each session runs on its own task thread; once connected a relay thread carries the
// server's packets. Both live in the session object and are joined by the application (see
// reapSessions), never by themselves. Locks: the application lock guards sess_, the open
// questions and the connection; the session lock guards attachment, the map and the queue of
// early packets, and is taken before the application lock (setState) where both are needed; the
// state-order lock (stateMu_) comes between the two.
#include <set>

#include "build_config.h"
#include "core/build_info.h"
#include "core/strf.h"
#include "core/unicode.h"
#include "game/names.h"
#include "launcher/app.h"
#include "launcher/join_session.h"
#include "mods/gamemods.h"
#include "mods/modstore.h"
#include "platform/socket.h"
#include "platform/sys.h"

namespace drovelin {

const ErrorTag kErrLeft{"you left the server"};

namespace {

using namespace std::chrono_literals;

constexpr auto kPasswordWait = 5min;
constexpr auto kConsentWait = 5min;
constexpr auto kModWait = 10min;
constexpr size_t kMaxPending = 64u << 20;
constexpr auto kProgressEvery = 100ms;
constexpr std::string_view kSessionModsDir = "mods/drovelin";

// Causes of an ending that the player sees as something other than an error.
const ErrorTag kErrSwitching{"switching servers"};
const ErrorTag kErrNotAllowed{"the player did not allow the server's mods"};
const ErrorTag kErrNoPassword{"the player did not enter the server's password"};

Error disconnected() { return Error(protocol::kErrDisconnected); }

// Waits up to `limit` for the answer to a question; nullopt when none came. `timedOut` tells
// whether the time ran out (rather than the session being cancelled).
template <class T>
std::optional<T> waitAnswer(const Clock& clock, Answer<T>& ch, std::stop_token cancel, std::chrono::nanoseconds limit,
                            bool& timedOut) {
  std::stop_source wake;
  std::stop_callback onCancel(cancel, [&] { wake.request_stop(); });
  std::stop_callback onAnswer(ch.woken(), [&] { wake.request_stop(); });
  timedOut = clock.sleepUntil(clock.steadyNow() + limit, wake.get_token());
  return ch.take();
}


}  // namespace

// ---- starting, switching, ending ------------------------------------------------------------------

std::shared_ptr<JoinSession> App::current() const {
  std::lock_guard lock(mu_);
  return sess_;
}

bool App::isCurrent(const JoinSession* s) const {
  std::lock_guard lock(mu_);
  return sess_.get() == s;
}

Outcome App::Join(const std::string& serverId, const std::string& address, const std::string& devKey) {
  if (auto st = refuseWhenStopped(); !st) return st;
  return startJoin(JoinTarget{serverId, trimSpace(address), devKey});
}

Outcome App::startJoin(JoinTarget target) {
  target.address = trimSpace(target.address);
  if (target.serverId.empty() && target.address.empty()) return fail(Error("no server selected", ErrorKind::InvalidInput));
  // The address reaches the master, the log and the game as text; bytes that are not UTF-8
  // (possible from the command line) are refused here with a sentence rather than later.
  if (!unicode::validUtf8(target.address) || !unicode::validUtf8(target.serverId))
    return fail(Error(strf("invalid address %q: not UTF-8 text", target.address), ErrorKind::InvalidInput));
  reapSessions(false);
  auto s = std::make_shared<JoinSession>();
  s->target = target;
  bool save = false;
  {
    std::lock_guard lock(mu_);
    if (sess_) return fail(Error("already connected to a server; disconnect first"));
    if (!user_ && target.devKey.empty()) return fail(Error("please sign in first"));
    if (stopped_.load()) return fail(Error("the launcher is shutting down", ErrorKind::Closed));
    sess_ = s;
    sessions_.push_back(s);
    if (target.devKey.empty()) {
      if (!target.serverId.empty()) {
        auto played = addPlayed(settings_.played, target.serverId);
        if (played != settings_.played) {
          settings_.played = std::move(played);
          save = true;
        }
      } else if (settings_.lastDirect != target.address) {
        settings_.lastDirect = target.address;
        save = true;
      }
      if (save) ++settingsGen_;
    }
    // The task starts before the lock is released: a Stop that comes in between finds the
    // session with its thread and joins it.
    std::lock_guard threads(s->threadsMu);
    s->running.fetch_add(1);
    s->task = std::jthread([this, s] {
      runJoin(s);
      s->running.fetch_sub(1);
    });
  }
  if (save) saveSettings();
  return ok();
}

Outcome App::Switch(const std::string& serverId, const std::string& address, const std::string& devKey) {
  if (auto st = refuseWhenStopped(); !st) return st;
  std::shared_ptr<JoinSession> s = current();
  if (s) {
    if (serverId.empty() && trimSpace(address).empty()) return fail(Error("no server selected", ErrorKind::InvalidInput));
    {
      std::lock_guard lock(mu_);
      if (!user_ && devKey.empty()) return fail(Error("please sign in first"));
    }
    logf("leaving the current server to join another one");
    endSession(s, Error(kErrSwitching));
  }
  return startJoin(JoinTarget{serverId, trimSpace(address), devKey});
}

void App::Disconnect() {
  if (auto s = current()) endSession(s, disconnected());
}

size_t App::queuedForGame() const {
  std::vector<std::shared_ptr<JoinSession>> all;
  {
    std::lock_guard lock(mu_);
    all = sessions_;
  }
  size_t n = 0;
  for (const auto& s : all) {
    std::lock_guard lock(s->mu);
    n += s->pendingN;
  }
  return n;
}

void App::reapSessions(bool all) {
  std::vector<std::shared_ptr<JoinSession>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || ((*it)->ended.load() && (*it)->running.load() == 0)) {
        done.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : done) {
    s->cancel.request_stop();
    std::jthread task, relay;
    {
      std::lock_guard threads(s->threadsMu);
      task = std::move(s->task);
      relay = std::move(s->relay);
    }
    if (task.joinable()) task.join();
    // The task may have started the relay after the move above.
    {
      std::lock_guard threads(s->threadsMu);
      if (!relay.joinable()) relay = std::move(s->relay);
    }
    if (relay.joinable()) relay.join();
    // The connection's own threads (UDP, keep-alive) hold the session through their callbacks;
    // its destructor joins them here, so the last reference never falls to one of them (which
    // would make the connection join its own thread).
    std::shared_ptr<session::ServerConn> sc;
    {
      std::lock_guard lock(mu_);
      sc = std::move(s->sc);
    }
    sc.reset();
  }
}

Outcome App::AnswerPassword(int64_t id, const std::string& password) {
  std::shared_ptr<Answer<std::string>> ch;
  {
    std::lock_guard lock(mu_);
    if (!sess_ || !sess_->password || sess_->password->id != id)
      return fail(Error("this question is no longer open", ErrorKind::NotFound));
    sess_->password.reset();
    ch = sess_->passwordCh;
  }
  if (ch) ch->offer(trimSpace(password));
  return ok();
}

Outcome App::AnswerConsent(int64_t id, bool allow) {
  std::shared_ptr<Answer<bool>> ch;
  {
    std::lock_guard lock(mu_);
    if (!sess_ || !sess_->consent || sess_->consent->id != id)
      return fail(Error("this question is no longer open", ErrorKind::NotFound));
    ch = sess_->consentCh;
  }
  if (ch) ch->offer(allow);
  return ok();
}

Outcome App::ForgetAllowedMods() {
  if (auto st = approvals_->Forget(); !st) {
    logf("error: could not forget the allowed server mods: %v", st.error());
    return st;
  }
  logf("forgot the allowed server mods");
  return ok();
}

void App::endSession(const std::shared_ptr<JoinSession>& s, std::optional<Error> cause) {
  if (s->ended.exchange(true)) return;
  std::shared_ptr<session::ServerConn> sc;
  {
    std::lock_guard lock(mu_);
    if (sess_ == s) sess_.reset();
    sc = s->sc;
    std::lock_guard route(routeMu_);
    if (route_.sess == s) route_ = Route{};
  }
  s->cancel.request_stop();
  // Voice leaves the server before the connection closes.
  std::shared_ptr<voice::Link> link;
  {
    std::lock_guard lock(s->mu);
    link = s->voice;
  }
  if (link) link->Leave();
  if (sc) sc->Close();
  bool attached;
  std::deque<std::string> queued;  // released here, not when the session's threads are joined
  {
    std::lock_guard lock(s->mu);
    attached = s->attached;
    queued.swap(s->pending);
    s->pendingN = 0;
  }
  queued.clear();

  std::string state = "error", detail;
  std::optional<std::string> kick = cause ? session::kickReason(*cause) : std::nullopt;
  if (kick) {
    detail = "Kicked from the server: " + *kick;
  } else if (!cause || cause->is(protocol::kErrDisconnected) || cause->is(ErrorKind::Canceled)) {
    state = "idle", detail = "Disconnected";
  } else if (cause->is(kErrLeft)) {
    state = "idle", detail = "You left the server";
  } else if (cause->is(kErrSwitching)) {
    state = "idle", detail = "Switching servers";
  } else if (cause->is(kErrNotAllowed)) {
    state = "idle", detail = "You did not allow the server's mods, so you did not join";
  } else if (cause->is(kErrNoPassword)) {
    state = "idle", detail = "Join cancelled";
  } else {
    detail = cause->text();
  }

  if (kick) afterKick(*kick);
  std::lock_guard order(stateMu_);
  if (attached) control("leave", json{{"reason", detail}, {"kicked", kick.has_value()}});
  {
    std::lock_guard lock(mu_);
    if (!sess_) {
      state_.state = state;
      state_.detail = detail;
      state_.playerId = -1;
      state_.server.reset();
      state_.map.clear();
      state_.progress.reset();
      state_.since = clock_->now();
    }
  }
  if (state == "error") logf("error: %s", detail);
  else logf("%s", detail);
  control("state", json{{"state", state}, {"detail", detail}, {"playerId", -1}});
}

// ---- the session task -------------------------------------------------------------------------------

void App::runJoin(const std::shared_ptr<JoinSession>& s) {
  Outcome st = joinSteps(s);
  if (!st) endSession(s, st.error());
}

Outcome App::joinSteps(const std::shared_ptr<JoinSession>& s) {
  std::stop_token stop = s->cancel.get_token();
  auto withServer = [s](StateInfo& st) {
    st.server = s->info;
    st.map.clear();
    st.playerId = -1;
  };
  // 1. The user folder.
  const std::string userFolder = GamePaths().second;
  if (userFolder.empty()) return fail(Error("the BeamNG.drive user folder is not set (Settings)"));

  // 2./3. The server.
  std::string host;
  int port = 0;
  auto findListed = [&](auto&& match) -> std::optional<master::Server> {
    std::lock_guard lock(mu_);
    for (const auto& [id, srv] : servers_)
      if (match(srv)) return srv;
    return std::nullopt;
  };
  if (!s->target.serverId.empty()) {
    auto byId = [&](const master::Server& srv) { return srv.id == s->target.serverId; };
    auto found = findListed(byId);
    if (!found) {
      if (auto list = Servers(stop); !list) return fail(stop.stop_requested() ? disconnected() : list.error());
      found = findListed(byId);
    }
    if (!found) return fail(Error("that server is no longer listed"));
    s->server = *found;
    host = found->host;
    port = static_cast<int>(found->port);
    s->info = JoinInfo{found->name, joinHostPort(host, port), found->id};
  } else {
    auto split = splitHostPortDefault(s->target.address, kDefaultServerPort);
    if (!split) return fail(split.error());
    host = split->host;
    port = split->port;
    auto byAddr = [&](const master::Server& srv) {
      return asciiEqualFold(srv.host, host) && srv.port == port;
    };
    auto found = findListed(byAddr);
    if (!found && s->target.devKey.empty()) {
      (void)Servers(stop);
      found = findListed(byAddr);
    }
    if (found) {
      s->server = *found;
    } else {
      s->server = master::Server{};
      s->server.name = joinHostPort(host, port);
      s->server.host = host;
      s->server.port = port;
    }
    s->info = JoinInfo{s->server.name, joinHostPort(host, port), s->server.id};
  }
  const std::string hostPort = joinHostPort(host, port);
  const std::string pwKey = asciiLower(hostPort);

  // 4. The password to start with.
  std::string password;
  {
    std::lock_guard lock(mu_);
    if (auto it = passwords_.find(pwKey); it != passwords_.end()) password = it->second;
  }
  if (password.empty() && s->server.password) {
    auto answer = askPassword(s, false);
    if (!answer) return fail(answer.error());
    password = *answer;
  }

  // 5. Connect, asking for the password again while the server refuses it.
  std::unique_ptr<session::ServerConn> conn;
  for (;;) {
    setState(s.get(), "connecting", "Requesting a join ticket for " + s->info.name + "\xE2\x80\xA6", withServer);
    auto key = joinKey(s, host, port);
    if (!key) return fail(key.error());
    setState(s.get(), "connecting", "Connecting to " + hostPort + "\xE2\x80\xA6");
    session::ServerConn::DialOptions opt;
    opt.address = hostPort;
    opt.key = *key;
    opt.password = password;
    opt.clientVersion = build::version();
    opt.log = [this](std::string m) { logf("%s", m); };
    opt.clock = clock_;
    opt.stop = stop;
    auto dialed = session::ServerConn::Dial(std::move(opt));
    if (dialed) {
      conn = std::move(*dialed);
      break;
    }
    auto kick = session::kickReason(dialed.error());
    bool wrong = kick && *kick == "Wrong password!";
    if (!wrong && !dialed.error().is(session::kErrNeedsPassword)) return fail(dialed.error());
    {
      std::lock_guard lock(mu_);
      passwords_.erase(pwKey);
    }
    if (wrong) logf("%s refused the password", s->info.name);
    auto answer = askPassword(s, wrong);
    if (!answer) return fail(answer.error());
    password = *answer;
  }

  // 6. Connected.
  std::shared_ptr<session::ServerConn> sc(std::move(conn));
  {
    std::lock_guard lock(mu_);
    if (!password.empty()) passwords_[pwKey] = password;
    if (sess_ != s) {
      sc->Close();
      return ok();
    }
    s->sc = sc;
  }
  if (stop.stop_requested()) return fail(disconnected());
  logf("connected to %s as player %d", s->info.name, sc->ID());

  // 7. The mods.
  const int64_t playerId = sc->ID();
  setState(s.get(), "connecting", "Checking mods\xE2\x80\xA6", [playerId](StateInfo& st) { st.playerId = playerId; });
  auto list = sc->ModList();
  if (!list) return fail(list.error());
  mods::ModStore::Options storeOpt;
  storeOpt.cacheDir = opt_.CacheDir / "modcache";
  storeOpt.modsDir = sys::pathFromText(userFolder) / game::kModsDir / game::kServerModsDir;
  auto opened = mods::ModStore::Open(storeOpt, stop);
  if (!opened) return fail(stop.stop_requested() ? disconnected() : opened.error());
  std::unique_ptr<mods::ModStore> store = std::move(*opened);
  bool activated = false;
  struct PruneOnExit {
    mods::ModStore& store;
    bool& activated;
    ~PruneOnExit() {
      if (!activated) store.Prune();
    }
  } pruneOnExit{*store, activated};

  auto plan = store->Plan(*list);
  if (!plan) return fail(plan.error());

  // 8. Downloads.
  if (!plan->empty()) {
    int64_t total = 0;
    for (const auto& e : *plan) total += e.fileSize;
    logf("downloading %d mod(s), %s", plan->size(), humanBytes(total));
    int64_t done = 0;
    const int64_t n = static_cast<int64_t>(plan->size());
    for (int64_t i = 0; i < n; ++i) {
      const protocol::ModListEntry& e = (*plan)[i];
      Progress progress{e.fileName, i + 1, n, done, total};
      setState(s.get(), "downloading", strf("Downloading %s (%d/%d)", e.fileName, i + 1, n),
               [progress](StateInfo& st) { st.progress = progress; });
      SteadyTime lastUpdate = clock_->steadyNow();
      auto report = [&](int64_t bytes, bool final) {
        SteadyTime now = clock_->steadyNow();
        if (!final && now - lastUpdate < kProgressEvery) return;
        lastUpdate = now;
        std::lock_guard lock(mu_);
        if (sess_ != s || !state_.progress || state_.state != "downloading") return;
        state_.progress->bytes = done + bytes;
      };
      Outcome got = sc->Download(e, [&](session::BodyReader& body) {
        return store->Store(
            e, [&body](char* buf, size_t len) { return body.Read(buf, len); },
            [&](int64_t bytes) { report(bytes, bytes == e.fileSize); });
      });
      if (!got) return fail(stop.stop_requested() ? disconnected() : got.error());
      done += e.fileSize;
      report(e.fileSize, true);
      logf("downloaded %s (%s, sha256 ok)", e.fileName, humanBytes(e.fileSize));
    }
  }

  // 9. Consent and activation.
  if (auto st = confirmMods(s, *store, *list); !st) return st;
  auto activation = store->Activate(*list);
  for (const auto& w : activation.warnings) logf("warning: %s", w);
  if (!activation.result) return activation.result;  // the way out prunes the cache
  activated = true;
  s->mods.clear();
  for (const auto& e : *list) s->mods.push_back(e.fileName);
  store.reset();  // the mod folders are free for the next session from here on

  // 10. The map.
  auto mapName = sc->Done();
  if (!mapName) return fail(mapName.error());
  logf("server map: %s", *mapName);
  {
    std::lock_guard lock(s->mu);
    s->mapName = *mapName;
  }

  // 11. UDP.
  if (auto st = sc->OpenUDP(); !st) logf("warning: UDP: %v", st.error());

  // 12.
  const std::string firstMap = *mapName;
  setState(s.get(), "loading", "Waiting for BeamNG.drive\xE2\x80\xA6", [&](StateInfo& st) { st.map = firstMap; });

  // 13. Pings go to the game while attached.
  sc->OnPing = [this, weak = std::weak_ptr<JoinSession>(s)](session::PingInfo p) {
    auto s = weak.lock();
    if (!s || !isCurrent(s.get())) return;
    uint64_t gen;
    {
      std::lock_guard lock(s->mu);
      if (!s->attached) return;
      gen = s->attachedGen;
    }
    // A newer mod connection hears of no session before its "hello" (the session ends for it).
    if (modGeneration() != gen) return;
    control("ping", json{{"ms", p.Millis()}, {"udp", p.udp}});
  };

  // Voice chat: the engine joins with this connection's voice sending. The link hears the
  // server's voice settings (TCP reader) and frames (UDP loop), so it is the connection's voice
  // sink before the relay starts those threads.
  auto link = voice_->Join([weak = std::weak_ptr<session::ServerConn>(sc)](std::string_view packet) -> Outcome {
    if (auto conn = weak.lock()) return conn->SendVoice(packet);
    return fail(Error("no connection to the server", ErrorKind::Closed));
  });
  {
    std::lock_guard lock(s->mu);
    s->voice = link;
  }
  sc->Voice = link.get();

  // 14. The relay; its end ends the session, which also ends the waits below.
  startRelay(s);

  // 15. The game.
  if (!modReady()) {
    // Asked of the system now: a cached "not running" from before the game was started by hand
    // would start a second copy.
    if (plat_->gameRunning()) {
      setState(s.get(), "loading",
               "Waiting for the Drovelin mod in BeamNG.drive\xE2\x80\xA6 (if the game was just updated, enable mods in "
               "its main menu, or close the game and join again)");
    } else {
      installCoreMod(userFolder);
      prepareGameMods(userFolder);
      mods::gameModsForServer(userFolder, s->mods, [this](std::string m) { logf("%s", m); });
      logf("starting BeamNG.drive\xE2\x80\xA6");
      setState(s.get(), "loading", "Starting BeamNG.drive\xE2\x80\xA6");
      const std::string installDir = GamePaths().first;
      if (auto st = plat_->launchGame(sys::pathFromText(installDir)); !st) {
        gameModsForSinglePlayer(userFolder);
        return fail(errorf("could not start BeamNG.drive: %w", st.error()));
      }
      std::lock_guard lock(mu_);
      gameCacheSet_ = false;
    }
  }
  // 16. Attach to the mod connection that said hello; when it has gone again meanwhile, wait
  // for the next one instead of handing the session to nobody.
  for (;;) {
    if (auto st = waitMod(stop, kModWait); !st) {
      if (st.error().is(ErrorKind::Canceled)) return ok();  // ended elsewhere
      return st;
    }
    std::lock_guard lock(s->mu);
    if (stop.stop_requested()) return ok();
    std::optional<uint64_t> gen = modGeneration();
    if (!gen) continue;
    s->attachedGen = *gen;
    attachLocked(s, playerId);
    return ok();
  }
}

void App::attachLocked(const std::shared_ptr<JoinSession>& s, int64_t playerId) {
  // From here the game's packets go to this session's server link (not after it has ended).
  // The route is in place before the game hears "join": its first answer ("H" once the map is
  // loaded) may come back before this function is done.
  {
    std::lock_guard lock(mu_);
    if (sess_ == s && s->sc) {
      std::lock_guard route(routeMu_);
      route_ = Route{s, s->sc};
    }
  }
  const std::string map = s->mapName;
  setState(s.get(), "loading", "Loading " + prettyMap(map) + "\xE2\x80\xA6", [&](StateInfo& st) { st.map = map; });
  json server = json::parse(s->server.toJson().dump(-1, ' ', false, ojson::error_handler_t::replace));
  control("join", json{{"server", server},
                       {"map", map},
                       {"playerId", playerId},
                       {"mods", s->mods},
                       {"modsDir", kSessionModsDir}});
  bridge_->Send("M" + map);
  for (auto& p : s->pending) bridge_->Send(p);
  s->pending.clear();
  s->pendingN = 0;
  s->attached = true;
}

void App::startRelay(const std::shared_ptr<JoinSession>& s) {
  std::shared_ptr<session::ServerConn> sc;
  {
    std::lock_guard lock(mu_);
    sc = s->sc;
  }
  std::lock_guard threads(s->threadsMu);
  s->running.fetch_add(1);
  s->relay = std::jthread([this, s, sc] {
    Error why = sc->Relay([this, s](std::string_view packet, bool viaUDP) { fromServer(s, packet, viaUDP); });
    endSession(s, why);
    s->running.fetch_sub(1);
  });
}

void App::fromServer(const std::shared_ptr<JoinSession>& s, std::string_view packet, bool viaUDP) {
  if (!viaUDP && packet.size() > 2 && packet.starts_with("Sn"))
    setState(s.get(), "ingame", "Playing on " + s->info.name);
  std::lock_guard lock(s->mu);
  if (s->ended.load()) return;  // what is left in the relay after the end goes nowhere
  if (!viaUDP && packet.size() >= 2 && packet[0] == 'M') {
    s->mapName = std::string(packet.substr(1));
    if (s->attached) {
      const std::string map = s->mapName;
      logf("the server changed the map to %s", map);
      setState(s.get(), "loading", "Loading " + prettyMap(map) + "\xE2\x80\xA6", [&](StateInfo& st) { st.map = map; });
      control("map", json{{"map", map}});
      bridge_->Send(packet);
    }
    return;
  }
  if (s->attached) {
    bridge_->Send(packet);
    return;
  }
  if (viaUDP || s->pendingN > kMaxPending) return;
  s->pendingN += packet.size();
  s->pending.emplace_back(packet);
}

// ---- the join key, the password and the mod question ------------------------------------------------

Result<std::string> App::joinKey(const std::shared_ptr<JoinSession>& s, const std::string& host, int port) {
  if (!s->target.devKey.empty()) return s->target.devKey;
  master::Call call;
  call.stop = s->cancel.get_token();
  Result<master::JoinTicket> ticket;
  if (!s->target.serverId.empty()) {
    ticket = master_->JoinTicketFor(s->target.serverId, call);
  } else {
    ticket = master_->JoinTicketByAddr(host, port, call);
    if (!ticket && ticket.error().status() == 404 && !sys::parseIp(host)) {
      if (auto addr = sock::LookupIPv4(host, call.stop); addr) ticket = master_->JoinTicketByAddr(*addr, port, call);
    }
  }
  if (ticket) return ticket->ticket;
  if (ticket.error().status() == 401) {
    std::lock_guard lock(mu_);
    user_.reset();
    authNote_ = "Your session expired, please log in again.";
  }
  return fail(errorf("join ticket: %w", friendlyMasterError(ticket.error())));
}

Result<std::string> App::askPassword(const std::shared_ptr<JoinSession>& s, bool wrong) {
  auto ch = std::make_shared<Answer<std::string>>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (sess_ != s) return fail(disconnected());
    id = ++passwordID_;
    s->password = PasswordRequest{id, s->info, wrong};
    s->passwordCh = ch;
  }
  setState(s.get(), "password", "Enter the server's password in the Drovelin launcher", [s](StateInfo& st) {
    st.server = s->info;
    st.map.clear();
    st.playerId = -1;
  });
  bool timedOut = false;
  std::optional<std::string> answer = waitAnswer(*clock_, *ch, s->cancel.get_token(), kPasswordWait, timedOut);
  {
    std::lock_guard lock(mu_);
    if (s->password && s->password->id == id) s->password.reset();
    if (s->passwordCh == ch) s->passwordCh.reset();
  }
  if (answer) {
    if (answer->empty()) return fail(Error(kErrNoPassword));
    return *answer;
  }
  if (s->cancel.stop_requested() || !timedOut) return fail(disconnected());
  return fail(Error("you did not enter the server's password; join again to enter it", ErrorKind::Timeout));
}

Outcome App::confirmMods(const std::shared_ptr<JoinSession>& s, mods::ModStore& store,
                         const std::vector<protocol::ModListEntry>& list) {
  if (list.empty()) return ok();
  ConsentRequest req;
  req.server = s->info;
  req.owner = s->server.owner;
  req.registered = s->target.devKey.empty();
  req.listed = !s->server.id.empty();
  bool allAllowed = true;
  for (const auto& e : list) {
    auto contents = store.Inspect(e);
    if (!contents) return fail(errorf("the launcher refused the server's mod %s: %v", e.fileName, contents.error()));
    const std::string hash = asciiLower(e.hash);
    ConsentMod m{e.fileName, e.fileSize, hash, *contents, approvals_->Approved(hash)};
    allAllowed = allAllowed && m.allowed;
    req.total += e.fileSize;
    req.mods.push_back(std::move(m));
  }
  if (allAllowed) return ok();
  auto ch = std::make_shared<Answer<bool>>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (sess_ != s) return fail(disconnected());
    id = ++consentID_;
    req.id = id;
    req.expires = clock_->now() + std::chrono::duration_cast<SysTime::duration>(kConsentWait);
    s->consent = req;
    s->consentCh = ch;
  }
  logf("asking whether to allow %d mod(s) from %s (owner: %s)", req.mods.size(), s->info.name,
       req.owner.empty() ? std::string("unknown") : req.owner);
  setState(s.get(), "consent", "Waiting for you to allow the server's mods in the Drovelin launcher");
  bool timedOut = false;
  std::optional<bool> answer = waitAnswer(*clock_, *ch, s->cancel.get_token(), kConsentWait, timedOut);
  {
    std::lock_guard lock(mu_);
    if (s->consent && s->consent->id == id) s->consent.reset();
    if (s->consentCh == ch) s->consentCh.reset();
  }
  if (!answer) {
    if (s->cancel.stop_requested() || !timedOut) return fail(disconnected());
    return fail(Error("you did not answer whether to allow the server's mods; join again to see them",
                      ErrorKind::Timeout));
  }
  if (!*answer) return fail(Error(kErrNotAllowed));
  std::vector<mods::ModApproval> fresh;
  const SysTime now = std::chrono::floor<std::chrono::seconds>(clock_->now());
  std::set<std::string> added;  // a server may list one archive under two names
  for (const auto& m : req.mods)
    if (!m.allowed && added.insert(m.sha256).second)
      fresh.push_back({m.sha256, m.name, m.size, s->info.name, req.owner, now});
  if (auto st = approvals_->Approve(fresh); !st) logf("warning: could not save the allowed mods: %v", st.error());
  logf("you allowed %d mod(s) from %s", fresh.size(), s->info.name);
  return ok();
}

}  // namespace drovelin
