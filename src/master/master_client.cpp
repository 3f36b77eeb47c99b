/*
 * Talks to the master server with JSON over HTTP. request() builds every call from the checked
 * base URL, the call's timeout and stop, and a bearer that is the kept session token, a server key
 * or none. It refuses redirects and turns non-2xx answers into errors tagged kErrHttp. The
 * endpoint methods build bodies, send them through request() and decode answers with Reader, which
 * records a type mismatch instead of throwing. signIn keeps the returned token for later
 * Auth::Token calls, and CheckURL's rule decides which master addresses the constructor accepts.
 */
#include "master/master_client.h"

#include <algorithm>
#include <set>

#include "build_config.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/settings.h"
#include "core/strf.h"
#include "core/url.h"
#include "platform/sys.h"

namespace drovelin::master {

const ErrorTag kErrHttp{"master error"};

// The text carries the status for logs. The tag lets isHttpError recognise the error, and
// withStatus keeps the status for callers such as Servers, which retries on 410.
Error httpError(int status, std::string message) {
  return Error(strf("master: %s (HTTP %d)", message, status)).tagged(kErrHttp).withStatus(status, std::move(message));
}

namespace {

// Limits for one answer: 8 MiB of JSON, 98,304 bytes of preview image, and 50 pages of the server
// list.
constexpr size_t kMaxBody = 8 * 1024 * 1024;
constexpr size_t kMaxPreview = 98'304;
constexpr int kMaxPages = 50;

// Decoding failures become master errors carrying the answer's status, for example "master:
// invalid JSON response: ... (HTTP 200)".
Error badJson(int status, const std::string& what) { return httpError(status, "invalid JSON response: " + what); }

// Typed reads from an answer object; a wrong type becomes `bad`.
struct Reader {
  const json& obj;
  std::string bad;
  // str, i64 and boolean record a failure only while bad is empty, so the first of them is
  // reported; callers check bad once after all reads.
  void str(const char* key, std::string& out) {
    if (auto st = readString(obj, key, out); !st && bad.empty()) bad = st.error().text();
  }
  void i64(const char* key, int64_t& out) {
    if (auto st = readInt(obj, key, out); !st && bad.empty()) bad = st.error().text();
  }
  void boolean(const char* key, bool& out) {
    if (auto st = readBool(obj, key, out); !st && bad.empty()) bad = st.error().text();
  }
  // A missing or null key leaves `out` unchanged. Otherwise the list replaces it, and any non-text
  // element marks the answer invalid.
  void strings(const char* key, std::vector<std::string>& out) {
    const json* v = findKey(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) {
      bad = std::string(key) + ": expected a list";
      return;
    }
    out.clear();
    for (const json& e : *v) {
      if (!e.is_string()) {
        bad = std::string(key) + ": expected texts";
        return;
      }
      out.push_back(e.get<std::string>());
    }
  }
};

Result<User> readUser(const json& j, int status) {
  // A null user, which is also what a missing "user" key becomes in the callers below, is an empty
  // User rather than an error.
  if (j.is_null()) return User{};
  if (!j.is_object()) return fail(badJson(status, "user: expected an object"));
  User u;
  Reader r{j, {}};
  r.i64("id", u.id);
  r.str("username", u.username);
  r.str("role", u.role);
  r.str("steamId", u.steamId);
  r.str("avatar", u.avatar);
  if (!r.bad.empty()) return fail(badJson(status, r.bad));
  return u;
}

Result<Server> readServer(const json& j, int status) {
  if (!j.is_object()) return fail(badJson(status, "server: expected an object"));
  Server s;
  Reader r{j, {}};
  r.str("id", s.id);
  r.str("name", s.name);
  r.str("description", s.description);
  r.str("host", s.host);
  r.i64("port", s.port);
  r.str("map", s.map);
  r.i64("players", s.players);
  r.i64("maxPlayers", s.maxPlayers);
  r.strings("playerNames", s.playerNames);
  r.str("version", s.version);
  r.str("mode", s.mode);
  r.i64("modsCount", s.modsCount);
  r.i64("modsTotalSize", s.modsTotalSize);
  r.str("owner", s.owner);
  r.str("lastSeen", s.lastSeen);
  r.boolean("verified", s.verified);
  r.boolean("password", s.password);
  r.str("mapPreview", s.mapPreview);
  if (!r.bad.empty()) return fail(badJson(status, r.bad));
  return s;
}

Result<AuthResponse> readAuth(const json& j, int status) {
  AuthResponse a;
  if (!j.is_object()) return fail(badJson(status, "expected an object"));
  Reader r{j, {}};
  r.str("token", a.token);
  if (!r.bad.empty()) return fail(badJson(status, r.bad));
  const json* u = findKey(j, "user");
  // A missing "user" is read as null, so the answer still decodes with an empty user.
  auto user = readUser(u ? *u : json(), status);
  if (!user) return fail(user.error());
  a.user = *user;
  return a;
}

Result<User> readSessionUser(const json& j, int status) {
  // An empty answer (204 or a blank body reaches here as null) gives an empty User.
  if (j.is_null()) return User{};
  if (!j.is_object()) return fail(badJson(status, "expected an object"));
  const json* u = findKey(j, "user");
  return readUser(u ? *u : json(), status);
}

}  // namespace

ojson User::toJson() const {
  ojson j;
  j["id"] = id;
  j["username"] = username;
  j["role"] = role;
  if (!steamId.empty()) j["steamId"] = steamId;
  if (!avatar.empty()) j["avatar"] = avatar;
  return j;
}

// Every field is written except the two flags, which are written only when true, and mapPreview,
// which is written only when set.
ojson Server::toJson() const {
  ojson j;
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["host"] = host;
  j["port"] = port;
  j["map"] = map;
  j["players"] = players;
  j["maxPlayers"] = maxPlayers;
  j["playerNames"] = playerNames;
  j["version"] = version;
  j["mode"] = mode;
  j["modsCount"] = modsCount;
  j["modsTotalSize"] = modsTotalSize;
  j["owner"] = owner;
  j["lastSeen"] = lastSeen;
  if (verified) j["verified"] = true;
  if (password) j["password"] = true;
  if (!mapPreview.empty()) j["mapPreview"] = mapPreview;
  return j;
}

// ---- URL rule ---------------------------------------------------------------------------------

bool localHost(std::string host) {
  // A trailing dot ("localhost.") names the same host, and the comparison below ignores case.
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // parseIp gives 16 bytes; IPv4 addresses are recognised in the ::ffff:a.b.c.d mapped form
  // checked next.
  auto ip = sys::parseIp(host);
  if (!ip) return false;
  const auto& a = *ip;
  bool v4 = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
  if (v4) {
    uint8_t b0 = a[12], b1 = a[13];
    // IPv4 ranges are loopback 127/8, 10/8, 172.16/12, 192.168/16 and link-local 169.254/16. For
    // 172.16/12 the second byte must be 16 to 31: 172.20 passes because 0x14 & 0xf0 is 16, while
    // 172.32 fails.
    return b0 == 127 || b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254);
  }
  // IPv6 ranges are ::1, unique-local fc00::/7 and link-local fe80::/10.
  bool loopback = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; }) && a[15] == 1;
  return loopback || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// https is accepted for any host, plain http only where localHost holds, and any other scheme is
// refused. Messages remove user info before showing the address.
Outcome Client::CheckURL(std::string_view raw) {
  std::string url = trimSpace(raw);
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return fail(errorf("master URL %q is not a valid http(s) URL", redactUserinfo(url)));
  // Credentials in the address would be sent to the master and shown in logs and messages.
  if (u->hasUserinfo)
    return fail(errorf("master URL %s: a user name or password in the address is not allowed", redactUserinfo(url)));
  if (u->scheme == "https") return ok();
  if (u->scheme == "http") {
    if (localHost(u->host)) return ok();
    return fail(errorf("master URL %s: plain http:// is only allowed for a master on this machine or a private "
                       "network; use https://",
                       url));
  }
  return fail(errorf("master URL %q must start with https:// (or http:// for a local master)", url));
}

// Trailing slashes are removed so that paths starting with "/" join cleanly. A failed check is
// kept in urlErr_, and every request then fails with it; the kept base URL has its user info
// removed.
Client::Client(std::string url, std::shared_ptr<net::HttpClient> http) : http_(std::move(http)) {
  baseURL_ = trimSpace(url);
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  if (auto st = CheckURL(url); !st) {
    urlErr_ = st.error();
    baseURL_ = redactUserinfo(baseURL_);
  }
}

// Writers take mu_ exclusively, while Token() takes it shared.
void Client::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

std::string Client::Token() const {
  std::shared_lock lock(mu_);
  return token_;
}

// ---- one request ------------------------------------------------------------------------------

Result<Client::Answer> Client::request(const std::string& method, const std::string& path, Auth auth,
                                       const std::string& key, const json* body, const Call& call) {
  // The timeout is capped at 15 seconds: a call asking for 60 s gets 15 s, and one asking for 5 s
  // keeps 5 s.
  if (urlErr_) return fail(*urlErr_);
  net::HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  req.timeout = std::min(call.timeout, std::chrono::milliseconds(15000));
  req.stop = call.stop;
  req.maxBody = kMaxBody;
  if (body) {
    // json objects keep their keys sorted: alphabetical order. Text that is not UTF-8 (from the
    // command line, say) cannot be encoded; it is refused here and nothing is sent.
    try {
      req.body = body->dump();
    } catch (const json::exception&) {
      return fail(Error(strf("%s %s: a value to send is not UTF-8 text", method, path), ErrorKind::InvalidInput));
    }
    req.hasBody = true;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Accept", "application/json");
  if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
  // Auth::Token uses the kept session token, Auth::Key the given server key and Auth::None
  // nothing; an empty bearer sends no Authorization header.
  std::string bearer = auth == Auth::Token ? Token() : auth == Auth::Key ? key : "";
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);

  auto res = http_->send(req);
  if (!res) return fail(res.error());
  int status = res->status;
  if (status >= 300 && status <= 399) {
    auto loc = parseUrl(res->header("location"));
    if (loc && !loc->scheme.empty() && !loc->host.empty()) {
      std::string host = loc->host.find(':') != std::string::npos ? "[" + loc->host + "]" : loc->host;
      if (!loc->port.empty()) host += ":" + loc->port;
      return fail(httpError(status, strf("the master redirects to %s://%s, which is not followed; set that as the "
                                         "master URL",
                                         loc->scheme, host)));
    }
    return fail(httpError(status, "the master answered with a redirect, which is not followed"));
  }
  if (status < 200 || status > 299) {
    // The error text is the status's reason phrase, unless the body is a JSON object with a
    // non-empty "error" member, which replaces it.
    std::string message = net::reasonPhrase(status);
    auto j = parseFirstValue(res->body);
    if (j && j->is_object()) {
      std::string e;
      if (readString(*j, "error", e) && !e.empty()) message = e;
    }
    return fail(httpError(status, message));
  }
  Answer a;
  // A 204 or a blank body gives an Answer whose body is a null json, and the readers treat that as
  // an empty answer.
  if (status == 204 || trimSpace(res->body).empty()) return a;
  try {
    a.body = json::parse(res->body);
  } catch (const json::exception& e) {
    return fail(badJson(status, e.what()));
  }
  return a;
}

// ---- endpoints --------------------------------------------------------------------------------

// The calls that answer with a token: the client keeps it for its own later calls.
Result<AuthResponse> Client::signIn(const std::string& path, const json& body, const Call& call) {
  auto a = request("POST", path, Auth::None, "", &body, call);
  if (!a) return fail(a.error());
  // The answer's token replaces the kept one only after the answer decodes.
  auto auth = readAuth(a->body, 200);
  if (!auth) return fail(auth.error());
  SetToken(auth->token);
  return auth;
}

Result<AuthResponse> Client::Login(const std::string& username, const std::string& password, const Call& call) {
  json body{{"username", username}, {"password", password}};
  return signIn("/api/v1/auth/login", body, call);
}

Outcome Client::Logout(const Call& call) {
  // The kept token is cleared whatever the master answers, so the client signs out locally even
  // when the request fails.
  auto a = request("POST", "/api/v1/auth/logout", Auth::Token, "", nullptr, call);
  SetToken("");
  if (!a) return fail(a.error());
  return ok();
}

Result<User> Client::Session(const Call& call) {
  auto a = request("GET", "/api/v1/me", Auth::Token, "", nullptr, call);
  if (!a) return fail(a.error());
  return readSessionUser(a->body, 200);
}

Result<User> Client::Me(const Call& call) { return Session(call); }

Result<User> Client::SetUsername(const std::string& name, const Call& call) {
  json body{{"username", name}};
  auto a = request("POST", "/api/v1/me/username", Auth::Token, "", &body, call);
  if (!a) return fail(a.error());
  return readSessionUser(a->body, 200);
}

Result<SteamStart> Client::SteamStartFlow(const std::string& challenge, int port, const Call& call) {
  json body{{"challenge", challenge}, {"port", port}};
  auto a = request("POST", "/api/v1/auth/steam/start", Auth::None, "", &body, call);
  if (!a) return fail(a.error());
  SteamStart s;
  // A null body gives an empty SteamStart; a body that is neither null nor an object is invalid.
  if (a->body.is_null()) return s;
  if (!a->body.is_object()) return fail(badJson(200, "expected an object"));
  Reader r{a->body, {}};
  r.str("flow", s.flow);
  r.str("url", s.url);
  r.i64("expiresIn", s.expiresIn);
  if (!r.bad.empty()) return fail(badJson(200, r.bad));
  return s;
}

Result<AuthResponse> Client::SteamFinish(const std::string& flow, const std::string& code, const std::string& verifier,
                                         const Call& call) {
  json body{{"flow", flow}, {"code", code}, {"verifier", verifier}};
  return signIn("/api/v1/auth/steam/finish", body, call);
}

Result<std::vector<Server>> Client::serverPages(bool useSnapshot, const Call& call) {
  std::vector<Server> out;
  std::set<std::string> seen;
  // Starts at 1, so page 1 is always fetched; page 1's answer then sets the real count.
  int pages = 1;
  std::string snapshot;
  for (int page = 1; page <= pages && page <= kMaxPages; ++page) {
    std::string path = "/api/v1/servers";
    if (page > 1) {
      path += "?page=" + std::to_string(page);
      // Later pages carry the snapshot from page 1 when useSnapshot is set, so that every page
      // comes from the same listing.
      if (useSnapshot && !snapshot.empty()) path += "&snapshot=" + escapeComponent(snapshot);
    }
    auto a = request("GET", path, Auth::None, "", nullptr, call);
    if (!a) return fail(a.error());
    const json& j = a->body;
    if (!j.is_null() && !j.is_object()) return fail(badJson(200, "expected an object"));
    if (page == 1) {
      int64_t p = 0;
      Reader r{j, {}};
      r.i64("pages", p);
      r.str("snapshot", snapshot);
      if (!r.bad.empty()) return fail(badJson(200, r.bad));
      // A count of 0 stops after page 1, and a count of 120 is clamped to 50.
      pages = static_cast<int>(std::clamp<int64_t>(p, 0, kMaxPages));
    }
    const json* list = findKey(j, "servers");
    if (list && !list->is_null()) {
      if (!list->is_array()) return fail(badJson(200, "servers: expected a list"));
      for (const json& e : *list) {
        auto s = readServer(e, 200);
        if (!s) return fail(s.error());
        // A server already seen on an earlier page (same id) is dropped, so the first copy is
        // kept.
        if (seen.insert(s->id).second) out.push_back(std::move(*s));
      }
    }
  }
  return out;
}

// At most three tries, and only a 410 answer (expired snapshot) is retried. The third try asks
// without a snapshot, and its result is returned whatever it is.
Result<std::vector<Server>> Client::Servers(const Call& call) {
  for (int attempt = 1;; ++attempt) {
    auto list = serverPages(attempt < 3, call);
    if (list || attempt >= 3) return list;
    const Error& e = list.error();
    if (!(isHttpError(e) && e.status() == 410)) return list;  // only an expired snapshot is retried
  }
}

Result<JoinTicket> Client::joinTicket(const json& body, const Call& call) {
  auto a = request("POST", "/api/v1/join-ticket", Auth::Token, "", &body, call);
  if (!a) return fail(a.error());
  JoinTicket t;
  // A null body gives an empty ticket.
  if (a->body.is_null()) return t;
  Reader r{a->body, {}};
  r.str("ticket", t.ticket);
  r.i64("expiresIn", t.expiresIn);
  if (!r.bad.empty()) return fail(badJson(200, r.bad));
  return t;
}

Result<JoinTicket> Client::JoinTicketFor(const std::string& serverId, const Call& call) {
  return joinTicket(json{{"serverId", serverId}}, call);
}

Result<JoinTicket> Client::JoinTicketByAddr(const std::string& host, int port, const Call& call) {
  return joinTicket(json{{"host", host}, {"port", port}}, call);
}

// The id must be 64 lowercase hex digits, the form MapPreviewID produces. The answer is accepted
// only if it is at most 98,304 bytes and its own SHA-256 matches the id, so the image is checked
// by its content.
Result<std::string> Client::MapPreview(const std::string& id, const Call& call) {
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail(Error("invalid map preview id", ErrorKind::InvalidInput));
  // Built directly rather than through request(), because the answer is image bytes rather than
  // JSON and no credential is sent.
  if (urlErr_) return fail(*urlErr_);
  net::HttpRequest req;
  req.url = baseURL_ + "/api/v1/map-previews/" + id;
  req.headers.emplace_back("Accept", "image/jpeg");
  if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
  req.timeout = std::min(call.timeout, std::chrono::milliseconds(15000));
  req.stop = call.stop;
  req.maxBody = kMaxPreview + 1;
  auto res = http_->send(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(httpError(res->status, net::reasonPhrase(res->status)));
  if (res->body.size() > kMaxPreview || MapPreviewID(res->body) != id)
    return fail(Error("the master sent a different map preview", ErrorKind::InvalidInput));
  return std::move(res->body);
}

Result<AuthResponse> Client::Register(const std::string& username, const std::string& password,
                                      const std::string& email, const Call& call) {
  json body{{"username", username}, {"password", password}};
  // The email member is sent only when it is given.
  if (!email.empty()) body["email"] = email;
  return signIn("/api/v1/auth/register", body, call);
}

Result<HeartbeatResponse> Client::Heartbeat(const std::string& serverKey, const HeartbeatRequest& hb, const Call& call) {
  // The heartbeat's keys go in their own order, so it is written as an ordered object.
  ojson o;
  o["port"] = hb.port;
  o["name"] = hb.name;
  o["description"] = hb.description;
  o["map"] = hb.map;
  o["players"] = hb.players;
  o["maxPlayers"] = hb.maxPlayers;
  o["playerNames"] = hb.playerNames;
  o["mode"] = hb.mode;
  o["version"] = hb.version;
  o["modsCount"] = hb.modsCount;
  o["modsTotalSize"] = hb.modsTotalSize;
  o["private"] = hb.isPrivate;
  if (hb.password) o["password"] = true;
  if (!hb.mapPreview.empty()) o["mapPreview"] = hb.mapPreview;
  // The raw image bytes travel as base64 text inside the JSON body.
  if (!hb.mapPreviewData.empty()) o["mapPreviewData"] = base64Encode(hb.mapPreviewData);
  // Dumping the ordered object throws on non-UTF-8 text, which is caught here before anything is
  // sent; the parsed copy is what request() sends.
  json body;
  try {
    body = json::parse(o.dump());
  } catch (const json::exception&) {
    return fail(Error("POST /api/v1/servers/heartbeat: a value to send is not UTF-8 text", ErrorKind::InvalidInput));
  }
  auto a = request("POST", "/api/v1/servers/heartbeat", Auth::Key, serverKey, &body, call);
  if (!a) return fail(a.error());
  HeartbeatResponse r;
  if (a->body.is_null()) return r;
  Reader rd{a->body, {}};
  rd.str("id", r.id);
  rd.str("publicHost", r.publicHost);
  rd.boolean("unreachable", r.unreachable);
  rd.boolean("unchecked", r.unchecked);
  rd.boolean("wantMapPreview", r.wantMapPreview);
  if (!rd.bad.empty()) return fail(badJson(200, rd.bad));
  return r;
}

Result<TicketIdentity> Client::VerifyTicket(const std::string& serverKey, const std::string& ticket, int port,
                                            const Call& call) {
  json body{{"ticket", ticket}};
  // A port of 0 is left out of the body.
  if (port != 0) body["port"] = port;
  auto a = request("POST", "/api/v1/servers/verify-ticket", Auth::Key, serverKey, &body, call);
  if (!a) return fail(a.error());
  TicketIdentity t;
  if (a->body.is_null()) return t;
  Reader r{a->body, {}};
  r.i64("userId", t.userId);
  r.str("username", t.username);
  r.str("role", t.role);
  r.str("steamId", t.steamId);
  if (!r.bad.empty()) return fail(badJson(200, r.bad));
  return t;
}

// Shared by CreateServerKey and ListServerKeys; a value that is not an object is invalid.
static Result<ServerKey> readKey(const json& j) {
  ServerKey k;
  if (!j.is_object()) return fail(badJson(200, "expected an object"));
  Reader r{j, {}};
  r.str("id", k.id);
  r.str("key", k.key);
  r.str("label", k.label);
  r.str("owner", k.owner);
  r.str("createdAt", k.createdAt);
  r.boolean("revoked", k.revoked);
  if (!r.bad.empty()) return fail(badJson(200, r.bad));
  return k;
}

Result<ServerKey> Client::CreateServerKey(const std::string& label, const std::string& owner, const Call& call) {
  json body{{"label", label}};
  if (!owner.empty()) body["ownerUsername"] = owner;
  auto a = request("POST", "/api/v1/admin/server-keys", Auth::Token, "", &body, call);
  if (!a) return fail(a.error());
  // A null answer is read as an empty object, which gives a ServerKey with default members.
  return readKey(a->body.is_null() ? json::object() : a->body);
}

Result<std::vector<ServerKey>> Client::ListServerKeys(const Call& call) {
  auto a = request("GET", "/api/v1/admin/server-keys", Auth::Token, "", nullptr, call);
  if (!a) return fail(a.error());
  std::vector<ServerKey> out;
  // A missing or null "keys" gives an empty list, while any invalid entry fails the whole list.
  const json* keys = findKey(a->body, "keys");
  if (!keys || keys->is_null()) return out;
  if (!keys->is_array()) return fail(badJson(200, "keys: expected a list"));
  for (const json& e : *keys) {
    auto k = readKey(e);
    if (!k) return fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

Outcome Client::RevokeServerKey(const std::string& raw, const Call& call) {
  std::string id = trimSpace(raw);
  // A full key, recognised by the build's key prefix, is turned into its id with KeyID, so either
  // the key or its id can be given.
  if (id.starts_with(build::kServerKeyPrefix)) id = KeyID(id);
  auto a = request("DELETE", "/api/v1/admin/server-keys/" + escapeComponent(id), Auth::Token, "", nullptr, call);
  if (!a) return fail(a.error());
  return ok();
}

// ---- helpers ----------------------------------------------------------------------------------

std::string MapPreviewID(std::string_view bytes) { return hexLower(sha256(bytes)); }

// The id comes from the key's SHA-256 digest, so revoking by id never puts the key itself in the
// address.
std::string KeyID(std::string_view key) {
  Sha256 d = sha256(key);
  return hexLower(d.data(), 6);
}

// The challenge is the base64url text, without padding, of the SHA-256 of the verifier; its 32
// bytes give 43 characters.
std::string SteamChallenge(std::string_view verifier) {
  Sha256 d = sha256(verifier);
  return base64UrlNoPad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool SteamAvatarURL(std::string_view url) {
  // Allows at most 300 characters, and none of ", ', <, >, space or backslash.
  if (url.size() > 300 || url.find_first_of("\"'<> \\") != std::string_view::npos) return false;
  auto u = parseUrl(url);
  // Only a plain https address with a path, and without user info, port, query or fragment,
  // passes.
  if (!u || u->scheme != "https" || u->hasUserinfo || !u->port.empty() || u->path.empty() || u->hasQuery ||
      u->hasFragment)
    return false;
  std::string host = u->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // The host must end with "." plus the Steam static domain, so subdomains pass and the bare
  // domain itself does not.
  return host.ends_with(std::string(".") + build::kSteamStaticDomain);
}

}  // namespace drovelin::master
