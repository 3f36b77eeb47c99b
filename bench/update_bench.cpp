// Update download benchmark against the feed peer over loopback http: check, download and verify
// a release of 256 MiB with the Updater, against the same HTTP client reading the same file
// without hashing (into a file), and against `sha256sum` over the downloaded file; all in one run.
// Peak memory: each download runs in a child process of its own, for a 32 MiB and a 256 MiB
// release; the child's peak resident size should not grow with the release.
// Run through tools/feed_peer/feed_peer.py --exec (DROVELIN_FEED_HTTP, DROVELIN_FEED_KEY).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "platform/sys.h"
#include "update/updater.h"

using namespace drovelin;
namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string feedFor(int64_t size) {
  return envOr("DROVELIN_FEED_HTTP") + "/s/ok/1.0.2/" + std::to_string(size) + "/feed.json";
}

// Runs `work` in a child; returns its wall seconds (written through a pipe) and peak RSS in KiB.
template <class F>
std::pair<double, long> inChild(F work) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double secs = work();
    if (write(fds[1], &secs, sizeof secs) != sizeof secs) _exit(2);
    _exit(secs < 0 ? 1 : 0);
  }
  close(fds[1]);
  double secs = -1;
  if (read(fds[0], &secs, sizeof secs) != sizeof secs) secs = -1;
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
  return {secs, ru.ru_maxrss};
}

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

update::Config config(int64_t size, const fs::path& dir) {
  update::Config c;
  c.Product = "drovelin-launcher";
  c.FeedURL = feedFor(size);
  c.Keys = *update::ParsePublicKeys(envOr("DROVELIN_FEED_KEY"));
  c.Current = "1.0.1";
  c.OS = "linux";
  c.Dir = dir;
  return c;
}

// Check, download and verify with the Updater.
double updaterRun(int64_t size, const fs::path& dir) {
  auto u = update::Updater::New(config(size, dir));
  if (!u) return -1;
  u->RemoveDownloads();
  auto start = std::chrono::steady_clock::now();
  auto rel = u->Check({});
  if (!rel) {
    std::fprintf(stderr, "%s\n", rel.error().text().c_str());
    return -1;
  }
  auto path = u->Download({}, *rel, {});
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().text().c_str());
    return -1;
  }
  return seconds(start);
}

// The same client and the same file, written without hashing.
double rawRun(int64_t size, const fs::path& dir) {
  auto client = net::makeHttpClient();
  sys::OutFile out;
  if (out.open(dir / "raw.bin", false, 0600) != 0) return -1;
  net::HttpRequest req;
  req.url = envOr("DROVELIN_FEED_HTTP") + "/s/ok/1.0.2/" + std::to_string(size) + "/release.bin";
  req.timeout = std::chrono::milliseconds(0);
  req.maxBody = static_cast<size_t>(size) + 1;
  int64_t got = 0;
  req.sink = [&](std::string_view piece) {
    got += static_cast<int64_t>(piece.size());
    return out.write(piece) == 0;
  };
  auto start = std::chrono::steady_clock::now();
  auto res = client->send(req);
  if (!res || res->status != 200 || got != size || out.syncClose() != 0) return -1;
  return seconds(start);
}

}  // namespace

int main() {
  if (envOr("DROVELIN_FEED_HTTP").empty()) {
    std::fprintf(stderr, "run through tools/feed_peer/feed_peer.py --exec\n");
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("drovelin-update-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int64_t big = 256LL << 20, small = 32LL << 20;
  // Warm the peer's digest cache so that neither run pays for the peer's own hashing.
  inChild([&] { return updaterRun(small, dir / "warm"); });
  inChild([&] { return updaterRun(big, dir / "warm"); });

  auto [updSecs, updRss] = inChild([&] { return updaterRun(big, dir / "a"); });
  auto [rawSecs, rawRss] = inChild([&] { return rawRun(big, dir); });
  auto [smallSecs, smallRss] = inChild([&] { return updaterRun(small, dir / "b"); });
  auto start = std::chrono::steady_clock::now();
  std::string cmd = "sha256sum '" + (dir / "a" / "drovelin-launcher-1.0.2-linux-amd64").string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  double shaSecs = seconds(start);

  const double mib = static_cast<double>(big) / (1 << 20);
  std::printf("update download of 256 MiB over loopback http (check, download, SHA-256, fsync)\n");
  std::printf("  updater (check + download + verify)   %7.3f s  %7.1f MiB/s  peak RSS %ld KiB\n", updSecs,
              mib / updSecs, updRss);
  std::printf("  same client, unhashed (baseline)      %7.3f s  %7.1f MiB/s  peak RSS %ld KiB\n", rawSecs,
              mib / rawSecs, rawRss);
  std::printf("  sha256sum over the same file          %7.3f s  %7.1f MiB/s\n", shaSecs, mib / shaSecs);
  std::printf("  ratio updater / unhashed download     %7.2f\n", updSecs / rawSecs);
  std::printf("  ratio updater / (download + sha256sum) %6.2f\n", updSecs / (rawSecs + shaSecs));
  std::printf("  peak RSS, 32 MiB release %ld KiB, 256 MiB release %ld KiB (ratio %.2f)\n", smallRss, updRss,
              static_cast<double>(updRss) / static_cast<double>(smallRss));
  (void)smallSecs;
  fs::remove_all(dir);
  return 0;
}
