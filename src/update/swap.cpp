// Swapping a running executable: the new file is copied next to it and verified again, the
// running file is renamed aside (Windows allows renaming a running executable, not deleting it)
// and the copy takes its name. Siblings: .name.new, .name.old, .name.failed, the last two with
// a base-36 time suffix when an earlier one cannot be freed yet.
#include <fstream>
#include <thread>

#include "core/digest.h"
#include "core/strf.h"
#include "platform/sys.h"
#include "update/updater.h"

namespace drovelin::update {

namespace {

fs::path sibling(const fs::path& exe, std::string_view what) {
  // Builds ".<name>.<what>" in the executable's own folder, for example "dir/.tool.exe.new". The
  // rename then stays within one directory.
  return exe.parent_path() / sys::pathFromText("." + sys::pathText(exe.filename()) + "." + std::string(what));
}

// "-" and the current time in nanoseconds since 1970 in base 36.
std::string timeSuffix() {
  // Nanosecond resolution makes two calls in a row unlikely to produce the same suffix.
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string digits;
  do {
    // Each new digit is prepended, so the most significant digit comes first. do/while makes 0
    // print as "0".
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns != 0);
  return "-" + digits;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status counts a dangling link as present; an error counts as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

// Deletes a file; a read-only one is made writable and deleted again. True when it is gone.
bool removeFile(const fs::path& p) {
  std::error_code ec;
  // Success also when the file was already missing.
  if (fs::remove(p, ec) || !present(p)) return true;
  if (fs::is_regular_file(p, ec)) {
    // Clearing the read-only permission is what lets the second removal succeed.
    fs::permissions(p, fs::perms(0666), fs::perm_options::replace, ec);
    fs::remove(p, ec);
  }
  return !present(p);
}

// A sibling that is free to use: the plain name when any leftover of it can be deleted, else
// the name with a time suffix.
fs::path freeSibling(const fs::path& exe, std::string_view what) {
  fs::path p = sibling(exe, what);
  // Succeeds as well when there was no leftover at all.
  if (removeFile(p)) return p;
  return sibling(exe, std::string(what) + timeSuffix());
}

Outcome copyVerified(const fs::path& from, const fs::path& to, const File& f) {
  // Reads at most one byte past the signed size, so a longer file shows up as a size mismatch.
  auto copied = copyHashed(from, to, f.Size + 1);
  if (!copied) return fail(errorf("install: %w", copied.error()));
  if (copied->bytes != f.Size || copied->sha256 != f.SHA256)
    return fail(Error("install: the downloaded file is damaged (it does not match the signed release)",
                      ErrorKind::InvalidInput));
  return ok();
}

}  // namespace

Result<HashedCopy> copyHashed(const fs::path& from, const fs::path& to, int64_t limit) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail(errnoError("open " + sys::pathText(from), ENOENT));
  sys::OutFile out;
  // The exclusive create fails when `to` already exists, so callers remove leftovers first. Mode
  // 0755 keeps the copy executable.
  if (int err = out.open(to, /*exclusive=*/true, 0755); err != 0)
    return fail(errnoError("create " + sys::pathText(to), err));
  Sha256Stream hash;
  std::string buf(kReadPiece, '\0');
  int64_t copied = 0;
  while ((limit < 0 || copied < limit) && in) {
    // Reads never go past `limit`: with limit 1001 and 1000 bytes copied, the next read asks for
    // just 1 byte.
    int64_t room = limit < 0 ? static_cast<int64_t>(buf.size()) : limit - copied;
    auto want = static_cast<std::streamsize>(std::min<int64_t>(static_cast<int64_t>(buf.size()), room));
    in.read(buf.data(), want);
    std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
    // A zero-byte read means end of file.
    if (piece.empty()) break;
    if (int err = out.write(piece); err != 0) return fail(errnoError("write " + sys::pathText(to), err));
    hash.update(piece);
    copied += static_cast<int64_t>(piece.size());
  }
  // Only bad() is an I/O failure; eof and fail are the normal end of the loop.
  if (in.bad()) return fail(errnoError("read " + sys::pathText(from), EIO));
  // Data is synced to disk before the caller renames the file into place. On an earlier failure a
  // partial file remains for the caller to delete.
  if (int err = out.syncClose(); err != 0) return fail(errnoError("close " + sys::pathText(to), err));
  return HashedCopy{copied, hexLower(hash.finish())};
}

Outcome renameRetry(const fs::path& from, const fs::path& to) {
  int err = 0;
  // Up to 15 attempts 200 ms apart (14 sleeps, 2.8 s in all) for a file that is briefly in use.
  // ENOENT ends the loop at once because retrying cannot help.
  for (int attempt = 0; attempt < 15; ++attempt) {
    err = sys::replaceFile(from, to);
    if (err == 0) return ok();
    if (err == ENOENT) break;
    if (attempt < 14) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fail(errnoError(strf("rename %s to %s", sys::pathText(from), sys::pathText(to.filename())), err));
}

Result<Installed> Install(const fs::path& exePath, const fs::path& staged, const File& f) {
  fs::path exe = exePath.lexically_normal();
  if (!present(exe)) return fail(errorf("install: %w", errnoError(sys::pathText(exe), ENOENT)));
  fs::path next = sibling(exe, "new");
  // Clears a leftover ".new", which copyHashed would otherwise refuse to create.
  removeFile(next);
  if (auto copied = copyVerified(staged, next, f); !copied) {
    removeFile(next);
    return fail(copied.error());
  }
  // If an earlier ".old" cannot be deleted (it may still be running), a time-suffixed name is
  // used.
  fs::path old = freeSibling(exe, "old");
  // If the running file cannot be moved aside, nothing has changed apart from the discarded copy.
  if (auto moved = renameRetry(exe, old); !moved) {
    removeFile(next);
    return fail(errorf("install: could not move the running version aside: %w", moved.error()));
  }
  sys::setHidden(old, true);
  // From here the executable's name is free; if placing the copy fails, the previous file is
  // renamed back.
  auto placed = renameRetry(next, exe);
  if (placed) return Installed{exe, old};
  if (auto back = renameRetry(old, exe); !back)
    return fail(errorf("install: %v; putting the previous version back failed too: %v", placed.error(), back.error()));
  sys::setHidden(exe, false);
  removeFile(next);
  return fail(errorf("install: %w", placed.error()));
}

Outcome Installed::Rollback() const {
  fs::path failed = freeSibling(Exe, "failed");
  // The new version is moved aside first so that the old one can take its name.
  if (auto aside = renameRetry(Exe, failed); !aside)
    return fail(errorf("rollback: could not move the new version aside: %w", aside.error()));
  if (auto back = renameRetry(Old, Exe); !back) {
    // Puts the new version back so the executable path is not left empty.
    if (auto undo = renameRetry(failed, Exe); !undo)
      return fail(errorf("rollback: %v, and the new version could not be put back: %v", back.error(), undo.error()));
    return fail(errorf("rollback: %w", back.error()));
  }
  sys::setHidden(Exe, false);
  if (!removeFile(failed)) sys::setHidden(failed, true);  // it may still be running
  return ok();
}

void Cleanup(const fs::path& exe, std::chrono::milliseconds wait, std::stop_token stop, const Clock& clock) {
  // An executable given without a directory is looked for in the current directory.
  const fs::path folder = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  const std::string prefix = asciiLower("." + sys::pathText(exe.filename()) + ".");
  const SteadyTime until = clock.steadyNow() + wait;
  for (;;) {
    int failures = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code se;
      if (it->is_directory(se)) continue;
      std::string name = asciiLower(sys::pathText(it->path().filename()));
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      // Exactly "new", or anything starting with "old" or "failed", so time-suffixed siblings are
      // matched as well.
      if (rest != "new" && !rest.starts_with("old") && !rest.starts_with("failed")) continue;
      if (!removeFile(it->path())) ++failures;
    }
    // A pass is repeated every 500 ms while some file could not be removed, ending at the deadline
    // or on a stop request.
    if (failures == 0 || clock.steadyNow() >= until || stop.stop_requested()) return;
    if (!clock.sleepFor(std::chrono::milliseconds(500), stop)) return;
  }
}

}  // namespace drovelin::update
