// The master server client: accounts, the server list, join tickets and map pictures over the
// master's REST API. One request routine fixes headers, the time limit, the redirect policy, the
// size limits and the error record for every call.
//
// Thread use: a Client is shared by all threads. Only the token changes after construction; it
// is guarded by a reader-writer lock. Blocking: every endpoint blocks for one exchange (15 s at
// most, less when the call's own limit is shorter) or a few (the paged list).
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/jsonutil.h"
#include "net/http_client.h"

namespace drovelin::master {

// The error of every exchange that got an HTTP answer: status() is the HTTP status and
// message() the master's message; the text is "master: <message> (HTTP <status>)".
extern const ErrorTag kErrHttp;
Error httpError(int status, std::string message);
// True when `e` is a master HTTP error (then e.status() and e.message() are set).
inline bool isHttpError(const Error& e) { return e.is(kErrHttp); }

struct User {
  int64_t id = 0;
  std::string username;
  std::string role;
  std::string steamId;
  std::string avatar;
  ojson toJson() const;
};

struct Server {
  std::string id, name, description, host;
  int64_t port = 0;
  std::string map;
  int64_t players = 0, maxPlayers = 0;
  std::vector<std::string> playerNames;
  std::string version, mode;
  int64_t modsCount = 0, modsTotalSize = 0;
  std::string owner;
  std::string lastSeen;  // RFC 3339 text as the master sent it
  bool verified = false, password = false;
  std::string mapPreview;
  ojson toJson() const;
};

struct AuthResponse {
  std::string token;
  User user;
};
struct JoinTicket {
  std::string ticket;
  int64_t expiresIn = 0;
};
struct SteamStart {
  std::string flow, url;
  int64_t expiresIn = 0;
};
struct TicketIdentity {
  int64_t userId = 0;
  std::string username, role, steamId;
};
struct ServerKey {
  std::string id, key, label, owner, createdAt;
  bool revoked = false;
};
struct HeartbeatRequest {
  int64_t port = 0;
  std::string name, description, map;
  int64_t players = 0, maxPlayers = 0;
  std::vector<std::string> playerNames;
  std::string mode, version;
  int64_t modsCount = 0, modsTotalSize = 0;
  bool isPrivate = false, password = false;
  std::string mapPreview;
  std::string mapPreviewData;  // raw bytes, sent as base64
};
struct HeartbeatResponse {
  std::string id, publicHost;
  bool unreachable = false, unchecked = false, wantMapPreview = false;
};

// Per-call limits: the exchange ends at the earlier of `timeout` and the client's 15 seconds,
// or when `stop` is requested.
struct Call {
  std::chrono::milliseconds timeout{15000};
  std::stop_token stop;
};

class Client {
 public:
  Client(std::string url, std::shared_ptr<net::HttpClient> http);

  static Outcome CheckURL(std::string_view url);
  const std::string& BaseURL() const { return baseURL_; }
  void SetToken(std::string token);
  std::string Token() const;
  std::string UserAgent;  // set before the client is shared

  Result<AuthResponse> Login(const std::string& username, const std::string& password, const Call& call = {});
  Outcome Logout(const Call& call = {});
  Result<User> Session(const Call& call = {});
  Result<User> SetUsername(const std::string& name, const Call& call = {});
  Result<SteamStart> SteamStartFlow(const std::string& challenge, int port, const Call& call = {});
  Result<AuthResponse> SteamFinish(const std::string& flow, const std::string& code, const std::string& verifier,
                                   const Call& call = {});
  Result<std::vector<Server>> Servers(const Call& call = {});
  Result<JoinTicket> JoinTicketFor(const std::string& serverId, const Call& call = {});
  Result<JoinTicket> JoinTicketByAddr(const std::string& host, int port, const Call& call = {});
  Result<std::string> MapPreview(const std::string& id, const Call& call = {});

  // Calls of game servers and administrators; the launcher itself does not make them.
  Result<AuthResponse> Register(const std::string& username, const std::string& password, const std::string& email,
                                const Call& call = {});
  Result<User> Me(const Call& call = {});
  Result<HeartbeatResponse> Heartbeat(const std::string& serverKey, const HeartbeatRequest& req, const Call& call = {});
  Result<TicketIdentity> VerifyTicket(const std::string& serverKey, const std::string& ticket, int port,
                                      const Call& call = {});
  Result<ServerKey> CreateServerKey(const std::string& label, const std::string& owner, const Call& call = {});
  Result<std::vector<ServerKey>> ListServerKeys(const Call& call = {});
  Outcome RevokeServerKey(const std::string& id, const Call& call = {});

 private:
  struct Answer {
    json body;  // null when the answer had no body
  };
  enum class Auth { None, Token, Key };
  Result<Answer> request(const std::string& method, const std::string& path, Auth auth, const std::string& key,
                         const json* body, const Call& call);
  Result<std::vector<Server>> serverPages(bool useSnapshot, const Call& call);
  Result<JoinTicket> joinTicket(const json& body, const Call& call);
  Result<AuthResponse> signIn(const std::string& path, const json& body, const Call& call);

  std::string baseURL_;
  std::optional<Error> urlErr_;
  std::shared_ptr<net::HttpClient> http_;
  mutable std::shared_mutex mu_;  // guards: token_
  std::string token_;
};

// Pure helpers.
std::string MapPreviewID(std::string_view bytes);
std::string KeyID(std::string_view key);
std::string SteamChallenge(std::string_view verifier);
bool SteamAvatarURL(std::string_view url);
bool localHost(std::string host);

}  // namespace drovelin::master
