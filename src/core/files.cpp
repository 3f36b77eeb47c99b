/*
 * Whole-file reads and writes that report failures as errors built from errno codes by errnoError.
 * Both writers put the data in "<path>.tmp" first and then move it over the target with
 * sys::replaceFile. They differ only in what they do when that move fails.
 */
#include "core/files.h"

#include <cerrno>
#include <fstream>

#include "core/strf.h"
#include "platform/sys.h"

namespace drovelin {

Result<std::string> readFile(const fs::path& path) {
  // A folder opens as a stream, but reading it throws.
  if (std::error_code dirEc; fs::is_directory(path, dirEc)) return fail(errnoError(strf("read %s", path), EISDIR));
  std::ifstream in(path, std::ios::binary);
  // The stream does not say why opening failed, so the code is inferred: EACCES when the path
  // exists and ENOENT otherwise, which gives callers the NotFound kind for a missing file.
  if (!in) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    int err = exists ? EACCES : ENOENT;
    return fail(errnoError(strf("open %s", path), err));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(errnoError(strf("read %s", path), EIO));
  return data;
}

static fs::path tmpName(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

Outcome writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = tmpName(path);
  if (int err = sys::writeWholeFile(tmp, data, mode); err != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(errnoError(strf("write %s", tmp), err));
  }
  // If the replace fails, the temporary file is dropped and the data goes straight into the
  // target, so the content still arrives, though not in one step.
  if (sys::replaceFile(tmp, path) == 0) return ok();
  std::error_code ec;
  fs::remove(tmp, ec);
  if (int err = sys::writeWholeFile(path, data, mode); err != 0)
    return fail(errnoError(strf("write %s", path), err));
  return ok();
}

Outcome writeFileAtomicStrict(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = tmpName(path);
  int err = sys::writeWholeFile(tmp, data, mode);
  if (err != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(errnoError(strf("write %s", tmp), err));
  }
  err = sys::replaceFile(tmp, path);
  if (err != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(errnoError(strf("rename %s", tmp), err));
  }
  return ok();
}

Outcome makeDirs(const fs::path& path, unsigned mode) {
  if (int err = sys::makeDirs(path, mode); err != 0) return fail(errnoError(strf("mkdir %s", path), err));
  return ok();
}

}  // namespace drovelin
