/*
 * Validates a server's mod list entries and reads a zip archive's file names straight from its
 * central directory, then judges and counts them. zipNames finds the end record in the file's
 * tail, follows the ZIP64 locator when a field is at its maximum, checks that the directory sits
 * right before the end structures, and walks the central headers. The in-memory and on-disk
 * readers both feed it through a ReadAtFn. classifyZipNames lowercases each name, splits it with
 * zipPathSegments, refuses unsafe or launcher-owned paths through isDrovelinPath, and tallies
 * files, scripts, UI code, vehicles and levels; InspectModZip joins these for one file.
 */
#include "mods/modcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/strf.h"
#include "core/unicode.h"

namespace drovelin::mods {

namespace {

// ---- zip layout --------------------------------------------------------------------------------

constexpr int64_t kEndRecordSize = 22;
constexpr int64_t kMaxComment = 65535;
// The 22-byte end record may be followed by a comment of up to 65535 bytes, so it starts within
// the last 65557 bytes; a shorter file is read whole.
constexpr int64_t kTailSize = kEndRecordSize + kMaxComment;  // where the end record can start
constexpr int64_t kLocatorSize = 20;
// Signature, size, versions, disk numbers and the three fields read below (count, directory size,
// directory offset) all lie within these first 56 bytes.
constexpr int64_t kZip64RecordSize = 56;  // the part of the ZIP64 end record that is read
constexpr int64_t kCentralHeaderSize = 46;
// Caps that refuse an archive before its directory is read or its names stored: 32 MiB of central
// headers and 300000 entries.
constexpr uint64_t kMaxDirectorySize = uint64_t{32} << 20;
constexpr uint64_t kMaxEntries = 300'000;
// Caps the size shown in the message so that the cast to int64_t in tooLarge cannot overflow when
// a ZIP64 size field is near 2^64.
constexpr uint64_t kShownSizeCap = uint64_t{1} << 62;

constexpr std::array<char, 4> kEndSig = {'P', 'K', 5, 6};
constexpr std::array<char, 4> kLocatorSig = {'P', 'K', 6, 7};
constexpr std::array<char, 4> kZip64Sig = {'P', 'K', 6, 6};
constexpr std::array<char, 4> kCentralSig = {'P', 'K', 1, 2};

// Little-endian read of `width` bytes, building from the last byte down: bytes 0x34 0x12 with
// width 2 give 0x12, then 0x1234.
uint64_t le(const char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint16_t le16(const char* p) { return static_cast<uint16_t>(le(p, 2)); }
uint32_t le32(const char* p) { return static_cast<uint32_t>(le(p, 4)); }
uint64_t le64(const char* p) { return le(p, 8); }

// Compares the four bytes at `p`; each caller reads at an offset that leaves at least four bytes
// in its buffer.
bool hasSig(const char* p, const std::array<char, 4>& sig) { return std::equal(sig.begin(), sig.end(), p); }

Error notAZip() { return Error("it is not a valid zip file", ErrorKind::InvalidInput); }

Error tooLarge(uint64_t entries, uint64_t dirSize) {
  int64_t shown = static_cast<int64_t>(std::min(dirSize, kShownSizeCap));
  return Error(strf("its file list is too large (%d entries, %s)", entries, humanBytes(shown)), ErrorKind::InvalidInput);
}

// ---- names ---------------------------------------------------------------------------------------

constexpr std::string_view kNamePunctuation = " .,_-+=~!#@&'()[]";

// Besides the listed punctuation, a code point passes only when Unicode calls it a letter, decimal
// digit or non-spacing mark, so slash, backslash, colon, double quote and control characters are
// refused.
bool allowedInName(char32_t c) {
  if (c < 0x80 && kNamePunctuation.find(static_cast<char>(c)) != std::string_view::npos) return true;
  return unicode::isLetter(c) || unicode::isDecimalDigit(c) || unicode::isNonSpacingMark(c);
}

std::string codePointText(char32_t c) { return fmt::format("U+{:04X}", static_cast<uint32_t>(c)); }

// Only the part before the first dot is judged, with trailing spaces dropped and upper-cased:
// "Aux.zip" and "nul .zip" give "AUX" and "NUL" and are refused, "console.zip" gives "CONSOLE" and
// passes; COM or LPT with one ASCII digit also counts.
bool isWindowsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up = unicode::upper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// The extension from the last "." (with the dot), or empty.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// Exactly 64 hexadecimal digits in either case, the length of a SHA-256 digest written out.
bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// ---- contents ------------------------------------------------------------------------------------

ojson ModContents::toJson() const {
  return ojson{{"files", files}, {"scripts", scripts}, {"uiCode", uiCode}, {"vehicles", vehicles}, {"levels", levels}};
}

// ---- mod list entries ----------------------------------------------------------------------------

std::string badModFileName(std::string_view name) {
  // The checks run in this order, so the first failing one names the reason; the length limit
  // counts bytes, not characters.
  if (name.empty() || name.size() > kMaxModFileName) return "it must be 1 to 128 bytes long";
  if (!unicode::validUtf8(name)) return "it is not valid UTF-8";
  if (name.front() == '.' || name.front() == ' ') return "it starts with a dot or a space";
  for (size_t i = 0; i < name.size();) {
    auto d = unicode::decodeOne(name.substr(i));  // valid: checked above
    if (!allowedInName(d->cp)) return "it contains the character " + codePointText(d->cp);
    i += d->len;
  }
  if (isWindowsDeviceName(name)) return "it is a device name on Windows";
  return {};
}

// Name rules first, then the extension compared without case ("Map.ZIP" passes), then the reserved
// prefix on the folded name, so "DroveLin-x.zip" is refused too.
Outcome ValidateModEntry(const protocol::ModListEntry& entry) {
  const std::string& name = entry.fileName;
  auto refuse = [](std::string text) { return fail(Error(std::move(text), ErrorKind::InvalidInput)); };
  if (std::string why = badModFileName(name); !why.empty())
    return refuse(strf("invalid mod file name %q: %s", name, why));
  if (!unicode::equalFold(extensionOf(name), ".zip")) return refuse(strf("mod %q is not a .zip file", name));
  if (unicode::foldCase(name).starts_with("drovelin"))
    return refuse(strf("mod %q has a name reserved for Drovelin", name));
  // An empty algorithm is taken as SHA-256; any name other than a case variant of "sha256" is
  // refused.
  if (!entry.hashAlgorithm.empty() && !unicode::equalFold(entry.hashAlgorithm, "sha256"))
    return refuse(strf("mod %q: unsupported hash algorithm %q", name, entry.hashAlgorithm));
  if (!isHex64(entry.hash)) return refuse(strf("mod %q: invalid sha256", name));
  // Sizes from 0 up to kMaxModSize (8 GiB) inclusive are accepted.
  if (entry.fileSize < 0) return refuse(strf("mod %q: invalid size", name));
  if (entry.fileSize > kMaxModSize)
    return refuse(strf("mod %q is %s, more than the %s the launcher accepts for one mod", name,
                       humanBytes(entry.fileSize), humanBytes(kMaxModSize)));
  return ok();
}

// ---- zip central directory -----------------------------------------------------------------------

Result<std::vector<std::string>> zipNames(const ReadAtFn& readAt, int64_t size) {
  // A file shorter than an end record with no comment cannot be a zip.
  if (size < kEndRecordSize) return fail(notAZip());

  // The end record is the last thing in the file, followed only by its comment.
  const int64_t tailLen = std::min(size, kTailSize);
  const int64_t tailStart = size - tailLen;
  std::string tail(static_cast<size_t>(tailLen), '\0');
  if (auto r = readAt(tail.data(), tail.size(), tailStart); !r) return fail(r.error());
  // A record at tail offset `at` ends the file when its 22 bytes plus the comment length stored at
  // byte 20 reach the tail's end: in a 1000-byte file with a 10-byte comment the record starts at
  // 968, and 968 + 22 + 10 = 1000.
  auto endsAtEof = [&](int64_t at) { return at + kEndRecordSize + le16(tail.data() + at + 20) == tailLen; };
  // The search runs backwards from the last place a record fits, so the record nearest the end is
  // found first.
  int64_t at = tailLen - kEndRecordSize;
  while (at >= 0 && !hasSig(tail.data() + at, kEndSig)) --at;
  if (at < 0 || !endsAtEof(at)) return fail(notAZip());
  // A comment that holds another record which would also end at the end of the file makes the
  // archive ambiguous: readers could disagree about its contents.
  for (int64_t q = at - 1; q >= 0; --q) {
    if (hasSig(tail.data() + q, kEndSig) && endsAtEof(q)) return fail(notAZip());
  }
  // From here the end record is read at fixed offsets: entry count at 10, directory size at 12,
  // directory offset at 16.
  const char* end = tail.data() + at;
  const int64_t endOffset = tailStart + at;

  uint64_t entries = le16(end + 10);
  uint64_t dirSize = le32(end + 12);
  uint64_t dirOffset = le32(end + 16);
  // A field at its maximum means the real value is in the ZIP64 end record, reached through the
  // 20-byte locator that must sit right before the end record.
  const bool zip64 = entries == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF;
  uint64_t dirEnd = static_cast<uint64_t>(endOffset);
  if (zip64) {
    if (endOffset < kLocatorSize) return fail(notAZip());
    const int64_t locatorOffset = endOffset - kLocatorSize;
    char locator[kLocatorSize];
    if (!readAt(locator, sizeof locator, locatorOffset) || !hasSig(locator, kLocatorSig)) return fail(notAZip());
    uint64_t recordOffset = le64(locator + 8);
    // The ZIP64 record must start early enough to fit its 56 read bytes before the locator;
    // testing the order first keeps the subtraction from wrapping.
    if (recordOffset > static_cast<uint64_t>(locatorOffset) ||
        static_cast<uint64_t>(locatorOffset) - recordOffset < kZip64RecordSize)
      return fail(notAZip());
    char record[kZip64RecordSize];
    // The record must carry the ZIP64 signature and state a size that ends it at the locator: with
    // the end record at 1000 the locator starts at 980, so a record at 900 must state 1000 - 900 -
    // 32 = 68, its 80 bytes less the 12 leading ones.
    if (!readAt(record, sizeof record, static_cast<int64_t>(recordOffset)) || !hasSig(record, kZip64Sig))
      return fail(notAZip());
    // The record (12 bytes of signature and size, then the rest) sits right before the locator.
    if (static_cast<uint64_t>(endOffset) - recordOffset - 32 != le64(record + 4)) return fail(notAZip());
    entries = le64(record + 32);
    dirSize = le64(record + 40);
    dirOffset = le64(record + 48);
    // With ZIP64 the central directory must end where the ZIP64 record starts instead of at the
    // end record.
    dirEnd = recordOffset;
  }
  // Limits are checked before the directory is allocated and read.
  if (dirSize > kMaxDirectorySize || entries > kMaxEntries) return fail(tooLarge(entries, dirSize));
  // The directory must fill the space up to dirEnd exactly, so no bytes lie between it and the end
  // structures.
  if (dirOffset > dirEnd || dirSize != dirEnd - dirOffset) return fail(notAZip());

  std::string dir(static_cast<size_t>(dirSize), '\0');
  // An empty directory is not read.
  if (!dir.empty()) {
    if (auto r = readAt(dir.data(), dir.size(), static_cast<int64_t>(dirOffset)); !r) return fail(r.error());
  }
  std::vector<std::string> names;
  uint64_t count = 0;
  size_t pos = 0;
  while (pos < dir.size()) {
    // Each central header is 46 fixed bytes followed by the name, extra field and comment, whose
    // lengths sit at offsets 28, 30 and 32.
    if (dir.size() - pos < kCentralHeaderSize || !hasSig(dir.data() + pos, kCentralSig)) return fail(notAZip());
    const char* h = dir.data() + pos;
    size_t nameLen = le16(h + 28);
    size_t total = kCentralHeaderSize + nameLen + le16(h + 30) + le16(h + 32);
    // A header whose variable parts run past the directory makes the archive invalid.
    if (total > dir.size() - pos) return fail(notAZip());
    // Past the limit only the count matters: the archive is refused below.
    if (++count <= kMaxEntries) names.emplace_back(h + kCentralHeaderSize, nameLen);
    pos += total;
  }
  // Without ZIP64 the entry count is only 16 bits wide, so the limit is checked on the headers.
  // A ZIP64 count is already within the limit, so more headers than it says is a bad archive.
  if (!zip64 && count > kMaxEntries) return fail(tooLarge(count, dirSize));
  // Without ZIP64 the stored count may have wrapped: 70000 headers store 70000 % 65536 = 4464,
  // which is accepted; a ZIP64 count must match exactly.
  if (zip64 ? count != entries : count % 65536 != entries) return fail(notAZip());
  return names;
}

// ---- paths ---------------------------------------------------------------------------------------

PathSegments zipPathSegments(std::string_view name) {
  PathSegments out;
  // NUL bytes, a name starting with either slash and a colon as second character as in "c:x" make
  // the name unsafe with no segments.
  if (name.find('\0') != std::string_view::npos || (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
      (name.size() >= 2 && name[1] == ':')) {
    out.safe = false;
    return out;
  }
  size_t start = 0;
  // `start <= size` lets the piece after the last separator be read; a trailing separator yields
  // an empty piece that is skipped, so "a//b/" gives {"a", "b"} and "./x" gives {"x"}.
  while (start <= name.size()) {
    size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = name.size();
    std::string_view piece = name.substr(start, stop - start);
    start = stop + 1;
    if (piece.empty() || piece == ".") continue;
    // Windows drops trailing dots and spaces, so "..", ". " and "... " all mean the parent folder.
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.remove_suffix(1);
    // A piece made only of dots and spaces, other than the single dot skipped above, makes the
    // whole name unsafe and drops the segments gathered so far; "a/../b" and "a/... /b" are both
    // refused.
    if (piece.empty()) {
      out.segments.clear();
      out.safe = false;
      return out;
    }
    // Segments are stored trimmed, so "x.lua. " is judged as "x.lua".
    out.segments.emplace_back(piece);
  }
  return out;
}

// The comparison is exact, so classifyZipNames lowercases names first; under ui, lua, scripts or
// settings, any deeper segment beginning with "drovelin" counts, as in lua/ge/drovelin_a.lua.
bool isDrovelinPath(const std::vector<std::string>& segments) {
  if (segments.empty()) return false;
  const std::string& top = segments[0];
  if (top == "ui" || top == "lua" || top == "scripts" || top == "settings") {
    for (size_t i = 1; i < segments.size(); ++i) {
      if (segments[i].starts_with("drovelin")) return true;
    }
  }
  // Besides that, a file directly in settings/inputmaps counts when "drovelin" appears anywhere in
  // its name, as in keyboard_drovelin.json.
  return segments.size() == 3 && top == "settings" && segments[1] == "inputmaps" &&
         segments[2].find("drovelin") != std::string::npos;
}

// ---- classification ------------------------------------------------------------------------------

Result<ModContents> classifyZipNames(const std::vector<std::string>& names) {
  ModContents c;
  for (const std::string& name : names) {
    // The lowercased name drives the extension, top-folder and launcher-path tests, so they ignore
    // case; the original name is kept for messages.
    std::string low = unicode::lower(name);
    PathSegments p = zipPathSegments(low);
    if (!p.safe) return fail(Error(strf("it contains the unsafe file name %q", name), ErrorKind::InvalidInput));
    // Names that reduce to no segments, such as "./", are skipped.
    if (p.segments.empty()) continue;
    if (isDrovelinPath(p.segments))
      return fail(Error(strf("it contains %q, which would replace part of Drovelin", name), ErrorKind::InvalidInput));
    // A folder entry ends with a separator; it has already passed the safety checks above but is
    // not counted.
    if (low.back() == '/' || low.back() == '\\') continue;  // a folder
    ++c.files;
    // The extension comes from the trimmed last segment.
    std::string_view ext = extensionOf(p.segments.back());
    if (ext == ".lua") ++c.scripts;
    if (ext == ".js" || ext == ".mjs" || ext == ".htm" || ext == ".html") ++c.uiCode;
    if (p.segments.front() == "levels") c.levels = true;
    if (p.segments.front() == "vehicles") c.vehicles = true;
  }
  return c;
}

Result<std::vector<std::string>> zipNames(std::string_view archive) {
  // Reads outside the buffer report the archive as not a zip rather than an I/O error; the length
  // test is written as n > size - offset so it cannot overflow.
  ReadAtFn readAt = [&](char* buf, size_t n, int64_t offset) -> Outcome {
    if (offset < 0 || static_cast<uint64_t>(offset) > archive.size() || n > archive.size() - static_cast<size_t>(offset))
      return fail(notAZip());
    std::memcpy(buf, archive.data() + offset, n);
    return ok();
  };
  return zipNames(readAt, static_cast<int64_t>(archive.size()));
}

Result<ModContents> InspectModZip(const fs::path& path) {
  // errno is cleared so that an open failure leaving it unset is reported as EIO.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoError(strf("open %s", path), errno ? errno : EIO));
  in.seekg(0, std::ios::end);
  // The size comes from seeking to the end; zipNames then asks for ranges by offset.
  std::streamoff size = in.tellg();
  if (!in || size < 0) return fail(errnoError(strf("seek %s", path), errno ? errno : EIO));
  ReadAtFn readAt = [&](char* buf, size_t n, int64_t offset) -> Outcome {
    // clear() resets the end-of-file or fail state a previous read may have left, since a stream
    // in a failed state ignores seekg.
    in.clear();
    in.seekg(offset);
    in.read(buf, static_cast<std::streamsize>(n));
    // Any short read fails the whole inspection.
    if (static_cast<size_t>(in.gcount()) != n) return fail(errnoError(strf("read %s", path), EIO));
    return ok();
  };
  auto names = zipNames(readAt, static_cast<int64_t>(size));
  if (!names) return fail(names.error());
  return classifyZipNames(*names);
}

}  // namespace drovelin::mods
