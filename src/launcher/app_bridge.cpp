// The application's side of the game bridge: what the game's mod says (hello, departure,
// refusals, packets and control messages), what the launcher tells it, and the hint file through
// which the mod finds the bridge.
#include "build_config.h"
#include "core/build_info.h"
#include "core/strf.h"
#include "game/names.h"
#include "launcher/app.h"
#include "launcher/voice_msgs.h"
#include "launcher/join_session.h"
#include "platform/sys.h"

namespace drovelin {

namespace {
constexpr std::string_view kControlPrefix = "DV:";
constexpr size_t kUnknownNameShown = 80;
}  // namespace

void App::control(std::string_view name, const json& value) {
  if (sendControl) sendControl(name, value);
  // Texts from a server (map names, kick reasons) need not be UTF-8: they are passed on with
  // replacement characters rather than failing the encoding.
  if (bridge_) bridge_->SendControl(name, ojson::parse(value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void App::writeBridgeHint(const std::string& userFolder) {
  const int port = bridge_->Port();
  if (port == 0 || userFolder.empty()) return;
  const fs::path folder = sys::pathFromText(userFolder);
  if (auto st = bridge::writeHint(folder, build::version(), port, bridge_->Secret()); !st)
    logf("warning: cannot write %s: %v", bridge::hintPath(folder), st.error());
}

std::optional<uint64_t> App::modGeneration() const {
  std::lock_guard lock(mu_);
  if (!modUp_) return std::nullopt;
  return modGen_;
}

// A hello accepted by the bridge. The connection counts as ready for a session only once it has
// been answered, so a session waiting for it attaches after this, never in between (and is not
// taken for a session of an older connection).
void App::ModHello(const bridge::Hello&) {
  std::optional<master::User> user;
  std::shared_ptr<JoinSession> s;
  StateInfo st;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    modUp_ = false;
    gen = ++modGen_;
    rejects_ = 0;
    user = user_;
    s = sess_;
    st = state_;
    gameCacheSet_ = false;
  }
  control("hello", json{{"launcherVersion", build::version()},
                        {"playerId", st.playerId},
                        {"username", user ? user->username : std::string()}});
  bool attached = false;
  if (s) {
    std::lock_guard lock(s->mu);
    attached = s->attached && s->attachedGen != gen;
  }
  if (attached) {
    endSession(s, Error("BeamNG.drive reconnected to the launcher; the session was closed"));
  } else {
    // The state as it is when sent, in its place among the other "state" messages.
    std::lock_guard order(stateMu_);
    StateInfo now = State();
    control("state", json{{"state", now.state}, {"detail", now.detail}, {"playerId", now.playerId}});
  }
  control("voice", json::parse(voice_->State().toJson().dump()));
  std::shared_ptr<std::stop_source> old;
  {
    std::lock_guard lock(mu_);
    if (modGen_ == gen) modUp_ = true;
    old = std::exchange(modNotify_, std::make_shared<std::stop_source>());
  }
  old->request_stop();
}

void App::ModGone(const std::string&) {
  std::shared_ptr<JoinSession> s;
  std::shared_ptr<std::stop_source> old;
  {
    std::lock_guard lock(mu_);
    s = sess_;
    // A connection that ended on its own reports this after the bridge dropped it; a newer
    // connection may have said hello in between and is still up.
    if (!bridge_->Mod()) modUp_ = false;
    old = std::exchange(modNotify_, std::make_shared<std::stop_source>());
    gameCacheSet_ = false;
  }
  old->request_stop();
  if (!s) return;
  bool attached;
  {
    std::lock_guard lock(s->mu);
    attached = s->attached;
  }
  if (attached) endSession(s, Error("BeamNG.drive disconnected from the launcher"));
}

void App::ModRejected(const std::string& kind) {
  int count;
  std::string userFolder = GamePaths().second;
  {
    std::lock_guard lock(mu_);
    count = ++rejects_;
  }
  if (kind == "outdated") {
    addWarning(
        "BeamNG.drive is running an older Drovelin mod than this launcher, so the launcher refused its connection. "
        "Close the game; the launcher updates the mod when it starts the game again.");
  } else if (count >= 3 && kind == "unreadable") {
    fs::path hint = sys::pathFromText(userFolder) / game::kSettingsDir / game::kOwnSettingsDir / game::kBridgeHintFile;
    addWarning("BeamNG.drive could not read the launcher's connection file (" + sys::pathText(hint) + "). " +
               "Check that the BeamNG.drive user folder in Settings is the one the game uses.");
  } else if (count >= 3 && kind == "mismatch") {
    addWarning(
        "The launcher refused connections to its game bridge that had the wrong secret. If BeamNG.drive does not "
        "connect, restart the game.");
  }
}

void App::ModPacket(std::string_view payload) {
  if (payload.starts_with(kControlPrefix)) {
    modControl(payload.substr(kControlPrefix.size()));
    return;
  }
  // The attached session's route, without the application lock: the game sends dozens of
  // packets a second per vehicle.
  Route r;
  {
    std::lock_guard lock(routeMu_);
    r = route_;
  }
  const std::shared_ptr<JoinSession>& s = r.sess;
  const std::shared_ptr<session::ServerConn>& sc = r.sc;
  if (!s || !sc || payload.empty()) return;
  Outcome sent;
  if (payload[0] == 'Z') {
    sent = sc->SendUDP(payload);
  } else {
    if (payload[0] == 'H')
      setState(s.get(), "loading", "Map loaded, synchronising with the server\xE2\x80\xA6");
    sent = sc->Send(payload);
  }
  if (!sent) endSession(s, errorf("lost connection to the server: %w", sent.error()));
}

void App::modControl(std::string_view rest) {
  size_t brace = rest.find_first_of("{[");
  std::string_view name = rest.substr(0, brace);
  std::string_view body = brace == std::string_view::npos ? std::string_view() : rest.substr(brace);
  auto parsed = [&]() -> std::optional<json> {
    try {
      return json::parse(body);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  };
  if (name == "log") {
    std::string level, msg;
    if (auto j = parsed(); j && j->is_object()) {
      if (const json* v = findKey(*j, "level"); v && v->is_string()) level = v->get<std::string>();
      if (const json* v = findKey(*j, "msg"); v && v->is_string()) msg = v->get<std::string>();
    }
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (level.empty()) level = "INFO";
    log_->log(level, "[game] " + msg);
  } else if (name == "show") {
    gameAsksShow();
  } else if (name == "leave") {
    if (auto s = current()) {
      logf("the game asked to leave the server");
      endSession(s, Error(kErrLeft));
    }
  } else if (name == "ptt") {
    if (auto down = parsePTT(body)) voice_->SetPTT(*down);
  } else if (name == "listener") {
    if (auto m = parseListener(body)) voice_->SetListener(m->listener, m->me);
  } else if (name == "voicemute") {
    if (auto m = parseVoiceMute(body)) voice_->SetMuted(m->pid, m->muted);
  } else {
    std::string shown(name.substr(0, kUnknownNameShown));
    if (name.size() > kUnknownNameShown) shown += "\xE2\x80\xA6";
    logf("bridge: unknown control message DV:%s", shown);
  }
}

Outcome App::waitMod(std::stop_token stop, std::chrono::nanoseconds limit) {
  const SteadyTime deadline = clock_->steadyNow() + limit;
  for (;;) {
    std::shared_ptr<std::stop_source> notify;
    {
      std::lock_guard lock(mu_);
      if (modUp_) return ok();
      notify = modNotify_;
    }
    std::stop_source wake;
    std::stop_callback onStop(stop, [&] { wake.request_stop(); });
    std::stop_callback onNotify(notify->get_token(), [&] { wake.request_stop(); });
    if (clock_->sleepUntil(deadline, wake.get_token()))
      return fail(Error("BeamNG.drive did not connect to the launcher in time. Is the Drovelin mod enabled in the "
                        "game's mod manager?",
                        ErrorKind::Timeout));
    if (stop.stop_requested()) return fail(Error("canceled", ErrorKind::Canceled));
  }
}

}  // namespace drovelin
