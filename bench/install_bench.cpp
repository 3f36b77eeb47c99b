// Installing a version into the install folder: the verified copy (through a ".part" file, SHA-256
// on the way, flushed to the disk, renamed) of a 64 MiB executable, against a plain copy of the
// same file and a plain copy followed by a flush to the disk; all in one run, median of 5.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/digest.h"
#include "update/install.h"

using namespace drovelin;
namespace fs = std::filesystem;

namespace {

// Seconds elapsed on the steady clock since a.
double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

template <class F>
double median(F run) {
  // Runs the measurement five times and returns the middle value of the sorted times, t[2], so one
  // slow or fast run does not move the result.
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[2];
}

// Flushes the file to the disk through a read-only descriptor; if the open fails the flush is
// skipped without notice.
void syncFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::current_path() / ("install-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root");
  // 64 << 20 = 67,108,864 bytes, a multiple of 8, so the loop below fills every byte.
  const int64_t size = 64LL << 20;
  std::string bytes(static_cast<size_t>(size), '\0');
  // A fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const fs::path src = dir / "source";
  std::ofstream(src, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before any timing so that writing the source back does not land inside a measured run.
  syncFile(src);
  // The expected size and lowercase hex SHA-256 of the bytes, passed to each install.
  const update::File release{"linux", "amd64", "x", size, hexLower(sha256(bytes))};
  // Frees the 64 MiB buffer before the timed runs.
  bytes.clear();
  bytes.shrink_to_fit();

  install::Install inst(dir / "root");
  int n = 0;
  const double verified = median([&] {
    // Each run gets a fresh version name, 1.0.1 to 1.0.5, and its folder is removed after timing,
    // so no run installs over another.
    const std::string version = "1.0." + std::to_string(++n);
    auto t = std::chrono::steady_clock::now();
    if (!inst.InstallApp(version, src, &release)) std::exit(1);
    double s = seconds(t);
    fs::remove_all(inst.AppDir(version));
    return s;
  });
  const double plain = median([&] {
    auto t = std::chrono::steady_clock::now();
    fs::copy_file(src, dir / "plain", fs::copy_options::overwrite_existing);
    double s = seconds(t);
    fs::remove(dir / "plain");
    return s;
  });
  const double plainSynced = median([&] {
    auto t = std::chrono::steady_clock::now();
    fs::copy_file(src, dir / "plain", fs::copy_options::overwrite_existing);
    syncFile(dir / "plain");
    double s = seconds(t);
    fs::remove(dir / "plain");
    return s;
  });
  // 64 for this size; the rates below are in MiB per second.
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("installing a 64 MiB version (median of 5)\n");
  std::printf("  verified copy (.part, SHA-256, fsync, rename)  %7.3f s  %7.1f MiB/s\n", verified, mib / verified);
  std::printf("  plain copy (baseline)                          %7.3f s  %7.1f MiB/s\n", plain, mib / plain);
  std::printf("  plain copy + fsync (baseline)                  %7.3f s  %7.1f MiB/s\n", plainSynced, mib / plainSynced);
  // Above 1 means the verified copy is slower than the baseline.
  std::printf("  ratio verified / plain copy                    %7.2f\n", verified / plain);
  std::printf("  ratio verified / plain copy + fsync            %7.2f\n", verified / plainSynced);
  fs::remove_all(dir);
  return 0;
}
