/*
 * Keeps a cache of server mod archives, each named by its lowercase SHA-256, and installs the
 * listed ones into the game's mods folder. Open admits one ModStore per process at a time, waiting
 * until the previous one is destroyed. Plan validates the whole list, takes mods the player
 * already has into the cache and returns the entries still to download; Store streams each
 * download into a temporary file while hashing it; Activate removes unlisted files from the mods
 * folder, copies the listed mods in from the cache and prunes the cache. Digests are remembered
 * per path, size and write time, and files are written under temporary names and renamed into
 * place.
 */
#include "mods/modstore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/digest.h"
#include "core/files.h"
#include "core/strf.h"
#include "core/unicode.h"
#include "mods/coremod.h"
#include "platform/sys.h"

namespace drovelin::mods {

namespace fs = std::filesystem;

// Tag carried by digest mismatches from Store and copyFileVerified; Activate tests for it to tell
// a damaged cache copy from other install failures.
const ErrorTag kErrHashMismatch{"sha256 mismatch", ErrorKind::InvalidInput};

namespace {

// A download left behind by a crash is deleted once it is this old.
constexpr auto kStaleTemp = std::chrono::hours(1);
// Read size when hashing or copying a file that is already on disk.
constexpr size_t kFileChunk = 1 << 20;
// Caps the reported free space so it fits int64_t with room for the subtraction in checkFreeSpace.
constexpr int64_t kMaxFreeBytes = int64_t{1} << 62;

// ---- one ModStore per process ----------------------------------------------------------------

struct OpenGate {
  std::mutex mu;  // guards: open
  std::condition_variable_any cv;
  // True while a ModStore exists; Open waits on cv until it is false, and the destructor clears it
  // and notifies.
  bool open = false;
};

// A function-local static, built on first use and shared by every thread.
OpenGate& openGate() {
  static OpenGate g;
  return g;
}

// ---- hash memory -----------------------------------------------------------------------------

struct HashMemory {
  std::mutex mu;  // guards: byKey
  // Maps a hashKey to the digest last computed or written for it, in lowercase hex.
  std::unordered_map<std::string, std::string> byKey;
};

HashMemory& hashMemory() {
  static HashMemory m;
  return m;
}

// Counts whole-file hash passes; fileHashReads exposes it, so a caller can see whether the memory
// spared a read.
std::atomic<int64_t> gHashReads{0};

// "path|size|mtime-ns"; nullopt when the file cannot be examined.
std::optional<std::string> hashKey(const fs::path& path) {
  // A file whose size or write time changed gets a new key, so an old digest is not applied to it;
  // status follows symlinks, and anything but a regular file gives nullopt.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  fs::file_time_type mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                fs::file_time_type::clock::to_sys(mtime).time_since_epoch())
                .count();
  return strf("%s|%d|%d", sys::pathText(path), static_cast<int64_t>(size), static_cast<int64_t>(ns));
}

// Hexadecimal digests compare without regard to letter case.
bool sameHex(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// Falls back to EIO because stream failures need not set errno.
int lastErrno() { return errno != 0 ? errno : EIO; }

// ---- temporary files -------------------------------------------------------------------------

// 16 random hexadecimal digits: names nobody can guess or collide with.
std::string randomPart() {
  std::string raw = randomBytes(8);
  return hexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// A file being written under a random temporary name. It is closed and deleted unless commit()
// renamed it to its final name, so nothing partial is ever left behind or takes a final name.
class TempFile {
 public:
  // The temporary name is made in `dir`, which callers set to the target's own folder, so commit
  // is a rename within one folder.
  TempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix)
      : path_(dir / sys::pathFromText(strf("%s%s%s", prefix, randomPart(), suffix))) {}
  // An uncommitted file is closed first and then removed; removal errors are ignored.
  ~TempFile() {
    if (committed_) return;
    if (out_.is_open()) out_.close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }

  Outcome open() {
    errno = 0;
    out_.open(path_, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out_) return fail(errnoError(strf("create %s", path_), lastErrno()));
    return ok();
  }
  Outcome write(const char* data, size_t n) {
    errno = 0;
    out_.write(data, static_cast<std::streamsize>(n));
    if (!out_) return fail(errnoError(strf("write %s", path_), lastErrno()));
    return ok();
  }
  // Closes the file and renames it over `dst`.
  Outcome commit(const fs::path& dst) {
    errno = 0;
    // Closing flushes the buffer, so a write error that only shows then is caught before the file
    // takes its final name; committed_ is set only after the rename succeeds, so any failure
    // leaves the destructor to delete the temporary file.
    out_.close();
    if (out_.fail()) return fail(errnoError(strf("close %s", path_), lastErrno()));
    if (int err = sys::replaceFile(path_, dst); err != 0)
      return fail(errnoError(strf("rename %s to %s", path_, dst), err));
    committed_ = true;
    return ok();
  }

 private:
  fs::path path_;
  std::ofstream out_;
  bool committed_ = false;
};

// Reads a file in chunks; `sink` sees every chunk.
using ChunkSink = std::function<Outcome(const char*, size_t)>;

// The stream is returned by move; errno is cleared so a failure that leaves it unset reports EIO.
Result<std::ifstream> openForReading(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoError(strf("open %s", path), lastErrno()));
  return in;
}

// Feeds the rest of the open file `in` (named `path` in errors) to `sink`.
Outcome readChunks(std::ifstream& in, const fs::path& path, const ChunkSink& sink) {
  std::vector<char> buf(kFileChunk);
  for (;;) {
    errno = 0;
    // A final short chunk sets eof and gcount tells how much arrived; bad() is the only read
    // error. An empty file ends at once without calling sink, and a sink failure stops the loop
    // and is returned as it is.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (in.bad()) return fail(errnoError(strf("read %s", path), lastErrno()));
    if (n > 0) {
      if (auto st = sink(buf.data(), n); !st) return st;
    }
    if (in.eof() || n == 0) return ok();
  }
}

Outcome readChunks(const fs::path& path, const ChunkSink& sink) {
  auto in = openForReading(path);
  if (!in) return fail(in.error());
  return readChunks(*in, path, sink);
}

// Follows symlinks; `size` is filled only for a regular file whose size could be read, and any
// error gives false.
bool isRegularFile(const fs::path& p, int64_t* size = nullptr) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return false;
  if (size) {
    uintmax_t n = fs::file_size(p, ec);
    if (ec) return false;
    *size = static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

// ---- free space ------------------------------------------------------------------------------

std::optional<int64_t> systemFreeBytes(const fs::path& dir) {
  std::error_code ec;
  fs::space_info info = fs::space(dir, ec);
  // An unknown amount (an error or the all-ones value) gives nullopt, which checkFreeSpace treats
  // as enough.
  if (ec || info.available == static_cast<uintmax_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(std::min<uintmax_t>(info.available, kMaxFreeBytes));
}

Outcome checkFreeSpace(const FreeBytesFn& freeBytes, const fs::path& dir, int64_t need, const std::string& what) {
  std::optional<int64_t> free = freeBytes ? freeBytes(dir) : systemFreeBytes(dir);
  if (!free) return ok();
  // Passes when at least kKeepFree would remain after `need`; the message shows negative free
  // space as 0.
  if (*free - need >= kKeepFree) return ok();
  return fail(errorf("not enough free disk space: %s needs %s in %s, and the drive has %s free", what,
                     humanBytes(need), dir, humanBytes(std::max<int64_t>(*free, 0))));
}

// ---- hash memory -----------------------------------------------------------------------------

int64_t fileHashReads() { return gHashReads.load(); }

Result<std::string> fileSHA256(const fs::path& path) {
  // Every call reads the whole file, and the counter rises even when opening then fails.
  gHashReads.fetch_add(1);
  Sha256Stream hash;
  auto st = readChunks(path, [&](const char* p, size_t n) {
    hash.update(std::string_view(p, n));
    return ok();
  });
  if (!st) return fail(st.error());
  return hexLower(hash.finish());
}

bool sameFileHash(const fs::path& path, const std::string& hash) {
  // Gives false when the file cannot be examined or read, which cachedOK treats the same as wrong
  // content.
  auto key = hashKey(path);
  if (!key) return false;
  HashMemory& m = hashMemory();
  {
    std::lock_guard lock(m.mu);
    // A remembered digest answers without reading; the comparison ignores letter case.
    if (auto it = m.byKey.find(*key); it != m.byKey.end()) return sameHex(it->second, hash);
  }
  // Hashed outside the lock: other files may be checked meanwhile.
  auto got = fileSHA256(path);
  if (!got) return false;
  {
    std::lock_guard lock(m.mu);
    // Two threads hashing the same unchanged file may both store here, each with the digest of the
    // same bytes.
    m.byKey[*key] = *got;
  }
  return sameHex(*got, hash);
}

// Records a digest known from writing the file, so the next sameFileHash on it needs no read.
void noteFileHash(const fs::path& path, const std::string& hash) {
  auto key = hashKey(path);
  if (!key) return;
  HashMemory& m = hashMemory();
  std::lock_guard lock(m.mu);
  m.byKey[*key] = asciiLower(hash);
}

// Sets the write time to now, which Prune uses to keep recently used archives. Because the key
// holds the write time, a remembered digest is taken out under the old key and put back under the
// new one; a file that cannot be keyed afterwards loses its entry.
void touchFile(const fs::path& path) {
  auto key = hashKey(path);
  if (!key) return;
  HashMemory& m = hashMemory();
  std::optional<std::string> known;
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.byKey.find(*key); it != m.byKey.end()) {
      known = std::move(it->second);
      m.byKey.erase(it);
    }
  }
  std::error_code ec;
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  if (!known) return;
  if (auto moved = hashKey(path)) {
    std::lock_guard lock(m.mu);
    m.byKey[*moved] = std::move(*known);
  }
}

// ---- file helpers ----------------------------------------------------------------------------

Outcome copyFileVerified(const fs::path& src, const fs::path& dst, const std::string& hash) {
  auto in = openForReading(src);
  if (!in) return fail(in.error());
  // The temporary copy is made in the destination's folder; on any failure TempFile deletes it and
  // `dst` stays as it was.
  TempFile tmp(dst.parent_path(), kTempPrefix, "");
  if (auto st = tmp.open(); !st) return st;
  Sha256Stream sha;
  // Copying and hashing in one pass makes the digest describe exactly the bytes written.
  auto st = readChunks(*in, src, [&](const char* p, size_t n) {
    sha.update(std::string_view(p, n));
    return tmp.write(p, n);
  });
  if (!st) return st;
  std::string got = hexLower(sha.finish());
  if (!sameHex(got, hash))
    return fail(errorf("%s: sha256 mismatch (got %s, want %s)", src, got, hash).tagged(kErrHashMismatch));
  if (auto c = tmp.commit(dst); !c) return c;
  // The new copy's digest is already known, so it is remembered without a second read.
  noteFileHash(dst, hash);
  return ok();
}

// Returns the entry named exactly `name` at once; otherwise the case-insensitive match lowest in
// byte order, so "MOD.zip" wins over "Mod.zip". An unreadable folder gives nullopt; an error while
// listing stops the scan and keeps the best match so far.
std::optional<fs::path> existingCaseInsensitive(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = sys::pathText(it->path().filename());
    if (entry == name) return it->path();
    // Several matches (possible where the system tells case apart): the first in byte order,
    // so the choice does not depend on the listing order.
    if (unicode::equalFold(entry, name) && (!best || entry < *best)) best = entry;
  }
  if (!best) return std::nullopt;
  return dir / sys::pathFromText(*best);
}

// ---- the store -------------------------------------------------------------------------------

Result<std::unique_ptr<ModStore>> ModStore::Open(Options opt, std::stop_token stop) {
  OpenGate& g = openGate();
  {
    std::unique_lock lock(g.mu);
    // wait returns false only when a stop is requested while the gate is still taken.
    if (!g.cv.wait(lock, stop, [&] { return !g.open; }))
      return fail(Error("stopped while waiting for the previous join to finish with the mods", ErrorKind::Canceled));
    g.open = true;
  }
  return std::unique_ptr<ModStore>(new ModStore(std::move(opt)));
}

ModStore::ModStore(Options opt) : opt_(std::move(opt)) {
  // A non-positive limit means the default, and a missing free-space function means the system's.
  if (opt_.cacheLimit <= 0) opt_.cacheLimit = kCacheLimit;
  if (!opt_.freeBytes) opt_.freeBytes = systemFreeBytes;
}

ModStore::~ModStore() {
  OpenGate& g = openGate();
  {
    std::lock_guard lock(g.mu);
    g.open = false;
  }
  // Notified after unlocking; each waiter rechecks `open` under the lock.
  g.cv.notify_all();
}

fs::path ModStore::cachePath(const ModListEntry& e) const {
  // Named by the hash alone, so one archive serves every server that lists the same content under
  // any file name; callers validate the entry first, so the hash is 64 hex digits before it
  // becomes a path.
  return opt_.cacheDir / sys::pathFromText(asciiLower(e.hash) + ".zip");
}

fs::path ModStore::installedPath(const ModListEntry& e) const {
  // A file already present under another case of the name is used, so no second copy appears
  // beside it.
  if (auto found = existingCaseInsensitive(opt_.modsDir, e.fileName)) return *found;
  return opt_.modsDir / sys::pathFromText(e.fileName);
}

namespace {

bool cached(const ModStore& s, const ModListEntry& e) {
  // Checks the size only; cachedOK adds the hash.
  int64_t size = 0;
  return isRegularFile(s.cachePath(e), &size) && size == e.fileSize;
}

// The cache copy exists with the right size and hash; one of the right size but the wrong
// content is deleted so that it is downloaded again.
bool cachedOK(const ModStore& s, const ModListEntry& e) {
  if (!cached(s, e)) return false;
  fs::path p = s.cachePath(e);
  if (sameFileHash(p, e.hash)) return true;
  std::error_code ec;
  fs::remove(p, ec);
  return false;
}

bool installedOK(const ModStore& s, const ModListEntry& e) {
  fs::path p = s.installedPath(e);
  int64_t size = 0;
  // The size is checked first, so a file of the wrong size is never hashed.
  return isRegularFile(p, &size) && size == e.fileSize && sameFileHash(p, e.hash);
}

// Names and hashes of the server's list steer paths in both folders: every entry is checked
// before a path is made from it.
Outcome validateAll(const std::vector<ModListEntry>& entries) {
  for (const ModListEntry& e : entries)
    if (auto st = ValidateModEntry(e); !st) return st;
  return ok();
}

}  // namespace

Result<std::vector<ModListEntry>> ModStore::Plan(const std::vector<ModListEntry>& entries) {
  // The whole list is judged before anything is written, so a refused list leaves no trace.
  std::unordered_set<std::string> seen;
  int64_t total = 0;
  for (const ModListEntry& e : entries) {
    if (auto st = ValidateModEntry(e); !st) return fail(st.error());
    // Names are compared folded, so "Map.zip" and "map.ZIP" count as one mod, as they would land
    // on one installed file.
    if (!seen.insert(unicode::foldCase(e.fileName)).second)
      return fail(Error(strf("duplicate mod %q in server list", e.fileName), ErrorKind::InvalidInput));
    total += e.fileSize;  // each size is at most 8 GiB, so this cannot overflow before the check
    if (total > kMaxServerMods)
      return fail(Error(strf("the server's mods add up to more than %s, the most the launcher accepts for one server",
                             humanBytes(kMaxServerMods)),
                        ErrorKind::InvalidInput));
  }
  // The cache folder is created only after the whole list has passed.
  if (auto st = makeDirs(opt_.cacheDir, 0755); !st) return fail(st.error());

  std::vector<ModListEntry> need;
  int64_t downloadTotal = 0;
  for (const ModListEntry& e : entries) {
    // An installed copy with the right size and hash needs no download.
    if (installedOK(*this, e)) {
      if (!cached(*this, e)) {
        // The player has it already: take it into the cache instead of downloading it.
        // A failure only means it is not cached; the installed copy serves this session.
        fs::path src = installedPath(e);
        std::ifstream in(src, std::ios::binary);
        int64_t size = 0;
        // The installed file goes through Store, which hashes it again and writes the cache copy;
        // a read at end of data gives 0 bytes and Store fails, which is ignored here.
        if (in && isRegularFile(src, &size) && size == e.fileSize) {
          (void)Store(
              e,
              [&](char* buf, size_t n) -> Result<size_t> {
                in.read(buf, static_cast<std::streamsize>(n));
                if (in.bad()) return fail(errnoError(strf("read %s", src), EIO));
                return static_cast<size_t>(in.gcount());
              },
              nullptr);
        }
      }
      continue;
    }
    // A cache copy of the right size but the wrong hash is deleted by cachedOK and lands in the
    // download list.
    if (cachedOK(*this, e)) continue;
    // A protected mod the player lacks cannot be downloaded, so the whole plan fails.
    if (e.isProtected)
      return fail(errorf("the server requires the protected mod %q, which it does not distribute; get it from the "
                         "server owner and put it into %s",
                         e.fileName, opt_.modsDir));
    need.push_back(e);
    downloadTotal += e.fileSize;
  }
  // The free-space check covers the sum of all downloads; with nothing to download it is skipped.
  if (downloadTotal > 0) {
    if (auto st = checkFreeSpace(opt_.freeBytes, opt_.cacheDir, downloadTotal, "downloading the server's mods"); !st)
      return fail(st.error());
  }
  return need;
}

Outcome ModStore::Store(const ModListEntry& e, const ReadFn& read, const std::function<void(int64_t)>& progress) {
  // The entry is validated again since Store can be called on its own, and space is checked for
  // this mod alone.
  if (auto st = ValidateModEntry(e); !st) return st;
  if (auto st = makeDirs(opt_.cacheDir, 0755); !st) return st;
  if (auto st = checkFreeSpace(opt_.freeBytes, opt_.cacheDir, e.fileSize, "mod " + e.fileName); !st) return st;

  TempFile tmp(opt_.cacheDir, "dl-", ".tmp");
  if (auto st = tmp.open(); !st) return st;
  Sha256Stream sha;
  std::vector<char> buf(kDownloadChunk);
  int64_t got = 0;
  // Each read asks for at most kDownloadChunk bytes and never beyond fileSize, so extra data from
  // the reader is never taken; a zero-size mod skips the loop and only the digest of empty data is
  // compared.
  while (got < e.fileSize) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kDownloadChunk), e.fileSize - got));
    auto n = read(buf.data(), want);
    if (!n) return fail(errorf("mod %s: %w", e.fileName, n.error()));
    // A zero-byte read before fileSize is reached means the data ended early.
    if (*n == 0)
      return fail(errorf("mod %s: %w", e.fileName,
                         Error(strf("unexpected end of data after %d of %d bytes", got, e.fileSize),
                               ErrorKind::Network)));
    if (*n > want) return fail(errorf("mod %s: the reader returned more bytes than asked for", e.fileName));
    if (auto st = tmp.write(buf.data(), *n); !st) return st;
    sha.update(std::string_view(buf.data(), *n));
    got += static_cast<int64_t>(*n);
    // progress receives the total bytes so far, not the chunk size.
    if (progress) progress(got);
  }
  std::string digest = hexLower(sha.finish());
  if (!sameHex(digest, e.hash))
    return fail(errorf("mod %s: sha256 mismatch (got %s, want %s)", e.fileName, digest, e.hash).tagged(kErrHashMismatch));
  fs::path dst = cachePath(e);
  // Only a matching download takes its cache name; a mismatch returns before commit, so TempFile
  // deletes it.
  if (auto st = tmp.commit(dst); !st) return st;
  noteFileHash(dst, e.hash);
  return ok();
}

Result<ModContents> ModStore::Inspect(const ModListEntry& e) {
  if (auto st = ValidateModEntry(e); !st) return fail(st.error());
  // The installed copy is preferred; a bad cache copy is deleted by cachedOK and then reported
  // missing.
  if (installedOK(*this, e)) return InspectModZip(installedPath(e));
  if (cachedOK(*this, e)) return InspectModZip(cachePath(e));
  return fail(Error(strf("mod %s is missing from the cache", e.fileName), ErrorKind::NotFound));
}

ModStore::Activation ModStore::Activate(const std::vector<ModListEntry>& entries) {
  Activation out;
  // A refused list touches neither folder.
  if (auto st = validateAll(entries); !st) {
    out.result = st;
    return out;
  }
  if (auto st = makeDirs(opt_.modsDir, 0755); !st) {
    out.result = st;
    return out;
  }
  // The work runs in a lambda so that the touching and pruning below follow success and failure
  // alike.
  out.result = [&]() -> Outcome {
    std::unordered_set<std::string> wanted;
    for (const ModListEntry& e : entries) wanted.insert(unicode::foldCase(e.fileName));
    // Files the server does not list go; folders are the player's business and stay.
    std::error_code ec;
    fs::directory_iterator it(opt_.modsDir, ec);
    if (ec) return fail(errnoError(strf("read %s", opt_.modsDir), ec.value()));
    std::vector<fs::path> stray;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(errnoError(strf("read %s", opt_.modsDir), ec.value()));
      std::error_code sec;
      // symlink_status does not follow links, so only real folders are kept; a link to a folder is
      // judged and removed as a file.
      if (fs::is_directory(it->symlink_status(sec))) continue;
      // Names are compared folded, as Plan does for duplicates and installedPath for finding
      // files.
      if (!wanted.contains(unicode::foldCase(sys::pathText(it->path().filename())))) stray.push_back(it->path());
    }
    // Removal waits until the listing ends, so the folder is not changed while it is iterated; a
    // file that cannot be removed becomes a warning, not a failure.
    for (const fs::path& p : stray) {
      std::error_code rec;
      fs::remove(p, rec);
      if (rec)
        out.warnings.push_back(
            strf("could not remove old mod %s: %v", sys::pathText(p.filename()),
                 errnoError(strf("remove %s", p), rec.value())));
    }

    for (const ModListEntry& e : entries) {
      // Mods already installed with the right size and hash are left in place.
      if (installedOK(*this, e)) continue;
      fs::path src = cachePath(e);
      std::error_code sec;
      fs::file_status st = fs::status(src, sec);
      if (sec || !fs::exists(st))
        return fail(errorf("mod %s missing from cache: %w", e.fileName,
                           errnoError(strf("stat %s", src), sec ? sec.value() : ENOENT)));
      // Free space is checked for each copy separately, just before it is made.
      if (auto free = checkFreeSpace(opt_.freeBytes, opt_.modsDir, e.fileSize, "installing mod " + e.fileName); !free)
        return free;
      if (auto c = copyFileVerified(src, installedPath(e), e.hash); !c) {
        // A mismatch while copying means the cache copy itself is bad: it is deleted so the next
        // join downloads it again.
        if (c.error().is(kErrHashMismatch)) {
          std::error_code rec;
          fs::remove(src, rec);
          return fail(Error::withCause(
              strf("the cached copy of mod %s was damaged and has been deleted; join again to download it again",
                   e.fileName),
              c.error()));
        }
        return fail(errorf("could not install mod %s (is BeamNG.drive using it? restart the game): %w", e.fileName,
                           c.error()));
      }
    }
    return ok();
  }();
  // Mark the session's archives as used whatever happened, so that pruning takes older ones.
  for (const ModListEntry& e : entries) touchFile(cachePath(e));
  Prune();
  return out;
}

void ModStore::Prune() {
  // Falls back to the default limit in the same way as the constructor.
  const int64_t limit = opt_.cacheLimit > 0 ? opt_.cacheLimit : kCacheLimit;
  std::error_code ec;
  fs::directory_iterator it(opt_.cacheDir, ec);
  if (ec) return;
  struct Cached {
    fs::path path;
    int64_t size;
    fs::file_time_type mtime;
  };
  std::vector<Cached> files;
  int64_t total = 0;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing abandons pruning; stale temporary files met before it are already
    // deleted.
    if (ec) return;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    auto size = it->file_size(fec);
    if (fec) continue;
    auto mtime = it->last_write_time(fec);
    if (fec) continue;
    // Temporary files older than kStaleTemp are deleted and not counted; younger ones count toward
    // the total like any archive.
    if (sys::pathText(it->path().filename()).ends_with(".tmp") && now - mtime > kStaleTemp) {
      fs::remove(it->path(), fec);
      continue;
    }
    files.push_back({it->path(), static_cast<int64_t>(size), mtime});
    total += static_cast<int64_t>(size);
  }
  // Oldest write time first, so archives touched by the last Activate go last. With a 10 GiB limit
  // and files of 4, 5 and 6 GiB from oldest to newest, the 15 GiB total drops to 11 and then 6,
  // deleting the first two.
  std::sort(files.begin(), files.end(), [](const Cached& a, const Cached& b) { return a.mtime < b.mtime; });
  for (const Cached& f : files) {
    if (total <= limit) break;
    std::error_code rec;
    // A file that cannot be removed stays counted, so the loop goes on to newer files.
    if (fs::remove(f.path, rec) && !rec) total -= f.size;
  }
}

}  // namespace drovelin::mods
