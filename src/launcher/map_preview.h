// Map pictures from the player's BeamNG.drive install: finding a level's preview among the
// level's files, whether they lie in a level archive (content\levels\<name>.zip) or in an
// unpacked level folder (levels\<name>), including the tolerant reading of the level's
// hand-written info.json. Also the check that a picture from the master is a small JPEG.
//
// Errors: ErrNoPreview marks the definite answer "this level has no usable picture"; the
// application caches it. Failures that may pass (I/O errors while reading) never carry it, so a
// later request tries again.
//
// Thread use: no shared state; a Files map and its streams belong to one thread at a time.
// Blocking: disk I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace drovelin::mappreview {

namespace fs = std::filesystem;

// "no preview for this map"
extern const ErrorTag kErrNoPreview;

inline constexpr size_t kMaxInfoJson = 1'048'576;
inline constexpr int64_t kMaxPicture = 8'388'608;
inline constexpr size_t kMaxThumb = 98'304;

// A readable stream of one file; read returns 0 at the end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct FileEntry {
  int64_t size = 0;  // bytes (for archive entries: the uncompressed size)
  std::function<Result<std::unique_ptr<Stream>>()> open;
};

// A level's files by their path relative to the level folder, lower case, "/" separators. For an
// archive the entries keep the archive open; it closes when the last entry and stream are gone.
using Files = std::map<std::string, FileEntry, std::less<>>;

// The files of level `level` in the archive `archive`. A missing archive gives no files and no
// error; any other failure to open or read the archive's directory is "<path>: <cause>".
Result<Files> ZipFiles(const fs::path& archive, std::string_view level);
// The regular files directly inside `folder` (no subfolders, links or devices). A missing folder
// gives no files and no error.
Result<Files> DirFiles(const fs::path& folder);

struct Picture {
  std::string bytes;
  std::string contentType;  // "image/jpeg" or "image/png"
};

// The level's preview: first those named by info.json, then every image whose name contains
// "preview", in path order. The first candidate that reads wins; candidates that are too large
// or damaged are skipped.
Result<Picture> Pick(const Files& files);

// Makes hand-written JSON (byte-order mark, // and /* */ comments, trailing commas) acceptable to
// a strict parser. String literals are copied unchanged.
std::string LooseJSON(std::string_view text);

// True for 1 to 98,304 bytes of JPEG whose frame header gives a width of 1 to 640 and a height
// of 1 to 360 pixels.
bool IsThumb(std::string_view data);

// The image type of a path by the extension of its last element; empty for no image.
std::string imageType(std::string_view path);

}  // namespace drovelin::mappreview
