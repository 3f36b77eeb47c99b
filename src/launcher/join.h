// Records of a join session that the page sees, and small helpers for addresses and map names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/jsonutil.h"
#include "mods/modcheck.h"

namespace drovelin {

inline constexpr int kDefaultServerPort = 30814;

// What to join: a listed server by id, or an address; a developer key replaces the master's
// join ticket.
struct JoinTarget {
  std::string serverId;
  std::string address;
  std::string devKey;
};

// Which server a session is about.
struct JoinInfo {
  std::string name;
  std::string address;  // host:port, the host in brackets when it contains ":"
  std::string id;
  ojson toJson() const;
};

// Download progress.
struct Progress {
  std::string file;
  int64_t fileIndex = 0;
  int64_t fileCount = 0;
  int64_t bytes = 0;
  int64_t total = 0;
  ojson toJson() const;
};

struct PasswordRequest {
  int64_t id = 0;
  JoinInfo server;
  bool wrong = false;
  ojson toJson() const;
};

struct ConsentMod {
  std::string name;
  int64_t size = 0;
  std::string sha256;
  mods::ModContents contents;
  bool allowed = false;
  ojson toJson() const;
};

struct ConsentRequest {
  int64_t id = 0;
  JoinInfo server;
  std::string owner;
  bool registered = false;
  bool listed = false;
  std::vector<ConsentMod> mods;
  int64_t total = 0;
  SysTime expires;
  ojson toJson() const;
};

struct HostPort {
  std::string host;
  int port = 0;
};
// Splits "host", "host:port", "[v6]" or "[v6]:port"; a missing port is `defaultPort`.
Result<HostPort> splitHostPortDefault(const std::string& address, int defaultPort);
// "host:port", with the host in brackets when it contains ":".
std::string joinHostPort(const std::string& host, int64_t port);
// "/levels/west_coast_usa/info.json" → "west_coast_usa".
std::string prettyMap(const std::string& path);

}  // namespace drovelin
