// Mod cache benchmarks, each with a baseline from the same run:
//   (a) Plan for a repeat join: the cache holds the server's archives and the game's mods folder
//       holds the copies the last join put there. The first check in a process hashes every
//       installed file (baseline: `openssl dgst -sha256` of the same files, which uses the CPU's
//       SHA instructions); later checks use the hash memory and read nothing (compared with the
//       first);
//   (b) Store: an archive from memory into the cache with hashing, in MB/s, against
//       `openssl dgst -sha256` of the same bytes.
// Usage: modstore_bench [mods=200] [average MiB per mod=8] [store MiB=512]
// The files are made under $DROVELIN_BENCH_DIR (default /var/tmp) and deleted at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "core/digest.h"
#include "core/strf.h"
#include "mods/modstore.h"
#include "platform/sys.h"

using namespace drovelin;
using namespace drovelin::mods;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Fast incompressible bytes.
void fillRandom(std::string& buf, uint64_t seed) {
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= buf.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
  for (; i < buf.size(); ++i) buf[i] = static_cast<char>(rng());
}

double timeCommand(const std::string& cmd) {
  auto t0 = Steady::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return secondsSince(t0);
}

std::unique_ptr<ModStore> open(const fs::path& root) {
  ModStore::Options o;
  o.cacheDir = root / "modcache";
  o.modsDir = root / "mods";
  o.cacheLimit = int64_t{1} << 40;  // nothing is pruned during the run
  auto s = ModStore::Open(std::move(o));
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int64_t avgMiB = argc > 2 ? std::atoll(argv[2]) : 8;
  const int64_t storeMiB = argc > 3 ? std::atoll(argv[3]) : 512;
  auto base = sys::getEnv("DROVELIN_BENCH_DIR");
  std::string pattern = (base ? *base : std::string("/var/tmp")) + "/drovelin-modstore-bench.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  auto store = open(root);
  fs::create_directories(store->cacheDir());
  fs::create_directories(store->modsDir());

  // A cache of `count` archives, sizes from half to one and a half times the average.
  std::vector<ModListEntry> list;
  int64_t total = 0;
  {
    std::string buf;
    for (int i = 0; i < count; ++i) {
      int64_t size = (avgMiB << 20) / 2 + static_cast<int64_t>((avgMiB << 20) * (i % 11) / 10);
      buf.resize(static_cast<size_t>(size));
      fillRandom(buf, static_cast<uint64_t>(i) + 1);
      ModListEntry e{strf("mod%03d.zip", i), size, "sha256", hexLower(sha256(buf)), false};
      // Written directly rather than through the store, so that this process has not seen them.
      std::ofstream(store->cachePath(e), std::ios::binary).write(buf.data(), size);
      std::ofstream(store->modsDir() / e.fileName, std::ios::binary).write(buf.data(), size);
      list.push_back(e);
      total += size;
    }
  }
  std::printf("modstore_bench: %d archives, %s in the cache and the same in the mods folder\n", count,
              humanBytes(total).c_str());

  // (a) Plan for a repeat join, cold then warm, against openssl on the installed files.
  double baseline = timeCommand(strf("openssl dgst -sha256 '%s'/*.zip > /dev/null", store->modsDir()));
  int64_t reads0 = fileHashReads();
  auto t0 = Steady::now();
  auto plan = store->Plan(list);
  double cold = secondsSince(t0);
  if (!plan || !plan->empty()) {
    std::fprintf(stderr, "cold plan failed\n");
    return 1;
  }
  int64_t coldReads = fileHashReads() - reads0;
  std::vector<double> warm;
  for (int i = 0; i < 20; ++i) {
    t0 = Steady::now();
    auto p = store->Plan(list);
    warm.push_back(secondsSince(t0));
    if (!p || !p->empty()) return 1;
  }
  int64_t warmReads = fileHashReads() - reads0 - coldReads;
  std::sort(warm.begin(), warm.end());
  double warmMedian = warm[warm.size() / 2];
  std::printf("plan cold:   %8.3f s  (%lld files hashed, %.0f MB/s)\n", cold, static_cast<long long>(coldReads),
              total / cold / 1e6);
  std::printf("openssl:     %8.3f s  (%.0f MB/s)   cold plan / openssl = %.2f\n", baseline, total / baseline / 1e6,
              cold / baseline);
  std::printf("plan warm:   %8.3f ms median of 20 (%lld files hashed)   warm / cold = %.5f\n", warmMedian * 1e3,
              static_cast<long long>(warmReads), warmMedian / cold);

  // (b) Store from memory into the cache, against openssl on the same bytes.
  std::string bytes(static_cast<size_t>(storeMiB << 20), '\0');
  fillRandom(bytes, 424242);
  ModListEntry big{"big.zip", static_cast<int64_t>(bytes.size()), "sha256", hexLower(sha256(bytes)), false};
  fs::path same = root / "same-bytes.bin";
  std::ofstream(same, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  double bestStore = 1e9, bestSum = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    bestSum = std::min(bestSum, timeCommand(strf("openssl dgst -sha256 '%s' > /dev/null", same)));
    size_t pos = 0;
    t0 = Steady::now();
    auto st = store->Store(
        big,
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min(n, bytes.size() - pos);
          std::memcpy(buf, bytes.data() + pos, k);
          pos += k;
          return k;
        },
        nullptr);
    bestStore = std::min(bestStore, secondsSince(t0));
    if (!st) {
      std::fprintf(stderr, "store: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("store:       %8.3f s  (%.0f MB/s, best of 3, %s)\n", bestStore, mb / bestStore,
              humanBytes(static_cast<int64_t>(bytes.size())).c_str());
  std::printf("openssl:     %8.3f s  (%.0f MB/s, best of 3)   store / openssl = %.2f\n", bestSum, mb / bestSum,
              bestStore / bestSum);

  store.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
