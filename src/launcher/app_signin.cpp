// Signing in: the start-up session check, password and Steam sign-in, sign-out, the player name,
// the server list, and master failures as sentences for the player.
#include <algorithm>

#include "build_config.h"
#include "core/digest.h"
#include "core/strf.h"
#include "core/unicode.h"
#include "launcher/app.h"

namespace drovelin {

// SteamOpenAgain and SteamReturn return this when no flow is waiting, when the flow has expired,
// or when the returned flow does not match.
const ErrorTag kErrNoSteamSignIn{"no Steam sign-in is in progress", ErrorKind::InvalidInput};

namespace {
constexpr auto kSessionCheckLimit = std::chrono::seconds(15);
constexpr auto kSteamFinishLimit = std::chrono::seconds(20);
}  // namespace

// The user is returned as a copy made under mu_.
std::optional<master::User> App::User() const {
  std::lock_guard lock(mu_);
  return user_;
}

// HTTP errors keep their message and status. Network, refused and timeout errors are logged and
// become one sentence for the player. Any other error is returned unchanged.
Error App::friendlyMasterError(const Error& err) const {
  if (master::isHttpError(err)) return Error(err.message()).withStatus(err.status(), err.message());
  bool unreachable = err.is(ErrorKind::Network) || err.is(ErrorKind::ConnectionRefused) || err.is(ErrorKind::Timeout);
  if (unreachable) {
    logf("warning: could not reach the master server: %v", err);
    return Error("could not reach Drovelin; check your internet connection and try again", ErrorKind::Network);
  }
  return err;
}

void App::checkLogin(std::stop_token stop) {
  // The check applies its result only while the token it checked is still the current one, so a
  // sign-in or sign-out that happened meanwhile is never undone.
  const std::string checked = master_->Token();
  // The session call runs without mu_ held, so a sign-in or sign-out can happen while it waits.
  auto who = master_->Session(master::Call{kSessionCheckLimit, stop});
  bool save = false;
  {
    std::lock_guard lock(mu_);
    // The result is also thrown away once the app has stopped.
    if (master_->Token() != checked || stopped_.load()) return;
    // Only a 401 clears the saved token. Any other failure keeps the token and shows a note.
    if (!who && master::isHttpError(who.error()) && who.error().status() == 401) {
      user_.reset();
      authNote_ = "Your session expired, please sign in again.";
      master_->SetToken("");
      settings_.token.clear();
      ++settingsGen_;
      save = true;
    } else if (!who) {
      authNote_ = "Could not reach the master server: " + who.error().text();
    } else {
      user_ = *who;
      authNote_.clear();
      // Settings are saved only when the name the master reports differs from the stored one.
      if (settings_.username != who->username) {
        settings_.username = who->username;
        ++settingsGen_;
        save = true;
      }
    }
  }
  // A 401 is not logged as a warning, because the note set above already tells the player.
  if (!who && !(master::isHttpError(who.error()) && who.error().status() == 401))
    logf("warning: could not check login: %v", who.error());
  if (who) logf("logged in as %s (%s)", who->username, who->role);
  // Settings are saved after mu_ is released.
  if (save) saveSettings();
}

void App::waitLoginCheck(std::chrono::nanoseconds limit) const { loginChecked_.waitFor(limit); }

// Login and SteamReturn both end here. Any waiting Steam flow is dropped, and the token is kept in
// settings only when remember is set.
void App::signedIn(const master::AuthResponse& auth, bool remember) {
  {
    std::lock_guard lock(mu_);
    user_ = auth.user;
    steam_.reset();
    authNote_.clear();
    settings_.username = auth.user.username;
    settings_.rememberMe = remember;
    settings_.token = remember ? auth.token : "";
    ++settingsGen_;
  }
  saveSettings();
  logf("logged in as %s (%s)", auth.user.username, auth.user.role);
}

Result<master::User> App::Login(const std::string& username, const std::string& password, bool remember,
                                const master::Call& call) {
  if (auto st = refuseWhenStopped(); !st) return fail(st.error());
  // Both fields are checked as UTF-8 before the call. Only the user name goes through trimSpace;
  // the password is sent as given.
  if (!unicode::validUtf8(username) || !unicode::validUtf8(password))
    return fail(Error("the user name and password must be UTF-8 text", ErrorKind::InvalidInput));
  auto auth = master_->Login(trimSpace(username), password, call);
  if (!auth) return fail(friendlyMasterError(auth.error()));
  signedIn(*auth, remember);
  return auth->user;
}

// Local sign-in state, including passwords_, is cleared under the lock before the master is told.
void App::Logout(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    user_.reset();
    steam_.reset();
    settings_.token.clear();
    passwords_.clear();
    ++settingsGen_;
  }
  (void)master_->Logout(master::Call{std::chrono::seconds(15), stop});  // the local token is gone whatever the master says
  saveSettings();
  logf("logged out");
}

// servers_ is replaced as a whole by each fetch. listedName and listedMapPreview search it later.
Result<std::vector<master::Server>> App::Servers(std::stop_token stop) {
  if (auto st = refuseWhenStopped(); !st) return fail(st.error());
  auto list = master_->Servers(master::Call{std::chrono::seconds(15), stop});
  if (!list) return fail(friendlyMasterError(list.error()));
  bool changed;
  {
    std::lock_guard lock(mu_);
    servers_.clear();
    std::vector<ListedServer> listed;
    for (const auto& s : *list) {
      servers_[s.id] = s;
      listed.push_back({s.id, {s.name, s.map, s.host, s.port, s.mode}});
    }
    // Settings are saved only when rememberServers reports that the known servers changed.
    RememberedServers r = rememberServers(settings_.known, settings_.favorites, settings_.played, listed);
    changed = r.changed;
    if (changed) {
      settings_.known = std::move(r.known);
      ++settingsGen_;
    }
  }
  if (changed) saveSettings();
  return list;
}

// The caller must hold mu_. An expired flow is cleared; the timeout note is set only when no
// player is signed in.
App::SteamPending* App::steamLocked() {
  if (steam_ && clock_->now() > steam_->expires) {
    steam_.reset();
    if (!user_) authNote_ = "The Steam sign-in timed out. Please try again.";
  }
  return steam_ ? &*steam_ : nullptr;
}

Outcome App::SteamSignIn(int uiPort, bool remember, std::stop_token stop) {
  if (auto st = refuseWhenStopped(); !st) return st;
  // Only the challenge made from this verifier goes to the master now; the verifier itself is sent
  // later by SteamFinish.
  std::string verifier = base64UrlNoPad(randomBytes(32));
  auto start = master_->SteamStartFlow(master::SteamChallenge(verifier), uiPort, master::Call{std::chrono::seconds(15), stop});
  if (!start) {
    const Error& e = start.error();
    // 404 and 405 are taken to mean that the master has no Steam flow endpoint.
    if (master::isHttpError(e) && (e.status() == 404 || e.status() == 405))
      return fail(Error("this master server does not support Steam sign-in yet; it needs a newer Drovelin master"));
    return fail(friendlyMasterError(e));
  }
  const std::string steamPage = std::string(build::kSteamOpenIdUrl) + "?";
  // The page is opened only when the flow is non-empty and the URL starts with the built-in Steam
  // OpenID address followed by "?".
  if (start->flow.empty() || !start->url.starts_with(steamPage)) {
    logf("warning: the master answered a Steam sign-in with a page that is not Steam's; not opening it");
    return fail(Error("the master server sent a sign-in page that is not Steam's"));
  }
  // The lifetime is clamped. For example, 0 or a negative value gives 600 s, 3600 gives 1800, and
  // 300 stays 300.
  int64_t secs = start->expiresIn <= 0 ? 600 : std::min<int64_t>(start->expiresIn, 1800);
  {
    std::lock_guard lock(mu_);
    steam_ = SteamPending{start->flow, verifier, start->url, remember,
                          clock_->now() + std::chrono::seconds(secs)};
    authNote_.clear();
  }
  logf("Steam sign-in: opening Steam's page in your browser");
  // steam_ is already set, so the flow stays waiting even if the browser fails to open.
  // SteamOpenAgain or a copied link can still finish it.
  if (auto st = plat_->openURL(start->url); !st) {
    logf("warning: could not open the browser: %v", st.error());
    return fail(errorf("could not open your browser (%v); use Copy link and open it yourself", st.error()));
  }
  return ok();
}

Outcome App::SteamOpenAgain() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    SteamPending* p = steamLocked();
    if (!p) return fail(Error(kErrNoSteamSignIn));
    url = p->url;
  }
  return plat_->openURL(url);
}

void App::SteamCancel() {
  std::lock_guard lock(mu_);
  steam_.reset();
}

Result<master::User> App::SteamReturn(const std::string& flow, const std::string& code, const std::string& errorText,
                                      std::stop_token stop) {
  SteamPending pending;
  {
    std::lock_guard lock(mu_);
    SteamPending* p = steamLocked();
    // The flow is compared in constant time, and an empty flow is always refused.
    if (!p || flow.empty() || !constantTimeEqual(flow, p->flow)) return fail(Error(kErrNoSteamSignIn));
    pending = *p;
    steam_.reset();  // a flow is used once, whatever the outcome
  }
  // The placeholder is overwritten by each branch below.
  Result<master::AuthResponse> auth = fail(Error(""));
  // Only the exact text "cancelled" gets its own message; any other non-empty text gets the
  // general one.
  if (errorText == "cancelled") auth = fail(Error("Steam sign-in was cancelled"));
  else if (!errorText.empty()) auth = fail(Error("Steam could not confirm the sign-in"));
  else if (code.empty()) auth = fail(Error("the sign-in came back without a code"));
  else {
    auth = master_->SteamFinish(flow, code, pending.verifier, master::Call{kSteamFinishLimit, stop});
    if (!auth) auth = fail(friendlyMasterError(auth.error()));
  }
  if (!auth) {
    {
      std::lock_guard lock(mu_);
      // The note is set only when no one is signed in, so a failed attempt does not replace the
      // state of a signed-in player.
      if (!user_) authNote_ = auth.error().text() + ". Please try again.";
    }
    logf("warning: Steam sign-in failed: %v", auth.error());
    return fail(auth.error());
  }
  signedIn(*auth, pending.remember);
  return auth->user;
}

// Sign-in is checked before the master call. The new name is applied only if the player is still
// signed in afterwards, so a sign-out in the meantime is not undone.
Result<master::User> App::SetName(const std::string& name, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (!user_) return fail(Error("please sign in first"));
  }
  auto user = master_->SetUsername(trimSpace(name), master::Call{std::chrono::seconds(15), stop});
  if (!user) return fail(friendlyMasterError(user.error()));
  {
    std::lock_guard lock(mu_);
    if (user_) {
      user_ = *user;
      settings_.username = user->username;
      ++settingsGen_;
    }
  }
  saveSettings();
  logf("player name set to %s", user->username);
  return user;
}

}  // namespace drovelin
