// Checking the feed over HTTPS, downloading a release into a staging folder while hashing it,
// and swapping a running executable for a new one and back.
//
// Thread use: an Updater holds no state besides its configuration; Check and Download may run
// on several threads at once and block their caller until done or stopped. The swap functions
// are called by one thread at a time. Cleanup blocks for up to its wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/url.h"
#include "net/http_client.h"
#include "update/feed.h"

namespace drovelin::update {

namespace fs = std::filesystem;

// Fixed values of the transport.
inline constexpr size_t kMaxFeedBytes = 1048576;
inline constexpr int kMaxRequests = 10;  // per exchange, the first one included
inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr size_t kReadPiece = 64 * 1024;

// The updater's URL rule: https with a host, or http to a loopback host. The error names the URL
// with any password hidden.
Outcome allowedURL(const Url& u, std::string_view text);

struct Config {
  std::string Product;
  std::string FeedURL;
  std::vector<PublicKey> Keys;
  std::string Current;
  std::string OS;    // "windows" when empty
  std::string Arch;  // "amd64" when empty
  fs::path Dir;      // staging folder
  std::shared_ptr<net::HttpClient> Client;  // none: the default client
  std::string UserAgent;                    // empty: Product "/" Current
  const Clock* clock = nullptr;             // the idle timer's clock; none: the system's
  std::string CAFile;                       // one more CA to trust (tests); empty: none
};

using Progress = std::function<void(int64_t bytes, int64_t total)>;

class Updater {
 public:
  static Result<Updater> New(Config c);

  std::string FeedURL() const { return cfg_.FeedURL; }
  // Fetches and opens the feed and picks this system's file. A release that is not newer is
  // still returned. Blocks; `stop` cancels.
  Result<Release> Check(std::stop_token stop) const;
  fs::path StagedPath(const Release& r) const;
  // Downloads the release's file into the staging folder (or reuses a matching staged file, with
  // one progress call of (size, size)). `progress` runs on the calling thread.
  Result<fs::path> Download(std::stop_token stop, const Release& r, const Progress& progress) const;
  // Deletes every staged download of the product.
  void RemoveDownloads() const;

 private:
  explicit Updater(Config c) : cfg_(std::move(c)) {}
  // GET with the updater's redirect rule; `prepare` fills in the request's body handling.
  Result<net::HttpResponse> exchange(std::string url, std::stop_token stop,
                                     const std::function<void(net::HttpRequest&)>& prepare) const;
  Result<std::string> get(std::stop_token stop) const;
  Outcome fetch(std::stop_token stop, const Release& r, const fs::path& part, const Progress& progress) const;
  void removeOtherDownloads(const std::string& keep) const;

  Config cfg_;
  Url feed_;
  Version current_;
};

// True when `path` is a regular file of the release's size and SHA-256.
bool FileMatches(const fs::path& path, const File& f);
// The lower-case hexadecimal SHA-256 of a file, or "" on any error.
std::string FileSHA256(const fs::path& path);

struct Installed {
  fs::path Exe;
  fs::path Old;
  // Puts the previous executable back under its name.
  Outcome Rollback() const;
};

// Replaces the executable at `exe` (which may be running) by the staged file, verified again
// against `f` on the way.
Result<Installed> Install(const fs::path& exe, const fs::path& staged, const File& f);
// Deletes the swap siblings (.name.new, .name.old*, .name.failed*) of `exe`, retrying every
// 500 ms while some cannot go yet (a previous version still running) and `wait` has not passed.
void Cleanup(const fs::path& exe, std::chrono::milliseconds wait, std::stop_token stop = {},
             const Clock& clock = systemClock());
struct HashedCopy {
  int64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal
};
// Copies `from` into a new file `to` (created exclusively, 0755), at most `limit` bytes (-1: all),
// hashing on the way, and flushes it to the disk. The caller deletes `to` after a failure.
Result<HashedCopy> copyHashed(const fs::path& from, const fs::path& to, int64_t limit = -1);
// A rename that is tried up to 15 times, 200 ms apart; "does not exist" is returned at once.
Outcome renameRetry(const fs::path& from, const fs::path& to);

}  // namespace drovelin::update
