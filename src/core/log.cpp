/*
 * RotatingFile appends to one file and counts its bytes itself. When the next write would pass the
 * limit, it shifts the older files up by one suffix. Logger formats each message once into a
 * stamped line. Then, under its lock, it numbers the line, stores it in a bounded ring and passes
 * the same text to the file and to the optional extra writer.
 */
#include "core/log.h"

#include <cerrno>

#include "core/timefmt.h"
#include "platform/sys.h"

namespace drovelin {

RotatingFile::RotatingFile(fs::path path, int64_t maxSize, int keep)
    : path_(std::move(path)), maxSize_(maxSize), keep_(keep) {}

RotatingFile::~RotatingFile() {
  if (f_) std::fclose(f_);
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(fs::path path, int64_t maxSize, int keep) {
  if (path.has_parent_path()) {
    if (auto st = makeDirs(path.parent_path(), 0755); !st) return fail(st.error());
  }
  std::unique_ptr<RotatingFile> rf(new RotatingFile(std::move(path), maxSize, keep));
  std::lock_guard lock(rf->mu_);
  std::error_code ec;
  auto size = fs::file_size(rf->path_, ec);
  // A file already more than half full would leave little room before the first rotation, so it is
  // rotated now. A missing file makes file_size fail, and openLocked then creates it.
  if (!ec && static_cast<int64_t>(size) > maxSize / 2) rf->rotateLocked();
  if (auto st = rf->openLocked(); !st) return fail(st.error());
  return rf;
}

void RotatingFile::rotateLocked() {
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
  }
  // The loop runs from the oldest slot down so that each rename lands on a slot already emptied.
  // With keep 3, path.2 becomes path.3, then path.1 becomes path.2, then path becomes path.1.
  for (int k = keep_; k >= 1; --k) {
    fs::path from = path_;
    if (k > 1) from += "." + std::to_string(k - 1);
    fs::path to = path_;
    to += "." + std::to_string(k);
    sys::replaceFile(from, to);  // failures (a missing older file) are expected and ignored
  }
}

Outcome RotatingFile::openLocked() {
  f_ = std::fopen(sys::pathText(path_).c_str(), "ab");
  if (!f_) return fail(errnoError(strf("open %s", path_), errno));
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  // In append mode the file may already hold data, so the count starts from its size on disk, and
  // from 0 if that size can't be read.
  size_ = ec ? 0 : static_cast<int64_t>(size);
  return ok();
}

Result<size_t> RotatingFile::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Rotation needs an open file. After close(), the next write only reopens the same file and
  // appends to it.
  if (f_ && size_ + static_cast<int64_t>(bytes.size()) > maxSize_) {
    rotateLocked();
    if (auto st = openLocked(); !st) return fail(st.error());
  }
  if (!f_) {
    if (auto st = openLocked(); !st) return fail(st.error());
  }
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f_);
  // Each write is flushed so the file stays current. size_ also counts the bytes of a short write.
  std::fflush(f_);
  size_ += static_cast<int64_t>(n);
  if (n != bytes.size()) return fail(errnoError(strf("write %s", path_), errno));
  return n;
}

Outcome RotatingFile::close() {
  std::lock_guard lock(mu_);
  if (!f_) return ok();
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) return fail(errnoError(strf("close %s", path_), errno));
  return ok();
}

Logger::Logger(size_t ringLines, const Clock& clock) : clock_(clock), max_(ringLines) {}

void Logger::setFile(std::shared_ptr<RotatingFile> file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
}

void Logger::setExtra(Writer extra) {
  std::lock_guard lock(mu_);
  extra_ = std::move(extra);
}

std::shared_ptr<RotatingFile> Logger::file() const {
  std::lock_guard lock(mu_);
  return file_;
}

std::string_view Logger::levelOf(std::string_view msg) {
  auto startsWith = [&](std::string_view word) {
    if (msg.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = msg[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (startsWith("error")) return "ERROR";
  if (startsWith("warning")) return "WARN";
  return "INFO";
}

void Logger::log(std::string_view level, std::string msg) {
  LogClockTexts texts = logClockTexts(clock_.now());
  std::string fileLine;
  // The line is built before the lock is taken, so formatting and the clock call do not hold up
  // other threads that are logging.
  fileLine.reserve(texts.fileStamp.size() + level.size() + msg.size() + 6);
  fileLine += texts.fileStamp;
  fileLine += " [";
  fileLine += level;
  fileLine += "] ";
  fileLine += msg;
  fileLine += '\n';

  std::lock_guard lock(mu_);
  ++seq_;
  ring_.push_back(LogLine{seq_, std::move(texts.timeOfDay), std::string(level), std::move(msg)});
  while (ring_.size() > max_) ring_.pop_front();
  if (file_) (void)file_->write(fileLine);
  if (extra_) extra_(fileLine);
}

std::vector<LogLine> Logger::since(uint64_t seq) const {
  std::lock_guard lock(mu_);
  std::vector<LogLine> out;
  for (const LogLine& l : ring_)
    if (l.seq > seq) out.push_back(l);
  return out;
}

uint64_t Logger::lastSeq() const {
  std::lock_guard lock(mu_);
  return ring_.empty() ? 0 : ring_.back().seq;
}

}  // namespace drovelin
