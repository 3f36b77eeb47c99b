/*
 * Implements the system layer on Windows: local time with its UTC offset, file replacement, files
 * written and flushed to disk, the hidden attribute, directories, IP parsing, UTF-8 environment
 * access and an exclusive lock file. Win32 error codes are turned into errno values by one
 * mapping, and open handles are kept in an intptr_t where -1 means none.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/sys.h"
#include "platform/win32/wide.h"

namespace drovelin::sys {

LocalTime localTime(std::time_t t) {
  LocalTime lt;
  localtime_s(&lt.tm, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  // The offset is the difference between the two broken-down times read as UTC.
  std::tm a = lt.tm;
  a.tm_isdst = 0;
  // For example, in a zone at UTC+2 localtime gives 14:00 and gmtime 12:00; read back both as UTC,
  // the difference is 7200 seconds.
  lt.offsetSeconds = static_cast<long>(_mkgmtime(&a) - _mkgmtime(&utc));
  return lt;
}

// Every code not listed becomes EIO.
static int errnoFromWin(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

int replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces to if it exists; MOVEFILE_WRITE_THROUGH makes the call return only once the move is
  // on disk. Returns 0 or an errno value.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return errnoFromWin(GetLastError());
}

// Closes this object's own file first, then takes o's handle and leaves o holding none.
OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

// With exclusive set, opening fails with EEXIST if the file exists; otherwise an existing file is
// truncated. Others may read the file while it is open, but not write it.
int OutFile::open(const std::filesystem::path& path, bool exclusive, unsigned /*mode*/) {
  close();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errnoFromWin(GetLastError());
  h_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

int OutFile::write(std::string_view data) {
  if (h_ == -1) return EBADF;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  while (!data.empty()) {
    // Chunks of at most 1 GiB fit in a DWORD; a short write loops on the rest.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return errnoFromWin(GetLastError());
    data.remove_prefix(wrote);
  }
  return 0;
}

// Flushes to disk, then closes. A flush error is returned ahead of a close error, and the handle
// is dropped either way.
int OutFile::syncClose() {
  if (h_ == -1) return EBADF;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  int err = FlushFileBuffers(h) ? 0 : errnoFromWin(GetLastError());
  if (!CloseHandle(h) && err == 0) err = errnoFromWin(GetLastError());
  h_ = -1;
  return err;
}

void OutFile::close() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = -1;
}

void setHidden(const std::filesystem::path& path, bool hidden) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  DWORD want = hidden ? (attrs | FILE_ATTRIBUTE_HIDDEN) : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  // Clearing the last attribute writes FILE_ATTRIBUTE_NORMAL instead of 0; nothing is written when
  // the attributes already match.
  if (want != attrs) SetFileAttributesW(path.c_str(), want == 0 ? FILE_ATTRIBUTE_NORMAL : want);
}

int writeWholeFile(const std::filesystem::path& path, std::string_view data, unsigned /*mode*/) {
  // Files under the user's profile are private to the user already; Windows has no mode bits.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errnoFromWin(GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) {
      int err = errnoFromWin(GetLastError());
      CloseHandle(h);
      return err;
    }
    off += wrote;
  }
  int err = FlushFileBuffers(h) ? 0 : errnoFromWin(GetLastError());
  CloseHandle(h);
  return err;
}

int makeDirs(const std::filesystem::path& path, unsigned /*mode*/) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error is ignored when the directory exists anyway, for example one made by another process
  // at the same time.
  if (ec && !std::filesystem::is_directory(path)) return ec.value() ? ec.value() : EIO;
  return 0;
}

std::optional<std::array<uint8_t, 16>> parseIp(const std::string& text) {
  std::array<uint8_t, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = widen(name);
  // The first call returns the size needed, counting the terminator. The second returns the length
  // without it, so the resize drops the terminator.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

void unsetEnv(const char* name) {
  std::wstring wname = widen(name);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  // Clears both the process environment and the C runtime's own copy, which getenv reads.
  _wputenv_s(wname.c_str(), L"");
}

std::string pathText(const std::filesystem::path& p) { return narrow(p.native()); }
std::filesystem::path pathFromText(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    unlock();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

// Opens or creates the lock file and polls every 50 ms for an exclusive lock on its first byte
// until waitMs has passed; a negative waitMs tries once. Returns 0, ETIMEDOUT or an errno value.
// The handle stays open for as long as the lock is held.
int FileLock::lock(const std::filesystem::path& path, int64_t waitMs) {
  unlock();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errnoFromWin(GetLastError());
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(waitMs < 0 ? 0 : waitMs);
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      h_ = reinterpret_cast<intptr_t>(h);
      return 0;
    }
    DWORD err = GetLastError();
    // Only contention is retried; any other error ends the attempt.
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      return errnoFromWin(err);
    }
    if (GetTickCount64() >= until) {
      CloseHandle(h);
      return ETIMEDOUT;
    }
    Sleep(50);
  }
}

void FileLock::unlock() {
  if (h_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  h_ = -1;
}

}  // namespace drovelin::sys
