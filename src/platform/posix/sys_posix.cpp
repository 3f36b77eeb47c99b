/*
 * POSIX versions of the sys.h helpers: local time, whole-file and piecewise writing with fsync,
 * atomic rename, folder creation, address parsing, environment access and a flock-based lock.
 * OutFile and FileLock each hold one descriptor in h_, where -1 means none. Their move operations
 * hand the descriptor over and set the source to -1, so exactly one object ever closes it.
 * Failures come back as errno values, with 0 meaning success; nothing throws.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sys.h"

namespace drovelin::sys {

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  // tm_gmtoff is the offset east of UTC that localtime_r filled in for that moment; a zone at
  // UTC+2 gives 7200.
  lt.offsetSeconds = lt.tm.tm_gmtoff;
  return lt;
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor this object already holds before taking o's, so it is not leaked.
    close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

int OutFile::open(const std::filesystem::path& path, bool exclusive, unsigned mode) {
  close();
  // exclusive picks O_EXCL, so open fails with EEXIST on an existing file; otherwise O_TRUNC
  // empties it. O_CLOEXEC keeps the descriptor out of spawned children.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (fd < 0) return errno;
  h_ = fd;
  return 0;
}

int OutFile::write(std::string_view data) {
  if (h_ == -1) return EBADF;
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop drops the n bytes written and calls again
    // until nothing is left; EINTR just retries.
    ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int OutFile::syncClose() {
  if (h_ == -1) return EBADF;
  // An fsync error wins; a close error is reported only when fsync succeeded. h_ is reset either
  // way, so the descriptor is never closed twice.
  int err = ::fsync(static_cast<int>(h_)) == 0 ? 0 : errno;
  if (::close(static_cast<int>(h_)) != 0 && err == 0) err = errno;
  h_ = -1;
  return err;
}

void OutFile::close() {
  if (h_ != -1) ::close(static_cast<int>(h_));
  h_ = -1;
}

void setHidden(const std::filesystem::path&, bool) {}  // a leading dot is all Linux has

int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int writeWholeFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode given to open() only applies to new files; an existing file keeps its bits.
  ::fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Success is reported only after fsync has pushed the data to the disk; on failure the
  // descriptor is still closed.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

int makeDirs(const std::filesystem::path& path, unsigned mode) {
  std::error_code ec;
  // An existing folder returns 0 at once, and its mode is left as it is.
  if (std::filesystem::is_directory(path, ec)) return 0;
  if (path.has_parent_path() && path.parent_path() != path) {
    // Parents are created first, recursively, always with 0755; only the last folder gets mode.
    // The parent_path() != path test stops the recursion at the root.
    int err = makeDirs(path.parent_path(), 0755);
    if (err != 0) return err;
  }
  // EEXIST is accepted, so a folder created meanwhile by someone else does not count as a failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::optional<std::array<uint8_t, 16>> parseIp(const std::string& text) {
  std::array<uint8_t, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void unsetEnv(const char* name) { ::unsetenv(name); }

std::string pathText(const std::filesystem::path& p) { return p.string(); }
std::filesystem::path pathFromText(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    unlock();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

int FileLock::lock(const std::filesystem::path& path, int64_t waitMs) {
  unlock();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // With waitMs 0, one attempt is made; if it fails, the deadline has already passed and ETIMEDOUT
  // comes back.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // LOCK_NB keeps flock from blocking, so this loop controls the wait by polling every 50 ms.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      h_ = fd;
      return 0;
    }
    // Any error other than contention or an interrupt closes the file and returns that errno.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FileLock::unlock() {
  if (h_ == -1) return;
  ::flock(static_cast<int>(h_), LOCK_UN);
  ::close(static_cast<int>(h_));
  h_ = -1;
}

}  // namespace drovelin::sys
