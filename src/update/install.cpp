/*
 * Keeps an install folder on disk: it finds the folder, classifies a running executable as a loose
 * copy, the top-level starter or a versioned app folder, and lists, installs and prunes the
 * app-X.Y.Z folders. The shared state in install.json is read by State and changed only through
 * changeState, which takes a file lock, re-reads the file, lets a callback edit it and writes it
 * atomically. Files are placed by copying into a ".part" sibling and renaming it over the target.
 * Prune removes folders outside the list from KeepVersions, and UpdateStarter swaps the starter
 * through ".new" and ".old" siblings.
 */
#include "update/install.h"

#include <algorithm>

#include "core/files.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "platform/sys.h"
#include "update/updater.h"

namespace drovelin::install {

using update::copyHashed;
using update::FileMatches;
using update::ParseVersion;
using update::renameRetry;

namespace {

// The lock file lies next to install.json in the root, and OwnEntries lists it so an uninstall
// removes it too.
constexpr const char* kStateLockFile = "install.json.lock";
// changeState waits at most this long for the lock, then fails without touching the state.
constexpr int64_t kStateLockWaitMs = 10'000;
// Prune leaves a version folder alone while its executable or its ".part" copy was written more
// recently than this.
constexpr auto kYoungPart = std::chrono::minutes(10);

// Any error, such as a missing path or a denied permission, reads as "not a file".
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether a lower-case folder name is "app-" and three dot-separated runs of digits.
bool versionPattern(const std::string& lower) {
  if (!lower.starts_with("app-")) return false;
  int parts = 0;
  size_t run = 0;
  for (char c : std::string_view(lower).substr(4)) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if (c == '.' && run > 0) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

// The version of a folder name "app-X.Y.Z" (letter case ignored) that parses and prints back
// exactly (app-1.02.3 names no version).
std::optional<std::string> folderVersion(const std::string& name) {
  std::string lower = asciiLower(name);
  if (!versionPattern(lower)) return std::nullopt;
  std::string text = lower.substr(4);
  auto v = ParseVersion(text);
  // The round trip keeps the folder name and the version string identical, so AppDir(version)
  // leads back to this very folder.
  if (!v || v->String() != text) return std::nullopt;
  return text;
}

// A folder counts as an install root only while install.json in it is a regular file.
bool isInstallFolder(const fs::path& dir) { return isFile(dir / kInstallStateFile); }

// Compares only the last path component, ignoring ASCII letter case.
bool sameName(const fs::path& p, const char* name) {
  return asciiLower(sys::pathText(p.filename())) == asciiLower(name);
}

// Tolerant reading: text that is not a JSON object yields the default state, non-string entries of
// "good" are skipped, and missing fields keep their defaults (Starter 0, an empty StarterVersion).
InstallState parseState(const std::string& text) {
  InstallState s;
  auto j = parseFirstValue(text);
  if (!j || !j->is_object()) return s;
  if (const json* good = findKey(*j, "good"); good && good->is_array())
    for (const auto& v : *good)
      if (v.is_string()) s.Good.push_back(v.get<std::string>());
  int64_t starter = 0;
  if (readInt(*j, "starter", starter)) s.Starter = starter;
  std::string sv;
  if (readString(*j, "starterVersion", sv)) s.StarterVersion = sv;
  return s;
}

// "good" and "starterVersion" are left out when empty, while "starter" is written every time.
// parseState reads an absent key as the same empty default, so the state survives the round trip.
std::string stateText(const InstallState& s) {
  ojson j = ojson::object();
  if (!s.Good.empty()) j["good"] = s.Good;
  j["starter"] = s.Starter;
  if (!s.StarterVersion.empty()) j["starterVersion"] = s.StarterVersion;
  return j.dump(2) + "\n";
}

// Errors are ignored; a path that is already missing is fine.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Copies through "<target>.part" and renames it into place. With a release, the copy must be
// exactly the signed file.
Outcome copyFileAtomic(const fs::path& source, const fs::path& target, const File* release) {
  {
    std::error_code ec;
    // Checked first so that a missing source fails with ENOENT before any ".part" file is created.
    if (!fs::is_regular_file(source, ec)) return fail(errnoError("open " + sys::pathText(source), ENOENT));
  }
  const fs::path part = fs::path(target).concat(".part");
  // A leftover ".part" must go first: copyHashed creates its target exclusively and would fail on
  // an existing file.
  removeQuietly(part);
  // Every failure from here on deletes the partial copy and names the target file in the message.
  auto wrap = [&](const Error& e) {
    removeQuietly(part);
    return fail(errorf("installing %s: %w", sys::pathText(target.filename()), e));
  };
  // With a release, reading stops one byte past the expected size, so an oversized source is
  // caught by the size check without copying all of it. For example, Size 1000 allows up to 1001
  // bytes, and a 5000-byte source stops at 1001. -1 means no limit.
  auto copied = copyHashed(source, part, release ? release->Size + 1 : -1);
  if (!copied) return wrap(copied.error());
  if (release && (copied->bytes != release->Size || copied->sha256 != release->SHA256))
    return wrap(Error("the file does not match the signed release", ErrorKind::InvalidInput));
  // The target keeps its old content until this rename succeeds.
  if (int err = sys::replaceFile(part, target); err != 0) return wrap(errnoError("rename", err));
  return ok();
}

}  // namespace

bool InstallState::IsGood(const std::string& version) const {
  // Exact string comparison, so only a version written the same way as in the list matches.
  return std::find(Good.begin(), Good.end(), version) != Good.end();
}

uint32_t EstimatedSizeKiB(int64_t exeBytes) {
  if (exeBytes <= 0) return 0;
  // Doubled because the entry counts the starter and the version together. Integer division
  // truncates: 1,500,000 bytes give 1464 KiB, reported as 2928, and anything under 1024 bytes
  // gives 0.
  return static_cast<uint32_t>(2 * (exeBytes / 1024));
}

bool PathWithin(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // weakly_canonical resolves the existing part of each path, links included, before the
  // comparison.
  fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec).lexically_normal();
  fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec).lexically_normal();
  if (a.empty() || b.empty()) return false;
  // An empty result means no relative path exists, for example between different roots, and that
  // counts as outside.
  fs::path rel = a.lexically_relative(b);
  if (rel.empty()) return false;
  auto first = rel.begin();
  // Equal paths give ".", which counts as within. Inner /a/b/c under /a/b gives "c" (within),
  // while /a/x against /a/b gives "../x" (outside).
  return first == rel.end() || *first != "..";
}

fs::path InstallRoot() {
  // An empty value counts the same as an unset variable.
  if (auto v = sys::getEnv("DROVELIN_INSTALL_ROOT"); v && !v->empty()) return sys::pathFromText(*v);
  auto root = os::defaultInstallRoot();
  // Callers must handle the empty path returned when the system default is unknown.
  return root ? *root : fs::path();
}

Layout DetectLayout(const fs::path& exe) {
  Layout l;
  // Only an executable with the installed name (ASCII case ignored) can be a starter or a version;
  // anything else stays a Copy with an empty root.
  if (exe.empty() || !sameName(exe, os::kInstalledExeName)) return l;
  const fs::path dir = exe.parent_path();
  // The starter case is checked first: the executable sits directly in a folder holding
  // install.json.
  if (isInstallFolder(dir)) {
    l.kind = LayoutKind::Starter;
    l.root = dir;
    return l;
  }
  const std::string folder = sys::pathText(dir.filename());
  // This uses only the name pattern, not the round-trip parse, and it requires install.json in the
  // folder above. folderName keeps the case found on disk.
  if (versionPattern(asciiLower(folder)) && isInstallFolder(dir.parent_path())) {
    l.kind = LayoutKind::Version;
    l.root = dir.parent_path();
    l.folderName = folder;
  }
  return l;
}

// The version text is appended as given, without parsing.
fs::path Install::AppDir(const std::string& version) const { return root_ / ("app-" + version); }
fs::path Install::AppExePath(const std::string& version) const { return AppDir(version) / os::kInstalledExeName; }
fs::path Install::StarterExe() const { return root_ / os::kInstalledExeName; }
fs::path Install::Packages() const { return root_ / "packages"; }

InstallState Install::State() const {
  auto text = readFile(root_ / kInstallStateFile);
  return text ? parseState(*text) : InstallState{};
}

Outcome Install::SaveState(const InstallState& s) const {
  // Writes without the state lock, through writeFileAtomic with mode 0644.
  return writeFileAtomic(root_ / kInstallStateFile, stateText(s), 0644);
}

Outcome Install::changeState(const std::function<bool(InstallState&)>& change) const {
  sys::FileLock lock;
  // The lock is held across the whole read-edit-write and is released when `lock` is destroyed on
  // return.
  if (int err = lock.lock(root_ / kStateLockFile, kStateLockWaitMs); err != 0)
    return fail(errnoError(strf("lock %s", sys::pathText(root_ / kInstallStateFile)), err));
  // Existence is checked before reading so that a missing file is still written even when `change`
  // reports nothing. EnsureState relies on this.
  const bool existed = isFile(root_ / kInstallStateFile);
  InstallState s = State();
  if (!change(s) && existed) return ok();
  return SaveState(s);
}

Outcome Install::EnsureState() const {
  // The callback never reports a change, so the file is written only when it is missing.
  return changeState([](InstallState&) { return false; });
}

Outcome Install::MarkGood(const std::string& version) const {
  return changeState([&](InstallState& s) {
    // An already listed version skips the write, which keeps the list free of duplicates.
    if (s.IsGood(version)) return false;
    s.Good.push_back(version);
    return true;
  });
}

std::vector<std::string> Install::Versions() const {
  std::vector<std::pair<Version, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code de;
    if (!it->is_directory(de)) continue;
    auto v = folderVersion(sys::pathText(it->path().filename()));
    // A folder whose name fails folderVersion, or which lacks the executable (one still being
    // created, say), is not listed.
    if (!v || !isFile(it->path() / os::kInstalledExeName)) continue;
    // The dereference holds because folderVersion already parsed this text.
    found.emplace_back(*ParseVersion(*v), *v);
  }
  // Descending order by Version::Compare, so the order follows parsed versions rather than the
  // folder-name text. A directory error ends the listing early with what was found so far.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.Compare(b.first) > 0; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string Install::Newest() const {
  auto v = Versions();
  // An empty string means no version is installed.
  return v.empty() ? "" : v.front();
}

Outcome Install::InstallApp(const std::string& version, const fs::path& source, const File* release) const {
  // Validated first so that AppDir is never built from unparseable text.
  if (auto v = ParseVersion(version); !v) return fail(v.error());
  const fs::path target = AppExePath(version);
  // Only a release allows skipping the copy; without one the file is copied every time.
  if (release && FileMatches(target, *release)) return ok();
  Outcome last = ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The folder is created again on each attempt, which is what lets the retry recover a folder
    // removed in between.
    if (auto st = makeDirs(AppDir(version), 0755); !st) return fail(st.error());
    last = copyFileAtomic(source, target, release);
    // A concurrent prune may have removed the folder between its creation and the copy.
    if (last || !last.error().is(ErrorKind::NotFound) || !isFile(source)) return last;
  }
  return last;
}

std::vector<std::string> Install::KeepVersions(const std::string& running) const {
  // The running version is kept even when it is not marked good. At most one other version is
  // added: the newest good one. With versions 3.0.0, 2.0.0 and 1.0.0, running 3.0.0 and good 1.0.0
  // and 2.0.0, the result is 3.0.0 and 2.0.0.
  std::vector<std::string> keep{running};
  const InstallState s = State();
  for (const std::string& v : Versions()) {
    if (v != running && s.IsGood(v)) {
      keep.push_back(v);
      break;
    }
  }
  return keep;
}

void Install::Prune(const std::vector<std::string>& keep) const {
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code de;
    if (!it->is_directory(de)) continue;
    std::string name = asciiLower(sys::pathText(it->path().filename()));
    // Any folder matching the pattern is a candidate, including ones whose version does not
    // round-trip. The keep list is compared as exact text.
    if (!versionPattern(name)) continue;
    std::string rest = name.substr(4);
    if (std::find(keep.begin(), keep.end(), rest) != keep.end()) continue;
    // A copy in progress, or one that another process has just finished (an update installed
    // for a restart while this prune ran), stays for ten minutes.
    auto young = [](const fs::path& p) {
      std::error_code te;
      auto when = fs::last_write_time(p, te);
      // When the time cannot be read, for example because the file is missing, the file does not
      // count as young.
      return !te && fs::file_time_type::clock::now() - when < kYoungPart;
    };
    if (young(it->path() / (std::string(os::kInstalledExeName) + ".part")) ||
        young(it->path() / os::kInstalledExeName))
      continue;
    std::error_code re;
    // Errors are ignored; whatever is left stays for the next prune.
    fs::remove_all(it->path(), re);
  }
  // Leftovers of UpdateStarter. A removal that fails, for example because the old starter still
  // runs, is simply tried again at the next prune.
  removeQuietly(fs::path(StarterExe()).concat(".new"));
  removeQuietly(fs::path(StarterExe()).concat(".old"));
  // Versions whose executable is gone are forgotten; other processes' marks stay.
  (void)changeState([&](InstallState& s) {
    auto gone = [&](const std::string& v) { return !isFile(AppExePath(v)); };
    auto end = std::remove_if(s.Good.begin(), s.Good.end(), gone);
    // Returning false skips the write when nothing was dropped, unless install.json is missing.
    if (end == s.Good.end()) return false;
    s.Good.erase(end, s.Good.end());
    return true;
  });
}

Result<bool> Install::UpdateStarter(const fs::path& source, const std::string& runningVersion) const {
  const fs::path starter = StarterExe();
  // A starter whose generation is above 1 (UpdateStarter writes 2) is kept; false tells the caller
  // nothing was replaced. A missing starter file is replaced whatever the state says.
  if (isFile(starter) && State().Starter > 1) return false;
  const fs::path next = fs::path(starter).concat(".new");
  const fs::path old = fs::path(starter).concat(".old");
  // The new starter is copied beside the current one first, without a release check, so the swap
  // below is two renames.
  if (auto st = copyFileAtomic(source, next, nullptr); !st) return fail(st.error());
  // Clears any earlier ".old" so that the rename aside does not collide with it.
  removeQuietly(old);
  const bool hadStarter = isFile(starter);
  if (hadStarter) {
    // If moving the current starter aside fails, the new copy is discarded and the starter stays
    // as it was.
    if (auto st = renameRetry(starter, old); !st) {
      removeQuietly(next);
      return fail(st.error());
    }
  }
  if (auto st = renameRetry(next, starter); !st) {
    // Best effort to restore the previous starter; a failure here is not reported beyond the
    // rename error.
    if (hadStarter) (void)renameRetry(old, starter);
    return fail(st.error());
  }
  removeQuietly(old);  // the old starter may still run (Windows): then it stays until the next prune
  // The state is written after the file is in place, so a failing save returns an error although
  // the starter was already replaced.
  auto saved = changeState([&](InstallState& s) {
    s.Starter = 2;
    s.StarterVersion = runningVersion;
    return true;
  });
  if (!saved) return fail(saved.error());
  return true;
}

Outcome Install::CreateShortcuts() const { return os::createShortcuts(StarterExe(), root_); }
void Install::RemoveShortcuts() const { os::removeShortcuts(); }

Outcome Install::RegisterUninstall(const std::string& version) const {
  std::error_code ec;
  auto size = fs::file_size(AppExePath(version), ec);
  // A size that cannot be read is reported as 0.
  return os::registerUninstall(StarterExe(), root_, version, ec ? 0 : EstimatedSizeKiB(static_cast<int64_t>(size)));
}

void Install::Unregister() const { os::unregisterInstall(); }

std::vector<fs::path> Install::OwnEntries() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = sys::pathText(it->path().filename());
    std::string lower = asciiLower(name);
    const std::string exe = asciiLower(os::kInstalledExeName);
    // Names are matched ignoring ASCII case. Any entry starting with "app-" counts, even one that
    // is not a valid version folder.
    if (lower == exe || lower == exe + ".new" || lower == exe + ".old" || lower == kInstallStateFile ||
        lower == kStateLockFile || lower == ".starter.lock" || lower == "packages" || lower.starts_with("app-"))
      out.push_back(it->path());
  }
  return out;
}

}  // namespace drovelin::install
