// The launcher's one log. Three readers at once: a size-limited rotating file on disk, an
// optional extra writer (the console), and an in-memory ring of recent lines that the UI reads
// by sequence number. A message's level comes from its own first word: "error…" → ERROR,
// "warning…" → WARN, everything else INFO.
//
// Thread use: any thread may log. The log's lock serialises the ring and both outputs; it is
// never held while calling other parts of the launcher, so callers may hold their own locks
// (the application lock is taken before the log's lock, never after).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/strf.h"

namespace drovelin {

struct LogLine {
  uint64_t seq = 0;
  std::string time;   // "15:04:05", local
  std::string level;  // "ERROR", "WARN", "INFO" or the caller's
  std::string msg;
};

// A log file that starts a new file when the next write would pass `maxSize`, keeping `keep`
// older files as <path>.1 (newest) … <path>.<keep> (oldest).
class RotatingFile {
 public:
  // Creates the folder, rotates first when an existing file is more than half full, opens.
  static Result<std::unique_ptr<RotatingFile>> open(fs::path path, int64_t maxSize, int keep);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<size_t> write(std::string_view bytes);
  // Closes the current file; a later write opens it again.
  Outcome close();
  const fs::path& path() const { return path_; }

 private:
  RotatingFile(fs::path path, int64_t maxSize, int keep);
  void rotateLocked();
  Outcome openLocked();

  const fs::path path_;
  const int64_t maxSize_;
  const int keep_;
  std::mutex mu_;  // guards: f_, size_
  std::FILE* f_ = nullptr;
  int64_t size_ = 0;
};

class Logger {
 public:
  using Writer = std::function<void(std::string_view)>;

  explicit Logger(size_t ringLines = 1000, const Clock& clock = systemClock());

  // Outputs; set before other threads log (start-up), or at any time under the log's lock.
  void setFile(std::shared_ptr<RotatingFile> file);
  void setExtra(Writer extra);
  std::shared_ptr<RotatingFile> file() const;

  // Appends one line with the given level.
  void log(std::string_view level, std::string msg);
  // Formats (see strf.h), derives the level from the text, appends.
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    std::string msg = strf(format, args...);
    std::string_view level = levelOf(msg);
    log(level, std::move(msg));
  }
  // Copies of the ring lines newer than `seq`, oldest first; empty when there are none.
  std::vector<LogLine> since(uint64_t seq) const;
  // Sequence number of the newest line in the ring, 0 when empty.
  uint64_t lastSeq() const;

  static std::string_view levelOf(std::string_view msg);

 private:
  const Clock& clock_;
  const size_t max_;
  mutable std::mutex mu_;  // guards: everything below, and serialises output
  std::shared_ptr<RotatingFile> file_;
  Writer extra_;
  std::deque<LogLine> ring_;
  uint64_t seq_ = 0;
};

// Logging through an optional log: does nothing when `log` is null.
template <class... A>
void logf(Logger* log, std::string_view format, const A&... args) {
  if (log) log->logf(format, args...);
}

}  // namespace drovelin
