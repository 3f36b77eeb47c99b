// Checks on a server's mod list entries and on mod archives: file-name rules, entry validation
// and its order of checks, archive paths and the launcher's own mod, classification, and the
// central directory reader on crafted archives (valid, malformed, ZIP64 and over the limits).

#include "mods/modcheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "core/strf.h"
#include "test_util.h"

namespace drovelin::mods {
namespace {

using drovelin::testing::TempDir;
using drovelin::testing::writeText;

const std::string kHash(64, 'a');

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- mod list entries ----------------------------------------------------------------------------

TEST(ModFileName, Rules) {
  struct Case {
    std::string name;
    std::string why;  // empty: accepted
  };
  const std::string dev = "it is a device name on Windows";
  const Case cases[] = {
      {"map.zip", ""},
      {std::string(124, 'a') + ".zip", ""},  // 128 bytes
      {std::string(125, 'a') + ".zip", "it must be 1 to 128 bytes long"},
      {"", "it must be 1 to 128 bytes long"},
      {repeat("\xC3\xA9", 64), ""},  // 64 × é: 128 bytes
      {repeat("\xC3\xA9", 64) + "a", "it must be 1 to 128 bytes long"},
      {std::string(200, '\xFF'), "it must be 1 to 128 bytes long"},  // length is judged first
      {"\xFFmod.zip", "it is not valid UTF-8"},
      {"mod\xC0\xAE" "zip", "it is not valid UTF-8"},  // overlong "."
      {"mod\xED\xA0\x80.zip", "it is not valid UTF-8"},  // surrogate
      {".hidden.zip", "it starts with a dot or a space"},
      {" map.zip", "it starts with a dot or a space"},
      {".a/b.zip", "it starts with a dot or a space"},  // before the character check
      {"a/b.zip", "it contains the character U+002F"},
      {"c:map.zip", "it contains the character U+003A"},
      {"a\\b.zip", "it contains the character U+005C"},
      {"a\tb.zip", "it contains the character U+0009"},
      {"a$b%.zip", "it contains the character U+0024"},  // the first one
      {"a\x7F.zip", "it contains the character U+007F"},
      {"map\xF0\x9F\x98\x80.zip", "it contains the character U+1F600"},  // five digits
      {"map\xC2\xB2.zip", "it contains the character U+00B2"},  // superscript two is no Nd digit
      {"map\xE2\x80\x8B.zip", "it contains the character U+200B"},  // zero-width space (Cf)
      {"caf" "e\xCC\x81" ".zip", ""},  // e + combining acute (Mn)
      {"\xC3\x9C" "ber Stra\xC3\x9F" "e.zip", ""},  // Über Straße
      {"\xE6\x97\xA5\xE6\x9C\xAC.zip", ""},  // CJK
      {"\xD9\xA1\xD9\xA2\xD9\xA3.zip", ""},  // Arabic-Indic digits (Nd)
      {"a .,_-+=~!#@&'()[].zip", ""},  // all punctuation allowed
      {"con.zip", dev},
      {"CON", dev},
      {"Com1.zip", dev},
      {"lpt9 .zip", dev},
      {"aux   .tar.zip", dev},
      {"nul.zip", dev},
      {"pRn.zip", dev},
      {"com0.zip", dev},
      {"com10.zip", ""},
      {"console.zip", ""},
      {"com.zip", ""},
      {"lpt.zip", ""},
      {"xcon.zip", ""},
      {"con_1.zip", ""},
      {"c\xCE\xBFn.zip", ""},  // Greek omicron, not an O
      {"com\xD9\xA1.zip", ""},  // an Arabic-Indic digit is no device number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(badModFileName(c.name), c.why) << ::testing::PrintToString(c.name);
  }
}

TEST(ModEntry, ValidationAndOrderOfChecks) {
  struct Case {
    std::string name;
    std::string algorithm;
    std::string hash;
    int64_t size;
    std::string err;  // empty: accepted
  };
  const int64_t eightGiB = int64_t{8} << 30;
  const Case cases[] = {
      {"map.zip", "", kHash, 100, ""},
      {"map.zip", "sha256", std::string(64, 'F'), 0, ""},
      {"map.zip", "SHA256", "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789", 1, ""},
      {"Map.ZIP", "Sha256", kHash, eightGiB, ""},
      {"map.zip", "md5", kHash, 1, "mod \"map.zip\": unsupported hash algorithm \"md5\""},
      {"map.zip", "sha-256", kHash, 1, "mod \"map.zip\": unsupported hash algorithm \"sha-256\""},
      {"map.zip", "", std::string(63, 'a'), 1, "mod \"map.zip\": invalid sha256"},
      {"map.zip", "", std::string(65, 'a'), 1, "mod \"map.zip\": invalid sha256"},
      {"map.zip", "", std::string(63, 'a') + "g", 1, "mod \"map.zip\": invalid sha256"},
      {"map.zip", "", "", 1, "mod \"map.zip\": invalid sha256"},
      {"map.zip", "", kHash, -1, "mod \"map.zip\": invalid size"},
      {"map.zip", "", kHash, eightGiB + 1,
       "mod \"map.zip\" is 8.00 GB, more than the 8.00 GB the launcher accepts for one mod"},
      {"map.zip", "", kHash, int64_t{20} << 30,
       "mod \"map.zip\" is 20.00 GB, more than the 8.00 GB the launcher accepts for one mod"},
      {"map", "", kHash, 1, "mod \"map\" is not a .zip file"},
      {"map.zip.rar", "", kHash, 1, "mod \"map.zip.rar\" is not a .zip file"},
      {"map.zip ", "", kHash, 1, "mod \"map.zip \" is not a .zip file"},
      {"mapzip", "", kHash, 1, "mod \"mapzip\" is not a .zip file"},
      {"drovelin.zip", "", kHash, 1, "mod \"drovelin.zip\" has a name reserved for Drovelin"},
      {"DroveLin_extra.zip", "sha256", kHash, 1, "mod \"DroveLin_extra.zip\" has a name reserved for Drovelin"},
      {"DROVELINmaps.zip", "", kHash, 1, "mod \"DROVELINmaps.zip\" has a name reserved for Drovelin"},
      {"my_drovelin.zip", "", kHash, 1, ""},
      {"a/b.zip", "", kHash, 1, "invalid mod file name \"a/b.zip\": it contains the character U+002F"},
      {"con.zip", "", kHash, 1, "invalid mod file name \"con.zip\": it is a device name on Windows"},
      {"\xFF.zip", "", kHash, 1, "invalid mod file name \"\\xff.zip\": it is not valid UTF-8"},
      // Several faults: the first in the order of checks wins.
      {"a/b.rar", "md5", "x", -1, "invalid mod file name \"a/b.rar\": it contains the character U+002F"},
      {"drovelin.rar", "md5", "x", -1, "mod \"drovelin.rar\" is not a .zip file"},
      {"drovelin.zip", "md5", "x", -1, "mod \"drovelin.zip\" has a name reserved for Drovelin"},
      {"map.zip", "md5", "x", -1, "mod \"map.zip\": unsupported hash algorithm \"md5\""},
      {"map.zip", "", "x", -1, "mod \"map.zip\": invalid sha256"},
  };
  for (const Case& c : cases) {
    protocol::ModListEntry e;
    e.fileName = c.name;
    e.hashAlgorithm = c.algorithm;
    e.hash = c.hash;
    e.fileSize = c.size;
    auto r = ValidateModEntry(e);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// ---- archive paths -------------------------------------------------------------------------------

TEST(ZipPath, Segments) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    bool safe;
    V segments;
  };
  const Case cases[] = {
      {"a/b/c.lua", true, {"a", "b", "c.lua"}},
      {"./a//b", true, {"a", "b"}},
      {"a\\b/c", true, {"a", "b", "c"}},
      {"dir/", true, {"dir"}},
      {"dir\\\\", true, {"dir"}},
      {"a./b ", true, {"a", "b"}},
      {"a/b. . /c", true, {"a", "b", "c"}},
      {"..a/b..c", true, {"..a", "b..c"}},
      {"ab:c", true, {"ab:c"}},
      {".", true, {}},
      {"./", true, {}},
      {"", true, {}},
      {"../x", false, {}},
      {"a/../b", false, {}},
      {"a/..", false, {}},
      {"a\\..\\b", false, {}},
      {"/abs", false, {}},
      {"\\abs", false, {}},
      {"c:x", false, {}},
      {"C:\\x", false, {}},
      {"a:", false, {}},
      {"a/. /b", false, {}},
      {"a/... /b", false, {}},
      {"a/ /b", false, {}},
      {std::string("a\0b", 3), false, {}},
  };
  for (const Case& c : cases) {
    PathSegments p = zipPathSegments(c.name);
    EXPECT_EQ(p.safe, c.safe) << ::testing::PrintToString(c.name);
    if (c.safe) {
      EXPECT_EQ(p.segments, c.segments) << ::testing::PrintToString(c.name);
    }
  }
}

TEST(ZipPath, LauncherOwnModPaths) {
  using V = std::vector<std::string>;
  const std::pair<V, bool> cases[] = {
      {{"lua", "ge", "extensions", "drovelin", "x.lua"}, true},
      {{"ui", "modules", "drovelin"}, true},
      {{"scripts", "drovelin", "a.lua"}, true},
      {{"settings", "drovelin.json"}, true},
      {{"settings", "inputmaps", "drovelin_keys.json"}, true},
      {{"settings", "inputmaps", "keys_drovelin.json"}, true},  // contains, in exactly this folder
      {{"lua", "vehicle", "drovelinfoo.lua"}, true},
      {{"levels", "drovelin_track", "info.json"}, false},
      {{"vehicles", "drovelin", "car.jbeam"}, false},
      {{"drovelin", "x.lua"}, false},  // top folder outside the game's script folders
      {{"lua", "ge", "my_drovelin.lua"}, false},
      {{"lua"}, false},
      {{"settings", "inputmaps", "sub", "keys_drovelin.json"}, false},
      {{"settings", "keys_drovelin.json"}, false},
      {{}, false},
  };
  for (const auto& [segments, want] : cases) {
    EXPECT_EQ(isDrovelinPath(segments), want) << ::testing::PrintToString(segments);
  }
}

// ---- classification ------------------------------------------------------------------------------

TEST(ClassifyZipNames, CountsFilesByKind) {
  const std::vector<std::string> names = {
      "Vehicles/car/car.jbeam", "levels/", "scripts/MyMod/main.LUA", "lua/ge/extensions/x.lua ",
      "ui/app.JS", "ui/x.mjs", "ui/a.htm", "ui/b.HTML", "ui/c.json", "ui/d.js.map", "readme",
      "dir/", "dir2\\", "./", ".", "", "ui/.lua", "scripts/x.luac", "ui/x.jsx"};
  auto c = classifyZipNames(names);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->files, 13);
  EXPECT_EQ(c->scripts, 3);
  EXPECT_EQ(c->uiCode, 4);
  EXPECT_TRUE(c->vehicles);
  EXPECT_FALSE(c->levels);  // only a folder entry
  EXPECT_EQ(c->toJson().dump(), R"({"files":13,"scripts":3,"uiCode":4,"vehicles":true,"levels":false})");

  auto folders = classifyZipNames({"levels/", "vehicles/", "ui\\"});
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(*folders, ModContents{});

  auto level = classifyZipNames({"Levels/drovelin_track/info.json"});
  ASSERT_TRUE(level.has_value()) << level.error().text();
  EXPECT_EQ(*level, (ModContents{.files = 1, .levels = true}));
}

TEST(ClassifyZipNames, Refusals) {
  struct Case {
    std::vector<std::string> names;
    std::string err;
  };
  const Case cases[] = {
      {{"lua/ge/extensions/drovelin/x.lua"},
       "it contains \"lua/ge/extensions/drovelin/x.lua\", which would replace part of Drovelin"},
      {{"ui/modules/drovelin/"}, "it contains \"ui/modules/drovelin/\", which would replace part of Drovelin"},
      {{"settings/inputmaps/drovelin_keys.json"},
       "it contains \"settings/inputmaps/drovelin_keys.json\", which would replace part of Drovelin"},
      {{"scripts/drovelin/a.lua"}, "it contains \"scripts/drovelin/a.lua\", which would replace part of Drovelin"},
      // Compared lower-cased, with Windows' view of trailing dots, and with either separator.
      {{"LUA\\GE\\DroveLin. \\x.lua"}, "it contains \"LUA\\\\GE\\\\DroveLin. \\\\x.lua\", which would replace part of Drovelin"},
      {{"ui/DROVEL\xC4\xB0N/x.js"}, "it contains \"ui/DROVEL\xC4\xB0N/x.js\", which would replace part of Drovelin"},  // İ
      {{"./scripts//drovelin/a.lua"}, "it contains \"./scripts//drovelin/a.lua\", which would replace part of Drovelin"},
      {{"A/../b.lua"}, "it contains the unsafe file name \"A/../b.lua\""},
      {{"/etc/x"}, "it contains the unsafe file name \"/etc/x\""},
      {{"C:x.lua"}, "it contains the unsafe file name \"C:x.lua\""},
      {{"a/. /b"}, "it contains the unsafe file name \"a/. /b\""},
      {{std::string("a\0b", 3)}, "it contains the unsafe file name \"a\\x00b\""},
      // The first refused name decides.
      {{"ok.lua", "scripts/drovelin/a.lua", "../x"},
       "it contains \"scripts/drovelin/a.lua\", which would replace part of Drovelin"},
      {{"ok.lua", "../x", "scripts/drovelin/a.lua"}, "it contains the unsafe file name \"../x\""},
  };
  for (const Case& c : cases) {
    auto r = classifyZipNames(c.names);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.names);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

// ---- crafted archives ----------------------------------------------------------------------------

void put(std::string& s, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Entry {
  std::string name;
  std::string extra;
  std::string comment;
};

std::string centralHeader(const Entry& e) {
  std::string h;
  put(h, 0x02014b50, 4);
  put(h, 0x031e, 2);  // made by: Unix, 3.0
  put(h, 20, 2);      // version needed
  put(h, 0, 2);       // flags
  put(h, 0, 2);       // stored
  put(h, 0, 4);       // time and date
  put(h, 0, 4);       // CRC-32
  put(h, 0, 4);       // compressed size
  put(h, 0, 4);       // size
  put(h, e.name.size(), 2);
  put(h, e.extra.size(), 2);
  put(h, e.comment.size(), 2);
  put(h, 0, 2);  // disk
  put(h, 0, 2);  // internal attributes
  put(h, 0, 4);  // external attributes
  put(h, 0, 4);  // local header offset
  return h + e.name + e.extra + e.comment;
}

std::string centralDir(const std::vector<Entry>& entries) {
  std::string d;
  for (const Entry& e : entries) d += centralHeader(e);
  return d;
}

// A central directory of `n` headers with one-letter names.
std::string manyHeaders(size_t n) {
  std::string one = centralHeader({"x", "", ""});
  std::string d;
  d.reserve(one.size() * n);
  for (size_t i = 0; i < n; ++i) d += one;
  return d;
}

// An archive laid out as [data][dir][between][ZIP64 record + locator][end record][comment][trailer].
// The fields are computed from the parts unless a test overrides them to make a fault. `base`
// counts virtual zero bytes in front of everything, so that offsets can be large without memory.
struct ZipSpec {
  int64_t base = 0;
  std::string data = "local headers and file data";
  std::string dir;
  uint64_t count = 0;
  std::string between;
  bool zip64 = false;
  std::optional<uint64_t> entries, dirSize, dirOffset;  // in the ZIP64 record for ZIP64 archives
  std::optional<uint64_t> endEntries, endDirSize, endDirOffset;  // the end record's own fields
  std::optional<uint64_t> recordOffset, restSize;
  std::string recordExtra;  // extensible data after the ZIP64 record's fixed part
  uint32_t locatorSig = 0x07064b50, recordSig = 0x06064b50;
  std::string comment;
  std::optional<uint64_t> commentLen;
  std::string trailer;

  ZipSpec() = default;
  explicit ZipSpec(const std::vector<Entry>& entries) : dir(centralDir(entries)), count(entries.size()) {}

  std::string bytes() const {
    std::string out = data + dir + between;
    uint64_t off = base + data.size();
    uint64_t n = entries.value_or(count), size = dirSize.value_or(dir.size()), at = dirOffset.value_or(off);
    if (zip64) {
      uint64_t record = base + out.size();
      put(out, recordSig, 4);
      put(out, restSize.value_or(44 + recordExtra.size()), 8);
      put(out, 45, 2);
      put(out, 45, 2);
      put(out, 0, 4);
      put(out, 0, 4);
      put(out, n, 8);
      put(out, n, 8);
      put(out, size, 8);
      put(out, at, 8);
      out += recordExtra;
      put(out, locatorSig, 4);
      put(out, 0, 4);
      put(out, recordOffset.value_or(record), 8);
      put(out, 1, 4);
      n = 0xFFFF, size = 0xFFFFFFFF, at = 0xFFFFFFFF;
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, endEntries.value_or(n & 0xFFFF), 2);
    put(out, endEntries.value_or(n & 0xFFFF), 2);
    put(out, endDirSize.value_or(size), 4);
    put(out, endDirOffset.value_or(at), 4);
    put(out, commentLen.value_or(comment.size()), 2);
    return out + comment + trailer;
  }
};

// A file of `base` zero bytes followed by `bytes`, read the way InspectModZip reads a real one.
struct VirtualFile {
  int64_t base = 0;
  std::string bytes;
  std::function<std::optional<Error>(int64_t offset, size_t n)> failRead;

  int64_t size() const { return base + static_cast<int64_t>(bytes.size()); }
  Outcome readAt(char* buf, size_t n, int64_t offset) const {
    if (failRead) {
      if (auto e = failRead(offset, n)) return fail(*e);
    }
    if (offset < 0 || offset + static_cast<int64_t>(n) > size()) return fail(Error("read past the end"));
    for (size_t i = 0; i < n; ++i) {
      int64_t at = offset + static_cast<int64_t>(i);
      buf[i] = at < base ? '\0' : bytes[static_cast<size_t>(at - base)];
    }
    return ok();
  }
};

Result<std::vector<std::string>> namesOf(const VirtualFile& f) {
  return zipNames([&](char* buf, size_t n, int64_t off) { return f.readAt(buf, n, off); }, f.size());
}
Result<std::vector<std::string>> namesOf(const ZipSpec& z) { return namesOf(VirtualFile{z.base, z.bytes(), {}}); }

const std::vector<Entry> kThree = {
    {"levels/a/info.json", "", ""},
    {"\xC3\xBC" "ber/\xE6\x97\xA5.lua", "UT\x05\x00\x01\x00\x00\x00\x00", "entry comment"},  // raw bytes
    {"odd\\name", std::string(300, 'e'), std::string(500, 'c')},
};
const std::vector<std::string> kThreeNames = {kThree[0].name, kThree[1].name, kThree[2].name};
const std::string kNotZip = "it is not a valid zip file";

TEST(ZipNames, ReadsNamesAsStored) {
  auto r = namesOf(ZipSpec(kThree));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);

  ZipSpec commented(kThree);
  commented.comment = std::string(65535, 'c');  // the longest comment
  r = namesOf(commented);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);

  ZipSpec empty;
  empty.data = "";
  EXPECT_EQ(empty.bytes().size(), 22u);
  r = namesOf(empty);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->empty());

  // An empty name and a name of the longest length are names like any other.
  std::vector<Entry> odd = {{"", "", ""}, {std::string(65535, 'n'), "", ""}};
  r = namesOf(ZipSpec(odd));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"", std::string(65535, 'n')}));
}

TEST(ZipNames, Zip64ArchivesAreRead) {
  ZipSpec z(kThree);
  z.zip64 = true;
  auto r = namesOf(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);

  z.recordExtra = std::string(10, 'x');  // a longer record with extensible data
  r = namesOf(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);

  // Only one of the end record's fields at its maximum is enough to call for the ZIP64 record.
  ZipSpec one(kThree);
  one.zip64 = true;
  one.endEntries = 3;
  one.endDirSize = one.dir.size();
  r = namesOf(one);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);
}

// A central directory that starts at 0x06054B50 puts the end-record signature's bytes into the
// end record's own offset field: the real record must still be the one found.
TEST(ZipNames, EndRecordWhoseFieldsHoldTheSignatureBytes) {
  ZipSpec z(kThree);
  z.base = 0x06054B50 - static_cast<int64_t>(z.data.size());
  std::string b = z.bytes();
  ASSERT_NE(b.find(std::string("PK\x05\x06", 4), b.size() - 21), std::string::npos);
  auto r = namesOf(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);
}

// A comment may end with bytes that look like the start of a signature (they cannot hold a record).
TEST(ZipNames, SignatureBytesInTheLastBytesOfTheComment) {
  ZipSpec z(kThree);
  z.comment = "comment ending in PK\x05\x06";
  auto r = namesOf(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kThreeNames);
}

std::string endRecord(uint64_t entries, uint64_t size, uint64_t offset, uint64_t commentLen) {
  std::string e;
  put(e, 0x06054b50, 4);
  put(e, 0, 4);
  put(e, entries, 2);
  put(e, entries, 2);
  put(e, size, 4);
  put(e, offset, 4);
  put(e, commentLen, 2);
  return e;
}

// A ZIP64 record of 32 bytes whose own size field agrees with its place: too short to hold the
// fields that are read, which would then come from the locator and the end record.
std::string shortZip64Record() {
  std::string dir = centralHeader({"a", "", ""});
  std::string out = dir;
  put(out, 0x06064b50, 4);
  put(out, 20, 8);
  out += std::string(20, '\0');
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, dir.size(), 8);
  put(out, 1, 4);
  return out + endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0);
}

TEST(ZipNames, MalformedArchivesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(ZipSpec&)> change;
  };
  const size_t header0 = centralHeader(kThree[0]).size();
  const Case cases[] = {
      {"comment length past the end", [](ZipSpec& z) { z.commentLen = z.comment.size() + 1; }},
      {"bytes after the comment", [](ZipSpec& z) { z.trailer = "x"; }},
      {"comment length short of the end", [](ZipSpec& z) { z.comment = "abc"; z.commentLen = 2; }},
      {"comment holding a second end record that ends the file",
       [](ZipSpec& z) { z.comment = endRecord(3, z.dir.size(), z.data.size(), 0); }},
      {"comment holding a whole second archive", [](ZipSpec& z) {
         // Read from its own end record, the comment is a complete archive with another file list.
         std::string dir2 = centralHeader({"other.lua", "", ""});
         z.comment = dir2 + endRecord(1, dir2.size(), z.data.size() + z.dir.size() + 22, 0);
       }},
      {"comment holding a second end record with its own comment",
       [](ZipSpec& z) { z.comment = "abc" + endRecord(0, 0, 0, 5) + "12345"; }},
      {"comment holding a stray signature",
       [](ZipSpec& z) { z.comment = std::string("note PK\x05\x06", 9) + " and enough text after it"; }},
      {"entry count too high", [](ZipSpec& z) { z.entries = 4; }},
      {"entry count too low", [](ZipSpec& z) { z.entries = 2; }},
      {"directory offset past its end", [](ZipSpec& z) { z.dirOffset = z.data.size() + z.dir.size() + 1; }},
      {"directory size too small", [](ZipSpec& z) { z.dirSize = z.dir.size() - 1; }},
      {"directory size too large", [](ZipSpec& z) { z.dirSize = z.dir.size() + 1; }},
      {"bytes between directory and end record", [](ZipSpec& z) { z.between = "junk"; }},
      {"header signature wrong", [](ZipSpec& z) { z.dir[2] = 9; }},
      {"second header signature wrong", [=](ZipSpec& z) { z.dir[header0 + 3] = 9; }},
      {"header cut short", [](ZipSpec& z) { z.dir += centralHeader({"y", "", ""}).substr(0, 45); }},
      {"trailing byte in the directory", [](ZipSpec& z) { z.dir += "x"; }},
      {"name runs past the directory", [](ZipSpec& z) {
         z.dir += centralHeader({"y", "", ""});
         z.dir[z.dir.size() - 47 + 28] = 2;
         z.count = 4;
       }},
      {"extra field runs past the directory", [](ZipSpec& z) {
         z.dir += centralHeader({"y", "", ""});
         z.dir[z.dir.size() - 47 + 30] = 1;
         z.count = 4;
       }},
      {"comment runs past the directory", [](ZipSpec& z) {
         z.dir += centralHeader({"y", "", ""});
         z.dir[z.dir.size() - 47 + 32] = 1;
         z.count = 4;
       }},
      {"ZIP64 end record without a locator", [](ZipSpec& z) { z.endDirOffset = 0xFFFFFFFF; }},
      {"ZIP64 locator signature wrong", [](ZipSpec& z) { z.zip64 = true; z.locatorSig = 0x08064b50; }},
      {"ZIP64 record signature wrong", [](ZipSpec& z) { z.zip64 = true; z.recordSig = 0x06054b50; }},
      {"ZIP64 record after the locator", [](ZipSpec& z) {
         z.zip64 = true;
         z.recordOffset = z.data.size() + z.dir.size() + 57;
       }},
      {"ZIP64 record overlapping the locator", [](ZipSpec& z) {
         z.zip64 = true;
         z.recordOffset = z.data.size() + z.dir.size() + 1;
       }},
      {"ZIP64 record earlier than its place", [](ZipSpec& z) {
         z.zip64 = true;
         z.recordOffset = z.data.size() + z.dir.size() - 1;
       }},
      {"ZIP64 record offset far beyond the file", [](ZipSpec& z) {
         z.zip64 = true;
         z.recordOffset = ~uint64_t{0};
       }},
      {"ZIP64 record size field disagrees", [](ZipSpec& z) { z.zip64 = true; z.restSize = 45; }},
      {"ZIP64 record size field huge", [](ZipSpec& z) { z.zip64 = true; z.restSize = ~uint64_t{0}; }},
      {"ZIP64 directory not ending at the record", [](ZipSpec& z) { z.zip64 = true; z.between = "junk"; }},
      {"ZIP64 count off by 65536", [](ZipSpec& z) { z.zip64 = true; z.entries = 3 + 65536; }},
      {"ZIP64 directory offset past its end", [](ZipSpec& z) { z.zip64 = true; z.dirOffset = ~uint64_t{0}; }},
  };
  for (const Case& c : cases) {
    ZipSpec z(kThree);
    c.change(z);
    auto r = namesOf(z);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kNotZip) << c.what;
  }

  // Files that hold no end record at all, or too little of one.
  const std::string files[] = {
      "",
      std::string("PK\x05\x06", 4) + std::string(17, '\0'),  // 21 bytes
      std::string(5000, 'z'),
      ZipSpec(kThree).bytes().substr(0, 300),  // cut off
      // A ZIP64 end record at the very start of the file has no room for a locator.
      endRecord(0xFFFF, 0, 0, 0),
      std::string(10, 'x') + endRecord(0xFFFF, 0, 0, 0),
      shortZip64Record(),
  };
  for (const std::string& f : files) {
    auto r = namesOf(VirtualFile{0, f, {}});
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(f.substr(0, 40));
    EXPECT_EQ(r.error().text(), kNotZip);
  }
}

TEST(ZipNames, EntryCountOfPlainArchivesIsSixteenBitsWide) {
  // 65,537 headers written with the count 1 (an older writer's wrapped count) are accepted.
  ZipSpec z;
  z.dir = manyHeaders(65537);
  z.count = 1;
  auto r = namesOf(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->size(), 65537u);
}

TEST(ZipNames, FileListLimits) {
  const uint64_t limit = uint64_t{32} << 20;
  // A directory of exactly 32 MiB is read: 256 headers with long extra fields and comments.
  {
    std::string dir;
    for (int i = 0; i < 255; ++i) dir += centralHeader({"n" + std::to_string(i), std::string(65535, 'e'), std::string(65535, 'c')});
    size_t rest = limit - dir.size();
    ASSERT_GT(rest, 46u + 10u + 65535u);
    ASSERT_LT(rest, 46u + 10u + 2 * 65535u);
    size_t extra = rest - 46 - 10 - 65535;
    dir += centralHeader({"last-entry", std::string(extra, 'e'), std::string(65535, 'c')});
    ASSERT_EQ(dir.size(), limit);
    ZipSpec z;
    z.dir = std::move(dir);
    z.count = 256;
    auto r = namesOf(z);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->size(), 256u);
    EXPECT_EQ(r->back(), "last-entry");

    z.dir += "x";
    r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "its file list is too large (256 entries, 32.0 MB)");
  }
  // 300,000 entries are read, 300,001 are refused (both as ZIP64 archives, as a writer must).
  {
    ZipSpec z;
    z.zip64 = true;
    z.dir = manyHeaders(300'000);
    z.count = 300'000;
    auto r = namesOf(z);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->size(), 300'000u);

    z.dir = manyHeaders(300'001);
    z.count = 300'001;
    r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "its file list is too large (300001 entries, 13.4 MB)");

    // A ZIP64 count within the limit over more headers than it says: not a valid archive.
    z.entries = 5;
    r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "it is not a valid zip file");
  }
  // Without ZIP64 the count field cannot say 300,001, but the headers can: still refused.
  {
    ZipSpec z;
    z.dir = manyHeaders(300'001);
    z.count = 300'001;  // written as 300,001 mod 65,536
    auto r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "its file list is too large (300001 entries, 13.4 MB)");
  }
  // Sizes from a ZIP64 record beyond any real file are shown capped at 2^62 bytes.
  {
    ZipSpec z(kThree);
    z.zip64 = true;
    z.dirSize = ~uint64_t{0};
    auto r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "its file list is too large (3 entries, 4294967296.00 GB)");

    z.dirSize.reset();
    z.entries = ~uint64_t{0};
    r = namesOf(z);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), strf("its file list is too large (18446744073709551615 entries, %s)",
                                     humanBytes(static_cast<int64_t>(z.dir.size()))));
  }
}

TEST(ZipNames, ReadErrors) {
  const std::string b = ZipSpec(kThree).bytes();
  const Error disk("read /mods/x.zip: Input/output error");
  // Reading the tail or the directory: the error as it is.
  for (int64_t failAt : {int64_t(0), int64_t(ZipSpec().data.size())}) {
    VirtualFile f{0, b, [&](int64_t off, size_t) -> std::optional<Error> {
                    if (off == failAt) return disk;
                    return std::nullopt;
                  }};
    auto r = namesOf(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), disk.text()) << failAt;
  }
  // Reading the ZIP64 locator: the archive is refused.
  ZipSpec z(kThree);
  z.zip64 = true;
  const std::string b64 = z.bytes();
  int64_t locator = static_cast<int64_t>(b64.size()) - 22 - 20;
  VirtualFile f{0, b64, [&](int64_t off, size_t) -> std::optional<Error> {
                  if (off == locator) return disk;
                  return std::nullopt;
                }};
  auto r = namesOf(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kNotZip);
}

// ---- whole archives on disk ----------------------------------------------------------------------

TEST(InspectModZip, RealFiles) {
  TempDir dir;
  ZipSpec good({{"vehicles/car/car.jbeam", "", ""},
                {"vehicles/car/", "", ""},
                {"scripts/car/modScript.lua", "", ""},
                {"ui/modules/apps/Car/app.js", "", ""}});
  writeText(dir / "car.zip", good.bytes());
  auto c = InspectModZip(dir / "car.zip");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, (ModContents{.files = 3, .scripts = 1, .uiCode = 1, .vehicles = true}));

  ZipSpec bad({{"lua/ge/extensions/drovelin/main.lua", "", ""}});
  bad.zip64 = true;
  writeText(dir / "bad.zip", bad.bytes());
  c = InspectModZip(dir / "bad.zip");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "it contains \"lua/ge/extensions/drovelin/main.lua\", which would replace part of Drovelin");

  std::string full = good.bytes();
  writeText(dir / "cut.zip", full.substr(0, full.size() - 1));
  c = InspectModZip(dir / "cut.zip");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), kNotZip);

  writeText(dir / "empty.zip", "");
  c = InspectModZip(dir / "empty.zip");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), kNotZip);

  c = InspectModZip(dir / "missing.zip");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(c.error().text().starts_with("open ")) << c.error().text();
}

}  // namespace
}  // namespace drovelin::mods
