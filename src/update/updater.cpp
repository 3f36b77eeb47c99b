/*
 * Checks a signed update feed and downloads the release file for the configured OS and
 * architecture. New validates the configuration and fills in defaults. Check fetches the feed
 * through get and exchange, opens it against the trusted keys, resolves the download URL against
 * the feed URL and sets Newer and Required. Download stages the file under Dir through a ".part"
 * file that fetch streams with a running SHA-256, a size bound and an IdleTimer cancelling stalled
 * transfers. exchange follows redirects itself and passes each target through allowedURL (https,
 * or http to a loopback host).
 */
#include "update/updater.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <fstream>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "core/strf.h"
#include "platform/sys.h"

namespace drovelin::update {

namespace {

// The URL with any password replaced by "xxxxx", for messages.
std::string redacted(std::string_view text) {
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  size_t start = scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" + std::string(text.substr(start + at));
}

bool isLoopbackHost(const std::string& host) {
  // "localhost" matches ignoring ASCII case; other hosts must be loopback IP literals.
  return asciiEqualFold(host, "localhost") || sys::isLoopbackIp(host);
}

bool isRedirect(int status) {
  // The redirect codes followed by exchange; any other status is returned to the caller.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusText(int status) { return strf("%d %s", status, net::reasonPhrase(status)); }

// Sets a flag and cancels the request when no data has come for `limit`, measured on `clock`.
// Re-armed by each piece of data; stopped by its destruction.
class IdleTimer {
 public:
  IdleTimer(const Clock& clock, std::chrono::nanoseconds limit, std::stop_source cancel)
      : clock_(clock), limit_(limit), cancel_(std::move(cancel)), last_(clock.steadyNow().time_since_epoch().count()) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  void rearm() { last_.store(clock_.steadyNow().time_since_epoch().count()); }
  bool fired() const { return fired_.load(); }

 private:
  SteadyTime deadline() const { return SteadyTime(SteadyTime::duration(last_.load())) + limit_; }
  void run(std::stop_token st) {
    for (;;) {
      // sleepUntil returning false means a stop was requested, which the jthread's destructor
      // does.
      if (!clock_.sleepUntil(deadline(), st)) return;
      // The deadline is read again after waking: a rearm during the sleep pushes it later and the
      // loop sleeps again.
      if (clock_.steadyNow() >= deadline()) {
        fired_.store(true);
        cancel_.request_stop();
        return;
      }
    }
  }

  const Clock& clock_;
  std::chrono::nanoseconds limit_;
  std::stop_source cancel_;
  std::atomic<SteadyTime::rep> last_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace

Outcome allowedURL(const Url& u, std::string_view text) {
  if (u.scheme == "https" && !u.host.empty()) return ok();
  // Plain http is accepted only for loopback hosts; https needs a non-empty host.
  if (u.scheme == "http" && isLoopbackHost(u.host)) return ok();
  return fail(Error(strf("updater: refusing %q: updates are only fetched over https", redacted(text)),
                    ErrorKind::InvalidInput));
}

Result<Updater> Updater::New(Config c) {
  if (c.Product.empty()) return fail(Error("updater: no product name", ErrorKind::InvalidInput));
  if (c.Keys.empty()) return fail(Error("updater: no trusted keys", ErrorKind::InvalidInput));
  auto current = ParseVersion(c.Current);
  if (!current) return fail(errorf("updater: running version: %w", current.error()));
  auto ref = parseUrlReference(c.FeedURL);
  // A relative feed URL is rejected because download URLs are later resolved against it.
  if (!ref || ref->relative)
    return fail(errorf("updater: feed URL: %w", Error(strf("parse %q: not an absolute URL", c.FeedURL))));
  if (auto a = allowedURL(ref->url, c.FeedURL); !a) return fail(a.error());
  if (c.Dir.empty()) return fail(Error("updater: no download folder", ErrorKind::InvalidInput));
  // Missing OS and architecture default to windows and amd64; the user agent defaults to
  // "<Product>/<Current>", for example "tool/1.2.3".
  if (c.OS.empty()) c.OS = "windows";
  if (c.Arch.empty()) c.Arch = "amd64";
  if (!c.Client) c.Client = net::makeHttpClient();
  if (c.UserAgent.empty()) c.UserAgent = c.Product + "/" + c.Current;
  if (!c.clock) c.clock = &systemClock();
  Updater u(std::move(c));
  u.feed_ = ref->url;
  u.current_ = *current;
  return u;
}

Result<net::HttpResponse> Updater::exchange(std::string url, std::stop_token stop,
                                            const std::function<void(net::HttpRequest&)>& prepare) const {
  // `requests` counts every request, the first one included, against kMaxRequests.
  for (int requests = 1;; ++requests) {
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", cfg_.UserAgent}, {"Cache-Control", "no-cache"}};
    req.timeout = std::chrono::milliseconds(0);  // bounded by the caller's stop, the head and idle limits
    req.headerTimeout = kHeaderTimeout;
    req.stop = stop;
    req.caFile = cfg_.CAFile;
    // `prepare` runs again for each redirect hop, so every request gets the caller's limits and
    // callbacks.
    prepare(req);
    // The head of a redirect is not handed to the caller's head check.
    auto onHead = std::move(req.onHead);
    req.onHead = [&](const net::HttpResponse& head) {
      // Refusing the head of a redirect keeps its body from reaching the caller's sink.
      if (isRedirect(head.status) && !head.header("location").empty()) return false;
      return onHead ? onHead(head) : true;
    };
    auto res = cfg_.Client->send(req);
    if (!res) return res;
    std::string location = res->header("location");
    if (!isRedirect(res->status) || location.empty()) return res;
    if (requests >= kMaxRequests) return fail(Error("too many redirects", ErrorKind::Network));
    auto cur = parseUrlReference(url);
    auto next = parseUrlReference(location);
    if (!cur || !next) return fail(Error(strf("bad redirect to %q", location), ErrorKind::InvalidInput));
    // A relative Location is resolved against the URL just requested.
    Url target = resolveUrl(cur->url, *next);
    url = formatUrl(target);
    // Checked after resolving, so a redirect to plain http on a non-loopback host is refused.
    if (auto a = allowedURL(target, url); !a) return fail(a.error());
  }
}

Result<std::string> Updater::get(std::stop_token stop) const {
  // One byte above the limit lets a too-large feed be told apart from one exactly at the limit.
  auto res = exchange(cfg_.FeedURL, stop, [](net::HttpRequest& req) { req.maxBody = kMaxFeedBytes + 1; });
  if (!res) return fail(res.error());
  if (res->status != 200)
    return fail(Error(strf("%s answered %s", redacted(cfg_.FeedURL), statusText(res->status)), ErrorKind::Network)
                    .withStatus(res->status, ""));
  if (res->body.size() > kMaxFeedBytes) return fail(Error("the feed is too large", ErrorKind::InvalidInput));
  return std::move(res->body);
}

Result<Release> Updater::Check(std::stop_token stop) const {
  auto doc = get(stop);
  if (!doc) return fail(errorf("update feed: %w", doc.error()));
  auto m = Open(*doc, cfg_.Keys);
  if (!m) return fail(m.error());
  // A valid signature is not enough: the feed must also name this product.
  if (m->Product != cfg_.Product)
    return fail(errorf("update feed: it is for %q, not %q", m->Product, cfg_.Product));
  auto f = m->FileFor(cfg_.OS, cfg_.Arch);
  if (!f)
    return fail(errorf("update feed: release %s has no download for %s/%s", m->Version, cfg_.OS, cfg_.Arch));
  auto ref = parseUrlReference(f->URL);
  if (!ref) return fail(errorf("update feed: bad download URL: %w", Error(strf("parse %q: invalid URL", f->URL))));
  // A relative download URL is taken relative to the feed's location.
  Url abs = resolveUrl(feed_, *ref);
  f->URL = formatUrl(abs);
  if (auto a = allowedURL(abs, f->URL); !a) return fail(a.error());
  Release r;
  static_cast<Manifest&>(r) = std::move(*m);
  r.File = std::move(*f);
  Version v = *ParseVersion(r.Version);  // validated by Open
  r.Newer = v.Compare(current_) > 0;
  // Required means the running version is older than MinVersion; an empty MinVersion never
  // requires an update.
  r.Required = !r.MinVersion.empty() && current_.Compare(*ParseVersion(r.MinVersion)) < 0;
  return r;
}

fs::path Updater::StagedPath(const Release& r) const {
  // Example: product "tool", version 1.2.3, windows/amd64 gives "tool-1.2.3-windows-amd64.exe".
  std::string name = cfg_.Product + "-" + r.Version + "-" + cfg_.OS + "-" + cfg_.Arch;
  if (cfg_.OS == "windows") name += ".exe";
  return cfg_.Dir / sys::pathFromText(name);
}

void Updater::removeOtherDownloads(const std::string& keep) const {
  std::error_code ec;
  fs::directory_iterator it(cfg_.Dir, ec);
  if (ec) return;
  const std::string prefix = cfg_.Product + "-";
  for (const auto& e : it) {
    std::string name = sys::pathText(e.path().filename());
    // Every regular file starting with "<Product>-" goes except `keep`, partial downloads
    // included. Errors are ignored.
    if (!name.starts_with(prefix) || name == keep) continue;
    std::error_code fe;
    if (e.is_regular_file(fe)) fs::remove(e.path(), fe);
  }
}

// No file name is empty, so every download of this product is removed.
void Updater::RemoveDownloads() const { removeOtherDownloads(""); }

Result<fs::path> Updater::Download(std::stop_token stop, const Release& r, const Progress& progress) const {
  if (auto made = makeDirs(cfg_.Dir, 0700); !made) return fail(errorf("download: %w", made.error()));
  fs::path staged = StagedPath(r);
  removeOtherDownloads(sys::pathText(staged.filename()));  // a leftover ".part" goes too
  // A staged file that already matches the release is reused, and progress reports it as complete.
  if (FileMatches(staged, r.File)) {
    if (progress) progress(r.File.Size, r.File.Size);
    return staged;
  }
  fs::path part = staged;
  part += ".part";
  std::error_code ec;
  // Any failure deletes the partial file, so a later attempt starts from scratch.
  if (auto got = fetch(stop, r, part, progress); !got) {
    fs::remove(part, ec);
    return fail(got.error());
  }
  if (int err = sys::replaceFile(part, staged); err != 0) {
    fs::remove(part, ec);
    return fail(errorf("download: %w", errnoError("rename", err)));
  }
  return staged;
}

Outcome Updater::fetch(std::stop_token stop, const Release& r, const fs::path& part, const Progress& progress) const {
  std::stop_source cancel;
  // The caller's stop is forwarded into `cancel`, so the caller and the idle timer end the same
  // request.
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  IdleTimer idle(*cfg_.clock, kIdleLimit, cancel);
  const int64_t size = r.File.Size;
  const std::string url = r.File.URL;
  sys::OutFile out;
  Sha256Stream hash;
  int64_t count = 0;
  std::optional<Error> failure;  // set by the head check or the sink; ends the exchange

  auto res = exchange(url, cancel.get_token(), [&](net::HttpRequest& req) {
    // One byte above the signed size lets the sink detect an oversized body.
    req.maxBody = static_cast<size_t>(size) + 1;
    req.onHead = [&](const net::HttpResponse& head) {
      if (head.status != 200) {
        failure = Error(strf("download: %s answered %s", redacted(url), statusText(head.status)), ErrorKind::Network)
                      .withStatus(head.status, "");
        return false;
      }
      // A Content-Length that disagrees with the release is refused before anything is written. A
      // missing header is allowed.
      if (std::string len = head.header("content-length"); !len.empty() && len != std::to_string(size)) {
        failure = Error(strf("download: the server sends %s bytes, the release has %d", len, size),
                        ErrorKind::InvalidInput);
        return false;
      }
      // The file is opened only on an accepted head, so isOpen() below shows whether a 200 head
      // arrived.
      if (int err = out.open(part, /*exclusive=*/false, 0600); err != 0) {
        failure = errorf("download: %w", errnoError(sys::pathText(part.filename()), err));
        return false;
      }
      idle.rearm();
      return true;
    };
    req.sink = [&](std::string_view piece) {
      idle.rearm();
      if (int err = out.write(piece); err != 0) {
        failure = errorf("download: %w", errnoError("write " + sys::pathText(part.filename()), err));
        return false;
      }
      hash.update(piece);
      count += static_cast<int64_t>(piece.size());
      if (count > size) {
        failure = Error("download: the file is larger than the release says", ErrorKind::InvalidInput);
        return false;
      }
      if (progress) progress(count, size);
      return true;
    };
  });
  // Checked before `res` because a refusal from the head check or the sink also makes the exchange
  // fail, and this error is the more precise one.
  if (failure) return fail(*failure);
  if (!res) {
    // A cancellation by the idle timer gets its own message instead of the transport's.
    if (idle.fired()) return fail(errorf("download: no data for %s", kIdleLimit));
    return fail(errorf("download: %w", res.error()));
  }
  if (res->status != 200)  // a redirect without a Location, say
    return fail(Error(strf("download: %s answered %s", redacted(url), statusText(res->status)), ErrorKind::Network));
  if (!out.isOpen()) return fail(Error("download: the server sent no body", ErrorKind::Network));
  if (int err = out.syncClose(); err != 0) return fail(errorf("download: %w", errnoError("close", err)));
  // A short body means the connection ended early.
  if (count < size) return fail(errorf("download: received %d of %d bytes", count, size));
  if (hexLower(hash.finish()) != r.File.SHA256)
    return fail(Error("download: the file does not match the signed release (SHA-256)", ErrorKind::InvalidInput));
  return ok();
}

std::string FileSHA256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty string stands for a file that could not be opened or read.
  if (!in) return "";
  Sha256Stream hash;
  std::string buf(kReadPiece, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return "";
  return hexLower(hash.finish());
}

bool FileMatches(const fs::path& path, const File& f) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  // The size is compared first so that a file of the wrong size is never hashed.
  if (ec || static_cast<int64_t>(size) != f.Size) return false;
  std::string digest = FileSHA256(path);
  return !digest.empty() && digest == f.SHA256;
}

}  // namespace drovelin::update
