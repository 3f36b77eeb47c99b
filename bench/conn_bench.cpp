// Server-link benchmarks against the game server peer, each with a baseline from the same run:
//   (a) round trip of a "Z" packet: player A's SendUDP → peer → player B's relay, echoed back
//       the same way; baseline: the same four UDP hops between raw sockets through a minimal
//       in-process relay;
//   (b) packets per second from A to B without loss, at rising send rates;
//   (c) mod download + SHA-256 verify + write through the mod cache's own Store (the join's
//       path), in MB/s and peak memory, against `openssl dgst -sha256` of the same file (which
//       uses the CPU's SHA instructions).
// Environment: DROVELIN_GAME_PEER (host:port), DROVELIN_BENCH_MOD (path of the server's big.zip).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "mods/modstore.h"
#include "platform/socket.h"
#include "platform/sys.h"
#include "session/server_conn.h"

using namespace drovelin;
using namespace drovelin::session;
using namespace std::chrono;
using Steady = steady_clock;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<ServerConn> join(const std::string& addr, const std::string& key) {
  ServerConn::DialOptions o;
  o.address = addr;
  o.key = key;
  o.clientVersion = "0.1.0";
  auto c = ServerConn::Dial(std::move(o));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  if (!(*c)->Done() || !(*c)->OpenUDP()) std::exit(1);
  return std::move(*c);
}

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  std::string peer = sys::getEnv("DROVELIN_GAME_PEER").value_or("");
  std::string modPath = sys::getEnv("DROVELIN_BENCH_MOD").value_or("");
  if (peer.empty()) {
    std::fprintf(stderr, "run through bench/run.sh\n");
    return 2;
  }
  const int rounds = 2000;

  // ---- (a) baseline: raw sockets, 4 hops through an in-process relay ------------------------
  std::vector<double> raw;
  {
    // Two "players" and a relay, all connected UDP sockets on loopback.
    int fds[4];
    sockaddr_in addr[4]{};
    for (int i = 0; i < 4; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
      addr[i].sin_family = AF_INET;
      addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof addr[i]);
      socklen_t len = sizeof addr[i];
      ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), &len);
    }
    // fds[0]=A, fds[1]=relay side for A, fds[2]=relay side for B, fds[3]=B
    ::connect(fds[0], reinterpret_cast<sockaddr*>(&addr[1]), sizeof addr[1]);
    ::connect(fds[1], reinterpret_cast<sockaddr*>(&addr[0]), sizeof addr[0]);
    ::connect(fds[2], reinterpret_cast<sockaddr*>(&addr[3]), sizeof addr[3]);
    ::connect(fds[3], reinterpret_cast<sockaddr*>(&addr[2]), sizeof addr[2]);
    std::atomic<bool> stop{false};
    auto pump = [&](int from, int to) {
      char buf[2048];
      while (!stop) {
        timeval tv{0, 100000};
        ::setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n > 0) ::send(to, buf, size_t(n), 0);
      }
    };
    std::thread r1(pump, fds[1], fds[2]), r2(pump, fds[2], fds[1]), echo(pump, fds[3], fds[3]);
    char buf[64];
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Steady::now();
      ::send(fds[0], "Zping", 5, 0);
      ::recv(fds[0], buf, sizeof buf, 0);
      raw.push_back(duration<double, std::micro>(Steady::now() - t0).count());
    }
    stop = true;
    r1.join();
    r2.join();
    echo.join();
    for (int fd : fds) ::close(fd);
  }

  // ---- (a) through the launcher's server link and the peer ------------------------------------
  auto a = join(peer, "dev-key");
  auto b = join(peer, "dev-key-2");
  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;
  std::string lastBack;
  std::jthread relayA([&] {
    a->Relay([&](std::string_view p, bool) {
      std::lock_guard lock(mu);
      ++got;
      lastBack = p;
      cv.notify_all();
    });
  });
  std::atomic<uint64_t> atB{0};
  std::atomic<bool> echoing{true};
  std::jthread relayB([&] {
    b->Relay([&](std::string_view p, bool) {
      atB.fetch_add(1, std::memory_order_relaxed);
      if (echoing) (void)b->SendUDP(p);
    });
  });
  a->UDPReady().waitFor(5s);
  b->UDPReady().waitFor(5s);
  std::vector<double> viaLauncher;
  for (int i = 0; i < rounds; ++i) {
    std::string pkt = "Zp:0-0:" + std::to_string(i);
    std::unique_lock lock(mu);
    uint64_t before = got;
    auto t0 = Steady::now();
    (void)a->SendUDP(pkt);
    if (!cv.wait_for(lock, 1s, [&] { return got > before && lastBack == pkt; })) continue;  // lost: not counted
    viaLauncher.push_back(duration<double, std::micro>(Steady::now() - t0).count());
  }
  auto pr = percentiles(raw), pl = percentiles(viaLauncher);
  std::printf("(a) Z round trip A->server->B->server->A: through the launcher and the peer p50 %.0f us p99 %.0f us "
              "(%zu of %d came back); raw sockets through a minimal relay p50 %.0f us p99 %.0f us; p50 ratio %.1f\n",
              pl.p50, pl.p99, viaLauncher.size(), rounds, pr.p50, pr.p99, pl.p50 / pr.p50);

  // ---- (b) packets per second A -> B ------------------------------------------------------------
  echoing = false;
  for (int rate : {2000, 5000, 10000, 20000}) {
    uint64_t start = atB.load();
    auto t0 = Steady::now();
    int sent = 0;
    while (Steady::now() - t0 < 1s) {
      auto due = t0 + nanoseconds(int64_t(1e9) * sent / rate);
      if (Steady::now() < due) std::this_thread::sleep_until(due);
      (void)a->SendUDP("Zp:0-0:{\"pos\":[1.0,2.0,3.0],\"vel\":[0,0,0]}");
      ++sent;
    }
    std::this_thread::sleep_for(300ms);
    uint64_t received = atB.load() - start;
    std::printf("(b) %d packets/s offered for 1 s: %d sent, %llu arrived at B (%.1f%% lost)\n", rate, sent,
                static_cast<unsigned long long>(received), 100.0 * double(sent - int64_t(received)) / sent);
  }
  a->Close();
  b->Close();
  relayA.join();
  relayB.join();

  // ---- (c) download + verify ----------------------------------------------------------------------
  if (!modPath.empty()) {
    auto c = [&] {
      ServerConn::DialOptions o;
      o.address = peer;
      o.key = "dev-key";
      o.clientVersion = "0.1.0";
      return std::move(*ServerConn::Dial(std::move(o)));
    }();
    auto list = c->ModList();
    const ModListEntry* big = nullptr;
    for (const auto& m : *list)
      if (m.fileName == "big.zip") big = &m;
    if (!big) return 1;
    // A cache of its own beside the server's copy, emptied before and after.
    const fs::path cacheRoot = modPath + ".bench-cache";
    std::error_code ec;
    fs::remove_all(cacheRoot, ec);
    mods::ModStore::Options so;
    so.cacheDir = cacheRoot / "modcache";
    so.modsDir = cacheRoot / "mods";
    so.cacheLimit = int64_t{1} << 40;
    auto store = mods::ModStore::Open(std::move(so));
    if (!store) return 1;
    long rssBefore = maxRssKiB();
    int64_t reported = 0;
    auto t0 = Steady::now();
    auto st = c->Download(*big, [&](BodyReader& body) -> Outcome {
      return (*store)->Store(
          *big, [&](char* buf, size_t n) { return body.Read(buf, n); }, [&](int64_t done) { reported = done; });
    });
    double secs = duration<double>(Steady::now() - t0).count();
    long rssAfter = maxRssKiB();
    bool cachedOk = st && fs::file_size((*store)->cachePath(*big), ec) == uint64_t(big->fileSize) &&
                    reported == big->fileSize;
    auto s0 = Steady::now();
    std::string cmd = "openssl dgst -sha256 '" + modPath + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return 1;
    double shaSecs = duration<double>(Steady::now() - s0).count();
    double mb = double(big->fileSize) / (1024 * 1024);
    std::printf("(c) %s of %.0f MiB through the cache's Store: download+verify+write %.0f MB/s (%s), "
                "openssl dgst -sha256 alone %.0f MB/s, ratio %.2f; peak memory %ld KiB before, %ld KiB after\n",
                st ? "download" : "FAILED download", mb, mb / secs,
                cachedOk ? "hash ok, in the cache" : ("NOT STORED: " + (st ? std::string("size") : st.error().text())).c_str(),
                mb / shaSecs, (mb / secs) / (mb / shaSecs), rssBefore, rssAfter);
    store->reset();
    fs::remove_all(cacheRoot, ec);
  }
  return 0;
}
