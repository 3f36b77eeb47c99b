/*
 * Settings and VoiceSettings go to and from launcher.json through toJson and readJson. readJson
 * only overwrites members that are present, and normalize trims, clamps and removes duplicates.
 * SettingsStore adds the file I/O under one lock. load reads, parses and unprotects the token, and
 * records whether the file was damaged or held a plain token. save protects the token, moves a
 * damaged file aside and writes strictly atomically. rememberServers and moveCaches are standalone
 * helpers for the remembered server details and for moving old cache folders.
 */
#include "core/settings.h"

#include <cmath>
#include <set>

#include "core/base64.h"
#include "core/strf.h"
#include "platform/sys.h"

namespace drovelin {

const ErrorTag kErrSavedLoginUnreadable{"the saved login can't be read on this PC"};

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// ---- voice --------------------------------------------------------------------------------

static double clampOr(double v, double lo, double hi) {
  // NaN fails every comparison and would pass the clamp unchanged, so it is mapped to the lower
  // bound.
  if (std::isnan(v)) return lo;
  return v < lo ? lo : v > hi ? hi : v;
}

void VoiceSettings::normalize() {
  // Only the exact text "vad" is kept; "VAD" or an empty mode becomes "ptt".
  if (mode != "vad") mode = "ptt";
  volume = clampOr(volume, 0, 2);
  micVolume = clampOr(micVolume, 0, 4);
  threshold = clampOr(threshold, -80, 0);
}

ojson VoiceSettings::toJson() const {
  ojson j;
  j["enabled"] = enabled;
  j["mode"] = mode;
  j["input"] = input;
  j["output"] = output;
  j["volume"] = volume;
  j["micVolume"] = micVolume;
  j["threshold"] = threshold;
  return j;
}

Outcome VoiceSettings::readJson(const json& j) {
  if (j.is_null()) return ok();
  if (!j.is_object()) return fail(Error("voice: expected an object", ErrorKind::InvalidInput));
  // All reads run while the list is built, so every valid key is applied even when another key
  // fails. The first failure in list order is returned.
  for (auto st : {readBool(j, "enabled", enabled), readString(j, "mode", mode), readString(j, "input", input),
                  readString(j, "output", output), readNumber(j, "volume", volume),
                  readNumber(j, "micVolume", micVolume), readNumber(j, "threshold", threshold)})
    if (!st) return st;
  return ok();
}

// ---- settings record ----------------------------------------------------------------------

std::vector<std::string> addPlayed(const std::vector<std::string>& list, std::string_view rawId) {
  std::string id = trimSpace(rawId);
  if (id.empty()) return list;
  // Example: list [a, b, c] with id " b " gives [b, a, c]. The loop stops once out holds
  // kMaxPlayed entries.
  std::vector<std::string> out{id};
  for (const std::string& e : list) {
    if (out.size() >= kMaxPlayed) break;
    if (e != id) out.push_back(e);
  }
  return out;
}

void Settings::normalize() {
  installDir = trimSpace(installDir);
  userFolder = trimSpace(userFolder);
  if (!rememberMe) token.clear();
  voice.normalize();
  // Applying addPlayed from the last entry to the first keeps the stored order, trims the ids,
  // drops blanks and later duplicates, and keeps the first 20.
  std::vector<std::string> rebuilt;
  // Walking backwards keeps the first occurrence in place. For [a, b, a] the steps give [a], then
  // [b, a], then [a, b].
  for (auto it = played.rbegin(); it != played.rend(); ++it) {
    std::string id = trimSpace(*it);
    if (id.empty()) continue;
    std::vector<std::string> next{id};
    for (const std::string& e : rebuilt)
      if (e != id) next.push_back(e);
    rebuilt = std::move(next);
  }
  // The loop does not limit the size, so the cap is applied once here.
  if (rebuilt.size() > kMaxPlayed) rebuilt.resize(kMaxPlayed);
  played = std::move(rebuilt);
}

ojson Settings::toJson() const {
  ojson j;
  j["installDir"] = installDir;
  j["userFolder"] = userFolder;
  if (!username.empty()) j["username"] = username;
  if (!token.empty()) j["token"] = token;
  if (!tokenProtected.empty()) j["tokenProtected"] = tokenProtected;
  j["rememberMe"] = rememberMe;
  if (!lastDirect.empty()) j["lastDirect"] = lastDirect;
  if (!favorites.empty()) j["favorites"] = favorites;
  if (!played.empty()) j["played"] = played;
  if (!known.empty()) {
    ojson k = ojson::object();
    for (const auto& [id, s] : known) {  // std::map: sorted by id
      ojson e;
      e["name"] = s.name;
      if (!s.map.empty()) e["map"] = s.map;
      if (!s.host.empty()) e["host"] = s.host;
      // A port of 0 and empty optional texts are left out, and reading them back gives the same
      // defaults.
      if (s.port != 0) e["port"] = s.port;
      if (!s.mode.empty()) e["mode"] = s.mode;
      k[id] = std::move(e);
    }
    j["known"] = std::move(k);
  }
  j["voice"] = voice.toJson();
  return j;
}

static Outcome readStringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return ok();
  // out is replaced only once the whole list is valid, so one bad element leaves the previous list
  // untouched.
  if (!v->is_array()) return fail(Error(strf("%s: expected a list", key), ErrorKind::InvalidInput));
  std::vector<std::string> list;
  for (const json& e : *v) {
    if (!e.is_string()) return fail(Error(strf("%s: expected texts", key), ErrorKind::InvalidInput));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

Outcome Settings::readJson(const json& j) {
  if (!j.is_object()) return fail(Error("expected a JSON object", ErrorKind::InvalidInput));
  for (auto st : {readString(j, "installDir", installDir), readString(j, "userFolder", userFolder),
                  readString(j, "username", username), readString(j, "token", token),
                  readString(j, "tokenProtected", tokenProtected), readBool(j, "rememberMe", rememberMe),
                  readString(j, "lastDirect", lastDirect), readStringList(j, "favorites", favorites),
                  readStringList(j, "played", played)})
    if (!st) return st;
  // An entry that is not an object reads as an empty KnownServer, because findKey finds nothing in
  // it and every read then succeeds.
  if (const json* k = findKey(j, "known"); k && !k->is_null()) {
    if (!k->is_object()) return fail(Error("known: expected an object", ErrorKind::InvalidInput));
    std::map<std::string, KnownServer> out;
    for (auto it = k->begin(); it != k->end(); ++it) {
      KnownServer s;
      for (auto st : {readString(*it, "name", s.name), readString(*it, "map", s.map), readString(*it, "host", s.host),
                      readInt(*it, "port", s.port), readString(*it, "mode", s.mode)})
        if (!st) return fail(Error::wrap("known", st.error()));
      out[it.key()] = std::move(s);
    }
    known = std::move(out);
  }
  // A missing "voice" key keeps the current voice values, and a null one is accepted by
  // VoiceSettings::readJson.
  if (const json* v = findKey(j, "voice")) {
    if (auto st = voice.readJson(*v); !st) return st;
  }
  return ok();
}

RememberedServers rememberServers(const std::map<std::string, KnownServer>& known,
                                  const std::vector<std::string>& favorites, const std::vector<std::string>& played,
                                  const std::vector<ListedServer>& servers) {
  std::set<std::string> wanted(favorites.begin(), favorites.end());
  wanted.insert(played.begin(), played.end());
  RememberedServers out;
  for (const auto& [id, s] : known)
    if (wanted.count(id)) out.known[id] = s;
  // Listed entries are written after the stored ones, so fresh list details replace the remembered
  // details for the same id.
  for (const ListedServer& s : servers)
    if (wanted.count(s.id)) out.known[s.id] = s.details;
  // Example: with stored {a, b} and only a wanted, the sizes differ, so changed is true even if
  // a's details did not change.
  out.changed = out.known.size() != known.size();
  for (const auto& [id, s] : out.known) {
    auto it = known.find(id);
    if ((it == known.end() ? KnownServer{} : it->second) != s) out.changed = true;
  }
  return out;
}

// ---- store --------------------------------------------------------------------------------

SettingsStore::SettingsStore(fs::path path, Transform protect, Transform unprotect)
    : path_(std::move(path)), protect_(std::move(protect)), unprotect_(std::move(unprotect)) {}

SettingsStore::Loaded SettingsStore::load() {
  std::lock_guard lock(mu_);
  Loaded out;
  // needsResave reflects only the latest load, so the flag is reset here.
  plainToken_ = false;
  auto data = readFile(path_);
  if (!data) {
    // A missing file means a first run, with defaults and no error. Any other read failure marks
    // the file damaged so the next save moves it aside.
    if (!data.error().is(ErrorKind::NotFound)) {
      damaged_ = true;
      out.error = data.error();
    }
    out.settings.normalize();
    return out;
  }
  Settings s;
  Outcome st = ok();
  try {
    st = s.readJson(json::parse(*data));
  } catch (const json::exception& e) {
    st = fail(Error(e.what(), ErrorKind::InvalidInput));
  }
  if (!st) {
    damaged_ = true;
    out.error = Error::wrap(strf("parse %s", path_), st.error());
    out.settings.normalize();
    return out;
  }
  damaged_ = false;
  if (!s.tokenProtected.empty()) {
    // A file holding both a plain and a protected token marks the store for a resave, which drops
    // the plain copy.
    if (!s.token.empty()) plainToken_ = true;
    auto raw = base64Decode(s.tokenProtected);
    // Bad base64 and a missing unprotect function each become a failure, and both take the same
    // unreadable-login path.
    Result<std::string> plain = raw ? (unprotect_ ? unprotect_(*raw) : Result<std::string>(fail(Error("no protection"))))
                                    : Result<std::string>(fail(Error("illegal base64 data", ErrorKind::InvalidInput)));
    if (plain) {
      s.token = *plain;
    } else {
      // The token is cleared and the error is tagged, so callers can test it with is() while still
      // using the other settings.
      s.token.clear();
      out.error = Error::withCause(strf("%s: %v", kErrSavedLoginUnreadable.text, plain.error()), plain.error())
                      .tagged(kErrSavedLoginUnreadable);
    }
    s.tokenProtected.clear();
  } else if (!s.token.empty()) {
    plainToken_ = true;
  }
  // normalize runs after unprotecting, so with rememberMe off the recovered token is discarded.
  s.normalize();
  out.settings = std::move(s);
  return out;
}

Outcome SettingsStore::save(const Settings& settings, uint64_t generation) {
  std::lock_guard lock(mu_);
  keptAside_.reset();
  // Example: after generation 5 was written, a save with 5 or 4 returns ok and writes nothing. A
  // save with 0 always writes and leaves the counter alone.
  if (generation != 0 && generation <= savedGeneration_) return ok();  // a newer copy is on disk
  Settings copy = settings;
  copy.normalize();
  // Only a value freshly protected below is written, never a protected value left over in memory.
  copy.tokenProtected.clear();
  std::optional<Error> protectErr;
  if (!copy.token.empty()) {
    auto p = protect_ ? protect_(copy.token) : Result<std::string>(fail(Error("no protection available")));
    if (p) copy.tokenProtected = base64Encode(*p);
    else protectErr = errorf("could not protect the login token, so it was not saved: %w", p.error());
  }
  copy.token.clear();
  std::string text = copy.toJson().dump(2, ' ', false, json::error_handler_t::replace);
  if (path_.has_parent_path()) {
    if (auto st = makeDirs(path_.parent_path(), 0700); !st) return st;
  }
  if (damaged_) {
    // Keep the unreadable file for the player (or support) instead of overwriting it.
    fs::path bad = path_;
    bad += ".bad";
    // ENOENT means the file is gone, so there is nothing to keep. Other errors stop the save and
    // leave the damaged file in place.
    int err = sys::replaceFile(path_, bad);
    if (err != 0 && err != ENOENT)
      return fail(errnoError(strf("could not keep the unreadable %s aside as %s", path_, bad), err));
    if (err == 0) keptAside_ = bad;
    // Cleared so that the damaged file is moved aside only once, not at every save.
    damaged_ = false;
  }
  // The strict variant leaves either the old file or the new one, never a partial direct write.
  if (auto st = writeFileAtomicStrict(path_, text, 0600); !st) return st;
  if (generation != 0) savedGeneration_ = generation;
  plainToken_ = false;
  // The rest of the settings are already on disk when a token protection error is returned.
  if (protectErr) return fail(*protectErr);
  return ok();
}

bool SettingsStore::needsResave() {
  std::lock_guard lock(mu_);
  return plainToken_;
}

std::optional<fs::path> SettingsStore::keptAside() {
  std::lock_guard lock(mu_);
  return keptAside_;
}

// ---- cache move ---------------------------------------------------------------------------

void moveCaches(const fs::path& data, const fs::path& cache, const std::function<void(std::string)>& log,
                const std::function<int(const fs::path&, const fs::path&)>& rename) {
  // With either folder unset, or both naming the same place, there is nothing to move.
  if (data.empty() || cache.empty()) return;
  if (data.lexically_normal() == cache.lexically_normal()) return;
  for (const char* name : {"modcache", "webview"}) {
    fs::path oldDir = data / name, newDir = cache / name, trash = oldDir;
    trash += ".old";
    std::error_code ec;
    // A ".old" folder left by an earlier run that could not finish deleting is cleared first.
    fs::remove_all(trash, ec);
    if (!fs::exists(oldDir, ec)) continue;
    if (!fs::exists(newDir, ec)) {
      // The folder is moved only when the cache folder has no copy. If makeDirs or the move fails,
      // the old folder is removed by the path below.
      if (makeDirs(cache, 0700) && rename(oldDir, newDir) == 0) {
        log(strf("moved %s to %s", oldDir, newDir));
        continue;
      }
    }
    // Renaming before deleting means a folder in use fails here and stays whole, so the next start
    // can try again.
    if (int err = rename(oldDir, trash); err != 0) {
      log(strf("warning: could not move or delete the old %s (in use?); trying again at the next start: %v", oldDir,
               errnoError("rename", err)));
      continue;
    }
    fs::remove_all(trash, ec);
    // remove_all reports through ec, so partial deletion failures are logged rather than thrown.
    if (ec) log(strf("warning: could not delete the old %s: %v", trash, ec.message()));
    else log(strf("deleted the old %s (now in %s)", oldDir, cache));
  }
}

}  // namespace drovelin
