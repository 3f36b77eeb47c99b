// The few operating-system calls that the portable core needs (local time, file replacement,
// permissions, environment). Everything larger lives behind the Platform interface.
//
// Thread use: every function may be called from any thread; none keeps state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drovelin::sys {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// Broken-down local time of `t` and the zone's offset from UTC in seconds at that moment.
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
LocalTime localTime(std::time_t t);

// Renames `from` over `to`, replacing an existing `to` in one step. Returns 0 or an errno value.
int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `data` to `path` (created or truncated) with the given permission bits where the
// system has them, flushing it to the disk before returning. Returns 0 or an errno value.
int writeWholeFile(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Creates a folder and its parents; the last one gets `mode` where the system has permissions.
int makeDirs(const std::filesystem::path& path, unsigned mode);

// A file open for writing, for data that arrives in pieces and must reach the disk before it
// is used (downloads, verified copies). Closing without syncClose() drops nothing already
// written but does not flush it. Movable; one thread at a time.
class OutFile {
 public:
  OutFile() = default;
  OutFile(OutFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  OutFile& operator=(OutFile&& o) noexcept;
  ~OutFile() { close(); }
  // Creates `path` for writing. `exclusive`: fails with EEXIST when it exists; otherwise an
  // existing file is truncated. `mode` applies where the system has permission bits.
  // Returns 0 or an errno value.
  int open(const std::filesystem::path& path, bool exclusive, unsigned mode);
  int write(std::string_view data);  // the whole piece, or an errno value
  int syncClose();                   // flushes to the disk and closes; 0 or an errno value
  void close();
  bool isOpen() const { return h_ != -1; }

 private:
  intptr_t h_ = -1;  // a file descriptor, or a HANDLE on Windows
};

// An exclusive lock on a file, shared by cooperating processes (flock on POSIX, LockFileEx on
// Windows). The system drops it when the holder ends, also when it is killed. Movable; one
// thread at a time.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { unlock(); }
  // Opens or creates `path` and takes the lock, trying every 50 ms until `waitMs` has passed.
  // Returns 0 when held, ETIMEDOUT when the wait ended, or the errno value of opening the file.
  int lock(const std::filesystem::path& path, int64_t waitMs);
  void unlock();
  bool held() const { return h_ != -1; }

 private:
  intptr_t h_ = -1;
};

// Sets or clears the hidden attribute where files have one (Windows); failures are ignored.
void setHidden(const std::filesystem::path& path, bool hidden);

// A numeric IPv4 or IPv6 address as 16 bytes (IPv4 in its IPv6-mapped form); nullopt when the
// text is not an address (names, zones and malformed text).
std::optional<std::array<uint8_t, 16>> parseIp(const std::string& text);

// Whether the text is a numeric address of this machine's loopback (127.0.0.0/8, also
// IPv6-mapped, or ::1). Names are not looked up.
inline bool isLoopbackIp(const std::string& text) {
  auto ip = parseIp(text);
  if (!ip) return false;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), ip->begin())) return (*ip)[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kV6Loopback;
}

std::optional<std::string> getEnv(const char* name);
void unsetEnv(const char* name);

// UTF-8 text of a path on every platform (Windows paths are UTF-16 inside).
std::string pathText(const std::filesystem::path& p);
std::filesystem::path pathFromText(std::string_view utf8);

}  // namespace drovelin::sys
