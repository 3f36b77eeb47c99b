/*
 * Provides the mod-folder file operations, a builder for uncompressed zip archives, and the
 * install of the launcher's own mod archive into the game's user folder. FileOps turns filesystem
 * calls into errno-style integers, where zero means success. InstallCoreMod and
 * DetectOtherMultiplayerMod make every file access through a FileOps, so another FileOps can be
 * passed in their place. storedZip writes the same bytes for the same entries, IsPlaceholder reads
 * archives back through zipNames, and digestText combines the two to label an archive.
 */
#include "mods/coremod.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/files.h"
#include "core/strf.h"
#include "game/detect.h"
#include "mods/modcheck.h"
#include "platform/sys.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace drovelin::mods {

namespace fs = std::filesystem;

// ---- file operations -------------------------------------------------------------------------

int FileOps::makeDirs(const fs::path& dir, unsigned mode) { return sys::makeDirs(dir, mode); }

Result<std::string> FileOps::read(const fs::path& file) { return drovelin::readFile(file); }

int FileOps::createNew(const fs::path& file) {
#ifdef _WIN32
  int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  // _wopen may leave errno at zero, so EIO stands in for it; a nonzero return must always mean
  // failure.
  if (fd < 0) return errno ? errno : EIO;
  ::_close(fd);
  return 0;
#else
  // O_EXCL makes the call fail with EEXIST when the name is taken, which is what createTemp's
  // retry loop tests for. The file is closed empty and filled later by write.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
#endif
}

int FileOps::write(const fs::path& file, std::string_view data) {
  // The game only reads the mod; everyone may read it, as with the other files of the folder.
  return sys::writeWholeFile(file, data, 0644);
}

int FileOps::rename(const fs::path& from, const fs::path& to) { return sys::replaceFile(from, to); }

int FileOps::remove(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  // A missing file leaves ec clear, so removing nothing returns 0. An error code whose value is
  // zero is mapped to EIO.
  return ec ? (ec.value() ? ec.value() : EIO) : 0;
}

std::optional<std::vector<DirEntry>> FileOps::list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    // symlink_status is used, so a link to a folder is listed as not a folder. A status error also
    // marks the entry as not a folder.
    fs::file_status st = it->symlink_status(sec);
    out.push_back(DirEntry{sys::pathText(it->path().filename()), !sec && fs::is_directory(st)});
  }
  // An error at any step of the walk discards the whole listing, not only the remaining entries.
  if (ec) return std::nullopt;
  // Sorting by name makes the order of the results independent of the order the filesystem returns
  // them in.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

FileOps& realFileOps() {
  // This is a function-local static, so it is built once and the same object is handed to every
  // caller.
  static FileOps ops;
  return ops;
}

// ---- zip archives ----------------------------------------------------------------------------

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;

// 2025-01-01 00:00:00 in the archive's MS-DOS date and time fields.
constexpr uint16_t kDosDate = ((2025 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kDosTime = 0;
// Unix creator with a regular file of mode 0644 in the high half of the external attributes.
constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr uint32_t kExternalAttrs = uint32_t{0100644} << 16;
constexpr uint16_t kVersionStored = 10;

uint32_t crc32(std::string_view data) {
  // The lookup table is built on the first call and reused afterwards; the result is the checksum
  // each zip header records.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The values are written little-endian: put16 of 0x1234 appends 0x34 and then 0x12, and put32
// writes its low half first.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

bool namedIn(std::string_view name, std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return asciiEqualFold(name, n); });
}

}  // namespace

std::string storedZip(std::span<const ZipEntry> entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    // This records where this entry's local header starts; the central directory needs it to find
    // the entry.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = crc32(e.data);
    uint32_t size = static_cast<uint32_t>(e.data.size());
    uint16_t nameLen = static_cast<uint16_t>(e.name.size());
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Bit 0x0800 is set only when the name has a byte of 0x80 or above, so plain ASCII names carry
    // no flag.
    uint16_t flags = ascii ? 0 : 0x0800;  // names in UTF-8

    put32(out, kLocalHeaderSig);
    put16(out, kVersionStored);
    put16(out, flags);
    put16(out, 0);  // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // The data is stored uncompressed, so the compressed size and the uncompressed size are the
    // same value.
    put32(out, size);
    put32(out, size);
    put16(out, nameLen);
    put16(out, 0);  // extra
    out += e.name;
    out += e.data;

    // The central record repeats the local header's fields and adds the Unix attributes and the
    // offset. It is gathered separately and appended after all the data.
    put32(central, kCentralHeaderSig);
    put16(central, kMadeByUnix);
    put16(central, kVersionStored);
    put16(central, flags);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, nameLen);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, kExternalAttrs);
    put32(central, offset);
    central += e.name;
  }
  // The end record gives the entry count twice (on this disk and in total), the size and start of
  // the central directory, and an empty comment.
  uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

std::string placeholderArchive() {
  const ZipEntry entries[] = {
      {std::string(kPlaceholderMarker),
       "This build of Drovelin carries a placeholder instead of its in-game mod.\n"
       "Multiplayer sessions need a build made with the in-game mod.\n"},
  };
  // The date and time fields are fixed, so this archive comes out byte-identical on every build.
  return storedZip(entries);
}

bool IsPlaceholder(std::string_view archive) {
  auto names = zipNames(archive);
  // An archive that zipNames cannot read counts as a placeholder, so digestText reports
  // kPlaceholderDigest for it too.
  if (!names) return true;
  return std::find(names->begin(), names->end(), kPlaceholderMarker) != names->end();
}

std::string digestText(std::string_view archive) {
  if (IsPlaceholder(archive)) return std::string(kPlaceholderDigest);
  Sha256 d = sha256(archive);
  // hexLower is given the digest with a length of 6 and prefixed with "sha256:".
  return "sha256:" + hexLower(d.data(), 6);
}

// ---- installing ------------------------------------------------------------------------------

fs::path coreModPath(std::string_view userFolder) {
  return sys::pathFromText(userFolder) / std::string(game::kModsDir) / std::string(game::kOwnModArchive);
}

namespace {

// Creates a temporary file with a fresh random name in `dir`, never reusing an existing one.
Result<fs::path> createTemp(FileOps& ops, const fs::path& dir) {
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string r = randomBytes(4);
    uint32_t n = 0;
    // The four random bytes become an unsigned number written in decimal. For example, a value of
    // 305419896 gives kTempPrefix followed by "305419896".
    std::memcpy(&n, r.data(), sizeof n);
    fs::path p = dir / (std::string(kTempPrefix) + std::to_string(n));
    err = ops.createNew(p);
    if (err == 0) return p;
    // Only a name collision is retried. Any other error ends the loop at once and is reported.
    if (err != EEXIST) break;
  }
  return fail(errnoError(strf("create temporary file in %s", dir), err));
}

}  // namespace

Result<bool> InstallCoreMod(std::string_view userFolder, std::string_view archive, FileOps& ops) {
  if (userFolder.empty()) return fail(Error("BeamNG.drive user folder not set", ErrorKind::InvalidInput));
  if (archive.empty()) return fail(Error("no embedded mod", ErrorKind::NotFound));

  fs::path target = coreModPath(userFolder);
  fs::path dir = target.parent_path();
  if (int err = ops.makeDirs(dir, 0755); err != 0) return fail(errnoError(strf("mkdir %s", dir), err));

  // An unreadable or missing target counts as different. An identical one returns false, and
  // nothing is written.
  if (auto current = ops.read(target); current && sha256(*current) == sha256(archive)) return false;

  // The new content goes to a temporary file in the same folder and then replaces the target by
  // rename, so the target is never left half written.
  auto tmp = createTemp(ops, dir);
  if (!tmp) return fail(tmp.error());
  if (int err = ops.write(*tmp, archive); err != 0) {
    ops.remove(*tmp);
    return fail(errnoError(strf("write %s", *tmp), err));
  }
  // Replacing a file the game holds open can fail here, which is why the message asks the player
  // to close the game.
  if (int err = ops.rename(*tmp, target); err != 0) {
    ops.remove(*tmp);
    Error cause = errnoError(strf("rename %s %s", *tmp, target), err);
    return fail(errorf("could not update %s (close BeamNG.drive and try again): %w", target, cause));
  }
  return true;
}

std::optional<std::string> installCoreModLogged(std::string_view userFolder, std::string_view archive,
                                                const std::function<void(std::string)>& log, FileOps& ops) {
  // With no user folder set, nothing is installed and no error is returned.
  if (userFolder.empty()) return std::nullopt;
  auto installed = InstallCoreMod(userFolder, archive, ops);
  if (!installed) {
    if (log) log(strf("error: installing Drovelin mod: %v", installed.error()));
    return "Could not install the Drovelin mod: " + installed.error().text();
  }
  // The log line is written only when the archive was actually replaced, not when it was already
  // current.
  if (*installed && log) log(strf("installed Drovelin mod into %s", coreModPath(userFolder)));
  return std::nullopt;
}

// ---- other multiplayer mods ------------------------------------------------------------------

std::vector<std::string> DetectOtherMultiplayerMod(std::string_view userFolder,
                                                   std::span<const std::string> otherModArchives, FileOps& ops) {
  std::vector<std::string> found;
  if (userFolder.empty()) return found;
  fs::path mods = sys::pathFromText(userFolder) / std::string(game::kModsDir);
  auto entries = ops.list(mods);
  if (!entries) return found;
  // Files directly in the mods folder are matched by name, ignoring ASCII case. Folders are
  // checked in the next pass.
  for (const DirEntry& e : *entries)
    if (!e.isDir && namedIn(e.name, otherModArchives)) found.push_back(e.name);
  for (const DirEntry& e : *entries) {
    if (!e.isDir || !asciiEqualFold(e.name, game::kOtherMultiplayerModsDir)) continue;
    auto inner = ops.list(mods / sys::pathFromText(e.name));
    if (!inner) continue;
    for (const DirEntry& f : *inner)
      if (!f.isDir && namedIn(f.name, otherModArchives)) found.push_back(e.name + "/" + f.name);
  }
  return found;
}

}  // namespace drovelin::mods
