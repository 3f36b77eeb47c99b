/*
 * Finds a map's preview picture among a level's files, read either from a ZIP archive or from a
 * plain folder. ZipFiles and DirFiles both build a Files map from a lowercase relative path to a
 * FileEntry holding a size and an opener that yields a Stream. ZIP entries share one open Archive
 * and are read stored or inflated through zlib. Pick tries the previews that info.json names
 * first, then any image whose name contains "preview", and returns the first that reads. Lasting
 * faults of a file are tagged apart from passing I/O errors, and Pick reports the passing ones
 * first so a caller can retry.
 */
#include "launcher/map_preview.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "core/strf.h"
#include "mods/gamemods.h"
#include "platform/sys.h"

namespace drovelin::mappreview {

const ErrorTag kErrNoPreview{"no preview for this map", ErrorKind::NotFound};

namespace {

// Marks a failure that says something lasting about the file itself (too large, damaged, a
// compression the reader does not know), as opposed to an I/O error that may pass.
const ErrorTag kErrUnusable{"unusable file", ErrorKind::InvalidInput};

Error unusable(std::string text) { return Error(std::move(text), ErrorKind::InvalidInput).tagged(kErrUnusable); }

// Only failures built by unusable carry this tag. Pick uses it to tell whether retrying could
// help.
bool definite(const Error& e) { return e.is(kErrUnusable); }

// Record signatures and fixed header sizes from the ZIP format. The central directory is read
// whole into memory, so kMaxDirectory caps it at 64 MiB.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint64_t kMaxDirectory = uint64_t{64} << 20;

// ZIP stores integers little-endian. The unsigned char cast keeps bytes above 0x7F from
// sign-extending.
uint16_t le16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}
uint64_t le64(const char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// One open archive file, shared by its entries and their streams.
class Archive {
 public:
  Archive(fs::path path, std::ifstream in, uint64_t size) : path_(std::move(path)), in_(std::move(in)), size_(size) {}
  uint64_t size() const { return size_; }
  const fs::path& path() const { return path_; }

  // Every read seeks first, so streams of several entries sharing this one ifstream can take
  // turns.
  Outcome readAt(char* buf, size_t n, uint64_t offset) {
    // Written as n > size_ - offset so that a huge n or offset cannot wrap around. A read past the
    // end counts as a lasting fault of the file.
    if (offset > size_ || n > size_ - offset) return fail(unusable(strf("%s: reads past the end of the archive", path_)));
    // An earlier short read leaves eof or fail set, and with those set the seek and read below
    // would do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(buf, static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in_.gcount()) != n) return fail(errnoError(strf("read %s", path_), errno ? errno : EIO));
    return ok();
  }

 private:
  fs::path path_;
  std::ifstream in_;
  uint64_t size_;
};

struct ZipEntry {
  uint16_t flags = 0, method = 0;
  uint64_t compressed = 0, size = 0, localOffset = 0;
};

// The entry's stored bytes, inflated when they are deflated.
class ZipStream final : public Stream {
 public:
  ZipStream(std::shared_ptr<Archive> archive, ZipEntry entry, uint64_t dataOffset)
      : archive_(std::move(archive)), entry_(entry), pos_(dataOffset), left_(entry.compressed) {}
  ~ZipStream() override {
    if (zinit_) inflateEnd(&zs_);
  }

  // Method 8 is deflate. The negative window bits make zlib expect raw deflate data with no zlib
  // header, which is how ZIP stores it. Stored entries need no setup.
  Outcome start() {
    if (entry_.method == 8) {
      if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return fail(Error("zlib: cannot start inflating"));
      zinit_ = true;
    }
    return ok();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0 || done_) return size_t{0};
    // Stored entries copy straight from the archive, never past the entry's remaining bytes, and
    // return 0 once those are used up.
    if (entry_.method == 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
      if (want == 0) return size_t{0};
      if (auto r = archive_->readAt(buf, want, pos_); !r) return fail(r.error());
      pos_ += want;
      left_ -= want;
      return want;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // Capped at 1 MiB so the count fits zlib's uInt.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 20));
    const uInt asked = zs_.avail_out;
    // Repeats until inflate produces at least one byte or the stream ends, feeding at most 64 KiB
    // of compressed input at a time. A successful 0 therefore means the end of the entry.
    while (zs_.avail_out == asked) {
      if (zs_.avail_in == 0 && left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof in_, left_));
        if (auto r = archive_->readAt(in_, want, pos_); !r) return fail(r.error());
        pos_ += want;
        left_ -= want;
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(want);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // No input is left and inflate still wants more, so the deflate data stops before its end
      // marker.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && left_ == 0)
        return fail(unusable(strf("%s: compressed data ends early", archive_->path())));
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(unusable(strf("%s: damaged compressed data (%s)", archive_->path(), zs_.msg ? zs_.msg : "zlib")));
    }
    return static_cast<size_t>(asked - zs_.avail_out);
  }

 private:
  std::shared_ptr<Archive> archive_;
  ZipEntry entry_;
  uint64_t pos_, left_;
  z_stream zs_{};
  bool zinit_ = false, done_ = false;
  char in_[65536];
};

// Rejects encrypted entries (flag bit 0) and any method other than stored or deflate. It then
// reads the local header, whose name and extra lengths can differ from the central directory's, to
// find where the data starts.
Result<std::unique_ptr<Stream>> openZipEntry(const std::shared_ptr<Archive>& archive, const ZipEntry& e) {
  if (e.flags & 1) return fail(unusable("the entry is encrypted"));
  if (e.method != 0 && e.method != 8) return fail(unusable(strf("unsupported compression method %d", e.method)));
  char local[kLocalSize];
  if (auto r = archive->readAt(local, sizeof local, e.localOffset); !r) return fail(r.error());
  if (le32(local) != kLocalSig) return fail(unusable(strf("%s: damaged entry header", archive->path())));
  // For example, an entry at offset 100 with a 20-byte name and no extra field has its data at 100
  // + 30 + 20 = 150.
  uint64_t data = e.localOffset + kLocalSize + le16(local + 26) + le16(local + 28);
  if (data > archive->size() || e.compressed > archive->size() - data)
    return fail(unusable(strf("%s: entry runs past the end of the archive", archive->path())));
  auto s = std::make_unique<ZipStream>(archive, e, data);
  if (auto r = s->start(); !r) return fail(r.error());
  return std::unique_ptr<Stream>(std::move(s));
}

// The central directory's location, from the end record (and the ZIP64 one when present).
struct Directory {
  uint64_t entries = 0, size = 0, offset = 0;
};

// Finds the end-of-central-directory record and takes the directory's entry count, size and offset
// from it. When any of these is at its 16- or 32-bit maximum, the ZIP64 record's values replace
// them.
Result<Directory> findDirectory(Archive& a) {
  auto bad = [&] { return unusable(strf("%s: not a zip archive", a.path())); };
  if (a.size() < kEndSize) return fail(bad());
  // The end record sits within the last 22 bytes plus a comment of up to 65535 bytes, so only that
  // tail is read. A smaller file is read whole.
  const uint64_t tailLen = std::min<uint64_t>(a.size(), kEndSize + 65535);
  const uint64_t tailStart = a.size() - tailLen;
  std::string tail(static_cast<size_t>(tailLen), '\0');
  if (auto r = a.readAt(tail.data(), tail.size(), tailStart); !r) return fail(r.error());
  // Scans backwards from the last position where a whole record fits, so the candidate nearest the
  // end wins.
  int64_t at = static_cast<int64_t>(tailLen - kEndSize);
  while (at >= 0 && le32(tail.data() + at) != kEndSig) --at;
  if (at < 0) return fail(bad());
  const char* end = tail.data() + at;
  // In the end record, the total entry count is at offset 10, the directory size at 12 and the
  // directory offset at 16.
  Directory d{le16(end + 10), le32(end + 12), le32(end + 16)};
  if (d.entries == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF) {
    // The 20-byte ZIP64 locator must sit right before the end record. Its offset 8 gives the
    // position of the ZIP64 end record, whose 64-bit count, size and offset sit at 32, 40 and 48.
    const uint64_t endOffset = tailStart + static_cast<uint64_t>(at);
    if (endOffset < kLocatorSize) return fail(bad());
    char locator[kLocatorSize];
    if (auto r = a.readAt(locator, sizeof locator, endOffset - kLocatorSize); !r) return fail(r.error());
    if (le32(locator) != kLocatorSig) return fail(bad());
    char record[kZip64EndSize];
    if (auto r = a.readAt(record, sizeof record, le64(locator + 8)); !r) return fail(r.error());
    if (le32(record) != kZip64EndSig) return fail(bad());
    d = {le64(record + 32), le64(record + 40), le64(record + 48)};
  }
  // The directory is read into a single string, hence the cap. The next check keeps the directory
  // inside the file.
  if (d.size > kMaxDirectory) return fail(unusable(strf("%s: the archive's directory is too large", a.path())));
  if (d.offset > a.size() || d.size > a.size() - d.offset) return fail(bad());
  return d;
}

// Turns "\" into "/", drops one leading "/" and lowers the case.
std::string entryPath(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return asciiLower(s);
}

class FileStream final : public Stream {
 public:
  FileStream(fs::path path, std::ifstream in) : path_(std::move(path)), in_(std::move(in)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // errno is cleared so that a stale value is not reported. A short read at end of file does not
    // set bad(); it just returns fewer bytes, down to 0 at the end.
    errno = 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return fail(errnoError(strf("read %s", path_), errno ? errno : EIO));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  fs::path path_;
  std::ifstream in_;
};

// The file's bytes; more than `limit` fails with "larger than 8 MB" when `strict`, otherwise
// only the first `limit` bytes are kept.
Result<std::string> readEntry(const FileEntry& f, size_t limit, bool strict) {
  // The declared size lets a strict read fail before reading anything. The loop still checks,
  // since a stream can yield more than was declared.
  if (strict && f.size > static_cast<int64_t>(limit)) return fail(unusable("larger than 8 MB"));
  auto s = f.open();
  if (!s) return fail(s.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*s)->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    // A non-strict read keeps exactly limit bytes. A strict read fails as soon as more arrive.
    if (out.size() > limit) {
      if (strict) return fail(unusable("larger than 8 MB"));
      out.resize(limit);
      break;
    }
  }
  return out;
}

// Resolves "." and ".." elements of a relative path; "" becomes ".".
std::string cleanPath(std::string_view p) {
  // Splits on '/' and drops empty and "." elements, so "a//./b/../c" becomes "a/c". A ".." with
  // nothing to undo is kept, so "../x" stays as it is and "a/../.." becomes "..".
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(start, slash - start);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.emplace_back("..");
    } else {
      parts.emplace_back(el);
    }
    start = slash + 1;
  }
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& el : parts) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

// The `previews` list of an info.json object; none when the text is no such object.
std::optional<std::vector<std::string>> previewsOf(std::string_view text) {
  auto v = mods::parseRawJson(text);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  // A JSON null counts as an empty list, and so does a missing or null previews key. Any other
  // shape, or any non-string item, rejects the whole list.
  if (v->isNull()) return out;
  if (!v->isObject()) return std::nullopt;
  const mods::RawJson* list = v->find("previews");
  if (!list || list->isNull()) return out;
  if (!list->isArray()) return std::nullopt;
  for (const auto& item : list->items()) {
    if (!item.isString()) return std::nullopt;
    out.push_back(item.text());
  }
  return out;
}

// The previews that info.json names, as paths relative to the level folder.
std::vector<std::string> namedPreviews(std::string_view info) {
  auto list = previewsOf(info);
  // Parses strictly first. If that fails, the text is retried with comments and trailing commas
  // removed; if both fail, no previews are named.
  if (!list) list = previewsOf(LooseJSON(info));
  std::vector<std::string> out;
  if (!list) return out;
  for (const std::string& raw : *list) {
    std::string p = raw;
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t lead = p.find_first_not_of('/');
    // Backslashes become '/', leading slashes are dropped and the case is lowered, to match Files
    // keys.
    p = asciiLower(lead == std::string::npos ? std::string_view() : std::string_view(p).substr(lead));
    // Removes a "levels/<name>/" prefix whatever the level name, so "/Levels/Foo/Preview.JPG"
    // becomes "preview.jpg".
    if (p.starts_with("levels/")) {
      size_t slash = p.find('/', 7);
      if (slash != std::string::npos) p.erase(0, slash + 1);
    }
    p = cleanPath(p);
    // Paths that name the level folder itself or climb out of it can never be Files keys, so they
    // are dropped.
    if (p == "." || p == ".." || p.starts_with("../")) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Judged only from the extension of the last path element, in any case. So "a.b/preview" gives ""
// and "x/Shot.JPEG" gives "image/jpeg".
std::string imageType(std::string_view path) {
  std::string_view name = lastElement(path);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = asciiLower(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "";
}

Result<Files> ZipFiles(const fs::path& path, std::string_view level) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A missing archive is not an error; the level simply has no files there.
  if (st.type() == fs::file_type::not_found) return Files{};
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::wrap(strf("%s", path), errnoError("open", errno ? errno : EIO)));
  uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(Error::wrap(strf("%s", path), Error(ec.message())));
  // Each FileEntry's opener holds a reference to this Archive, so the file stays open while any
  // entry or stream is alive.
  auto archive = std::make_shared<Archive>(path, std::move(in), size);
  auto dir = findDirectory(*archive);
  if (!dir) return fail(Error::wrap(strf("%s", path), dir.error()));
  std::string raw(static_cast<size_t>(dir->size), '\0');
  if (auto r = archive->readAt(raw.data(), raw.size(), dir->offset); !r) return fail(Error::wrap(strf("%s", path), r.error()));

  const std::string prefix = "levels/" + asciiLower(level) + "/";
  Files files;
  size_t pos = 0;
  // Walks central headers until the signature stops matching or a header's names run past the
  // directory. The walk ends there without failing and keeps the entries already found.
  while (pos + kCentralSize <= raw.size() && le32(raw.data() + pos) == kCentralSig) {
    const char* h = raw.data() + pos;
    size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (pos + kCentralSize + nameLen + extraLen + commentLen > raw.size()) break;
    // A central header holds flags at offset 8, method at 10, compressed size at 20, size at 24
    // and local offset at 42. The name, extra and comment lengths sit at 28, 30 and 32.
    ZipEntry e{le16(h + 8), le16(h + 10), le32(h + 20), le32(h + 24), le32(h + 42)};
    // ZIP64: the full values follow in the extra field, in this order, for those that are maxed.
    const char* x = h + kCentralSize + nameLen;
    // Extra blocks are id, length, data, and a block claiming more than remains ends the scan.
    // Block id 1 fills only fields stored as 0xFFFFFFFF, and only while 8 bytes are left for them.
    for (size_t xp = 0; xp + 4 <= extraLen;) {
      uint16_t id = le16(x + xp), len = le16(x + xp + 2);
      if (xp + 4 + len > extraLen) break;
      if (id == 0x0001) {
        const char* v = x + xp + 4;
        size_t vl = len;
        auto take = [&](uint64_t& field) {
          if (field == 0xFFFFFFFF && vl >= 8) {
            field = le64(v);
            v += 8;
            vl -= 8;
          }
        };
        take(e.size);
        take(e.compressed);
        take(e.localOffset);
      }
      xp += 4 + len;
    }
    std::string name = entryPath(std::string_view(h + kCentralSize, nameLen));
    // Directory entries (ending in '/') and the prefix itself are skipped. A later entry with the
    // same name replaces an earlier one.
    if (name.size() > prefix.size() && name.starts_with(prefix) && !name.ends_with("/")) {
      files[name.substr(prefix.size())] = FileEntry{
          static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX)),
          [archive, e]() { return openZipEntry(archive, e); }};
    }
    pos += kCentralSize + nameLen + extraLen + commentLen;
  }
  return files;
}

Result<Files> DirFiles(const fs::path& folder) {
  std::error_code ec;
  Files files;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder gives an empty Files, just like a missing archive.
    if (ec == std::errc::no_such_file_or_directory) return files;
    return fail(errorf("read folder %s: %s", folder, ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so only regular files count. Subfolders are not
    // entered.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(errorf("read folder %s: %s", folder, ec.message()));
    if (st.type() != fs::file_type::regular) continue;
    fs::path path = it->path();
    uintmax_t size = it->file_size(ec);
    if (ec) return fail(errorf("read folder %s: %s", folder, ec.message()));
    // Keys are lowercased file names. The opener opens a fresh ifstream on each call.
    files[asciiLower(sys::pathText(path.filename()))] = FileEntry{
        static_cast<int64_t>(size), [path]() -> Result<std::unique_ptr<Stream>> {
          errno = 0;
          std::ifstream in(path, std::ios::binary);
          if (!in) return fail(errnoError(strf("open %s", path), errno ? errno : EIO));
          return std::unique_ptr<Stream>(std::make_unique<FileStream>(path, std::move(in)));
        }};
  }
  if (ec) return fail(errorf("read folder %s: %s", folder, ec.message()));
  return files;
}

Result<Picture> Pick(const Files& files) {
  std::vector<std::string> candidates;
  if (auto info = files.find("info.json"); info != files.end()) {
    // info.json is read non-strictly and cut at kMaxInfoJson. A lasting read fault falls through
    // to the name search below.
    auto text = readEntry(info->second, kMaxInfoJson, false);
    if (text) {
      candidates = namedPreviews(*text);
    } else if (!definite(text.error())) {
      // Without the level's own choice any other picture would be a guess; try again later.
      return fail(errorf("info.json: %v", text.error()));
    }
  }
  // Keys are lowercase, so this catches "Preview" in any case. These candidates come after the
  // named ones, so info.json's choices are tried first.
  for (const auto& [path, entry] : files) {
    if (lastElement(path).find("preview") != std::string_view::npos && !imageType(path).empty())
      candidates.push_back(path);
  }

  // tried skips a candidate listed twice. Absent files and non-image types are passed over, and
  // the first candidate that reads wins.
  std::set<std::string> tried;
  std::optional<Error> last, passing;
  for (const std::string& c : candidates) {
    if (!tried.insert(c).second) continue;
    auto it = files.find(c);
    std::string type = imageType(c);
    if (it == files.end() || type.empty()) continue;
    auto bytes = readEntry(it->second, static_cast<size_t>(kMaxPicture), true);
    if (bytes) return Picture{std::move(*bytes), std::move(type)};
    // Lasting failures are wrapped with kErrNoPreview so callers can tell that retrying will not
    // help.
    if (definite(bytes.error())) last = errorf("%w: %s: %v", Error(kErrNoPreview), c, bytes.error());
    else passing = errorf("%s: %v", c, bytes.error());
  }
  // A picture that could not be read for a passing reason is not "no preview".
  if (passing) return fail(*passing);
  if (last) return fail(*last);
  return fail(errorf("%w: the level has no preview image", Error(kErrNoPreview)));
}

std::string LooseJSON(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      // For example, {"a":1, // x\n} becomes {"a":1 \n}. The comment goes, keeping its newline,
      // and at '}' the comma behind the whitespace is erased.
      if (c == '}' || c == ']') {
        size_t k = out.size();
        while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t' || out[k - 1] == '\r' || out[k - 1] == '\n')) --k;
        if (k > 0 && out[k - 1] == ',') out.erase(k - 1, 1);
      }
      out += c;
      ++i;
    }
  }
  return out;
}

// Accepts only a JPEG whose first frame header gives a width of 1 to 640 and a height of 1 to 360.
// It walks segments from the start marker without decoding any image data.
bool IsThumb(std::string_view data) {
  if (data.empty() || data.size() > kMaxThumb) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 2 || u(0) != 0xFF || u(1) != 0xD8) return false;
  size_t pos = 2;
  while (pos + 1 < data.size()) {
    if (u(pos) != 0xFF) return false;
    while (pos + 1 < data.size() && u(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= data.size()) return false;
    unsigned marker = u(pos + 1);
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
    if (pos + 2 > data.size()) return false;
    size_t len = (size_t(u(pos)) << 8) | u(pos + 1);
    // A segment length counts its own two bytes, so a value below 2 is malformed.
    if (len < 2 || pos + len > data.size()) return false;
    // Markers C0 to CF carry frame headers, except C4, C8 and CC, which the JPEG standard uses for
    // other segments.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7) return false;
      // One precision byte follows the two length bytes, then the height and width, hence len of
      // at least 7. For example, 320 by 180 passes and 641 wide fails.
      unsigned height = (unsigned(u(pos + 3)) << 8) | u(pos + 4);
      unsigned width = (unsigned(u(pos + 5)) << 8) | u(pos + 6);
      return width >= 1 && width <= 640 && height >= 1 && height <= 360;
    }
    pos += len;
  }
  return false;
}

}  // namespace drovelin::mappreview
