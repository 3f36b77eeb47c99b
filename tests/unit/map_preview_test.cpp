// Map pictures from an install folder: level archives and level folders on disk, the loose
// reading of info.json, the size limit, the master thumbnail check and the application's cache.
#include "launcher/map_preview.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/strf.h"
#include "launcher/app.h"
#include "test_util.h"

using namespace drovelin;
using namespace drovelin::mappreview;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

namespace {

struct Entry {
  std::string name, data;
  bool deflate = true;
};

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A zip archive with raw-deflated (or stored) entries, as level archives are written.
std::string makeZip(const std::vector<Entry>& entries) {
  std::string out, dir;
  for (const Entry& e : entries) {
    std::string body = e.data;
    if (e.deflate) {
      z_stream zs{};
      deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      body.assign(deflateBound(&zs, e.data.size()), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      zs.avail_in = static_cast<uInt>(e.data.size());
      zs.next_out = reinterpret_cast<Bytef*>(body.data());
      zs.avail_out = static_cast<uInt>(body.size());
      deflate(&zs, Z_FINISH);
      body.resize(zs.total_out);
      deflateEnd(&zs);
    }
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint16_t method = e.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0x5a21);
    put32(out, crc), put32(out, static_cast<uint32_t>(body.size())), put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint32_t>(e.name.size())), put16(out, 0);
    out += e.name + body;
    put32(dir, 0x02014b50);
    put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, method), put16(dir, 0), put16(dir, 0x5a21);
    put32(dir, crc), put32(dir, static_cast<uint32_t>(body.size())), put32(dir, static_cast<uint32_t>(e.data.size()));
    put16(dir, static_cast<uint32_t>(e.name.size())), put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0);
    put32(dir, 0), put32(dir, offset);
    dir += e.name;
  }
  uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<uint32_t>(entries.size())),
      put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(dir.size())), put32(out, dirOffset), put16(out, 0);
  return out;
}

// The start of a JPEG: SOI, a JFIF segment and a baseline frame header of the given size.
std::string jpeg(unsigned width, unsigned height, size_t pad = 0) {
  std::string s = "\xFF\xD8";
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += static_cast<char>(height >> 8), s += static_cast<char>(height & 0xff);
  s += static_cast<char>(width >> 8), s += static_cast<char>(width & 0xff);
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += std::string(pad, '\x55');
  s += "\xFF\xD9";
  return s;
}

const std::string kJpeg = jpeg(320, 180, 300);
const std::string kPng = "\x89PNG\r\n\x1a\n-fake-png-body";

// info.json as the game's level authors write it: a byte-order mark, comments, backslashes,
// an absolute level path and trailing commas.
const std::string kInfo =
    "\xEF\xBB\xBF{\n"
    "  // the level's title\n"
    "  \"title\": \"Utah, USA // not a comment\",\n"
    "  /* older shots: \"previews\": [\"old.jpg\"] */\n"
    "  \"previews\": [\"\\\\levels\\\\Utah\\\\Shots\\\\Main.JPG\", \"../../escape_preview.jpg\",],\n"
    "}\n";

std::string errText(const Result<Picture>& r) { return r ? "" : r.error().text(); }

}  // namespace

TEST(MapPreviewZip, LevelArchiveWithLooseInfoJson) {
  TempDir dir;
  const fs::path zip = dir / "utah.zip";
  writeText(zip, makeZip({
                     {"levels/utah/info.json", kInfo},
                     {"levels/utah/shots/main.jpg", kJpeg},
                     {"levels/utah/a_preview.png", kPng, false},          // sorts first, but info.json wins
                     {"Levels/Utah/shots/", "", false},                    // a folder entry
                     {"levels/italy/main_preview.jpg", "italy", false},   // another level
                 }));
  auto files = ZipFiles(zip, "Utah");
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> names;
  for (const auto& [name, f] : *files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_preview.png", "info.json", "shots/main.jpg"}));
  EXPECT_EQ(files->at("shots/main.jpg").size, static_cast<int64_t>(kJpeg.size()));

  auto pic = Pick(*files);
  ASSERT_TRUE(pic) << errText(pic);
  EXPECT_EQ(pic->contentType, "image/jpeg");
  EXPECT_EQ(pic->bytes, kJpeg);

  // Without the named one, the stored preview image is read out of the archive.
  writeText(zip, makeZip({{"/levels/utah/info.json", kInfo}, {"levels\\utah\\a_preview.png", kPng, false}}));
  pic = Pick(*ZipFiles(zip, "utah"));
  ASSERT_TRUE(pic) << errText(pic);
  EXPECT_EQ(pic->contentType, "image/png");
  EXPECT_EQ(pic->bytes, kPng);
}

TEST(MapPreviewZip, MissingDamagedAndForeignArchives) {
  TempDir dir;
  auto missing = ZipFiles(dir / "nope.zip", "utah");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  writeText(dir / "other.zip", makeZip({{"levels/italy/info.json", "{}"}}));
  auto other = ZipFiles(dir / "other.zip", "utah");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  writeText(dir / "junk.zip", "this is not an archive at all, just text");
  auto junk = ZipFiles(dir / "junk.zip", "utah");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().text().find("junk.zip: "), std::string::npos) << junk.error().text();
  EXPECT_FALSE(junk.error().is(kErrNoPreview));

  // A preview whose compressed bytes are damaged is skipped for good (a definite "no preview").
  std::string zip = makeZip({{"levels/utah/utah_preview.jpg", std::string(5000, 'j')}});
  size_t data = 30 + std::string("levels/utah/utah_preview.jpg").size();
  zip[data] = '\xFF', zip[data + 1] = '\xFF', zip[data + 2] = '\xFF';
  writeText(dir / "bad.zip", zip);
  auto files = ZipFiles(dir / "bad.zip", "utah");
  ASSERT_TRUE(files) << files.error().text();
  auto pic = Pick(*files);
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().is(kErrNoPreview)) << pic.error().text();
  EXPECT_TRUE(errText(pic).starts_with("no preview for this map: utah_preview.jpg: ")) << errText(pic);
}

TEST(MapPreviewDir, CandidatesInOrder) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string wantBytes, wantType, wantError;
  };
  const std::string big(static_cast<size_t>(kMaxPicture) + 600'000, 'b');  // about 9 MB
  const std::vector<Case> cases = {
      {"two previews without info.json: the first path wins",
       {{"b_preview.jpg", kJpeg}, {"A_Preview.PNG", kPng}, {"preview.txt", "x"}},
       kPng, "image/png", ""},
      {"info.json with comments and a trailing comma names its preview",
       {{"info.json", "{\"previews\": [\"shot.jpeg\", /* spare */ ],}"}, {"shot.jpeg", kJpeg}, {"a_preview.png", kPng}},
       kJpeg, "image/jpeg", ""},
      {"a named preview of 9 MB is skipped for the next candidate",
       {{"info.json", R"({"previews": ["huge.jpg"]})"}, {"huge.jpg", big}, {"z_preview.jpg", kJpeg}},
       kJpeg, "image/jpeg", ""},
      {"only a 9 MB preview", {{"huge_preview.png", big}}, "", "",
       "no preview for this map: huge_preview.png: larger than 8 MB"},
      {"names outside the level folder and non-images are ignored",
       {{"info.json", R"({"previews": ["../other/x.jpg", "notes.txt", "missing.jpg"]})"}, {"notes.txt", "t"}},
       "", "", "no preview for this map: the level has no preview image"},
      {"info.json that is no JSON even loosely falls back to the preview files",
       {{"info.json", "{previews: oops"}, {"level_preview.jpg", kJpeg}}, kJpeg, "image/jpeg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, data] : c.files) writeText(dir / name, data);
    fs::create_directories(dir / "sub_preview.jpg");  // a folder is never a candidate
    auto files = DirFiles(dir.path());
    ASSERT_TRUE(files) << files.error().text();
    auto pic = Pick(*files);
    if (c.wantError.empty()) {
      ASSERT_TRUE(pic) << errText(pic);
      EXPECT_EQ(pic->bytes, c.wantBytes);
      EXPECT_EQ(pic->contentType, c.wantType);
    } else {
      ASSERT_FALSE(pic);
      EXPECT_EQ(pic.error().text(), c.wantError);
      EXPECT_TRUE(pic.error().is(kErrNoPreview));
    }
  }
  TempDir dir;
  auto missing = DirFiles(dir / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// A preview that vanishes between listing and reading is a passing failure, not "no preview".
TEST(MapPreviewDir, ReadFailureIsNotNoPreview) {
  TempDir dir;
  writeText(dir / "level_preview.jpg", kJpeg);
  auto files = DirFiles(dir.path());
  ASSERT_TRUE(files);
  fs::remove(dir / "level_preview.jpg");
  auto pic = Pick(*files);
  ASSERT_FALSE(pic);
  EXPECT_FALSE(pic.error().is(kErrNoPreview)) << pic.error().text();
  EXPECT_TRUE(pic.error().text().starts_with("level_preview.jpg: open ")) << pic.error().text();
}

TEST(MapPreview, LooseJSON) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"{\"a\": 1, // note\n}", "{\"a\": 1 \n}"},
      {"[1, 2, /* x */\r\n\t]", "[1, 2 \r\n\t]"},
      {"{\"u\": \"http://x/*y*/\", \"q\": \"a\\\"//b\"}", "{\"u\": \"http://x/*y*/\", \"q\": \"a\\\"//b\"}"},
      {"{\"a\": [1,],}", "{\"a\": [1]}"},
      {"{\"a\": 1 /* open", "{\"a\": 1 "},
      {"{\"a\": \"open", "{\"a\": \"open"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LooseJSON(in), want) << in;
}

TEST(MapPreview, IsThumb) {
  struct Case {
    std::string what, data;
    bool want;
  };
  const std::vector<Case> cases = {
      {"640 by 360", jpeg(640, 360), true},
      {"1 by 1", jpeg(1, 1), true},
      {"800 by 450", jpeg(800, 450), false},
      {"641 wide", jpeg(641, 100), false},
      {"361 high", jpeg(100, 361), false},
      {"zero width", jpeg(0, 100), false},
      {"98,304 bytes", jpeg(320, 180, kMaxThumb - jpeg(320, 180).size()), true},
      {"98,305 bytes", jpeg(320, 180, kMaxThumb - jpeg(320, 180).size() + 1), false},
      {"a PNG", kPng, false},
      {"empty", "", false},
      {"cut inside the header", jpeg(320, 180).substr(0, 25), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsThumb(c.data), c.want) << c.what;
}

namespace {

// The shared application fixture with fake install folders to point it at. Its user folder is
// a temporary one too: with an install folder known, the launcher prepares the user folder (the
// bridge hint among others), which must not land in the fake platform's default.
struct AppFixture : drovelin::testing::AppFixture {
  AppFixture() {
    SettingsUpdate u;
    u.userFolder = (dir / "user").string();
    EXPECT_TRUE(app->UpdateSettings(u));
  }
  fs::path install(const std::string& name) {
    fs::path p = dir / name;
    fs::create_directories(p / "content" / "levels");
    fs::create_directories(p / "levels");
    return p;
  }
  void useInstall(const fs::path& p) {
    SettingsUpdate u;
    u.installDir = p.string();
    ASSERT_TRUE(app->UpdateSettings(u));
  }
};

}  // namespace

TEST(AppMapPreview, NamesAreChecked) {
  AppFixture f;
  fs::path inst = f.install("game");
  f.useInstall(inst);
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../levels/utah", "a/b", "a\\b", "a..b", "utah usa", std::string(65, 'a')}) {
    auto pic = f.app->MapPreview(bad);
    ASSERT_FALSE(pic) << bad;
    EXPECT_EQ(pic.error().text(), "invalid map name") << bad;
  }
  auto ok64 = f.app->MapPreview(std::string(64, 'a'));
  ASSERT_FALSE(ok64);
  EXPECT_EQ(ok64.error().text(), "no preview for this map: level " + std::string(64, 'a') + " not found");
}

TEST(AppMapPreview, InstalledPicturesAreCachedPerInstallFolder) {
  AppFixture f;
  auto none = f.app->MapPreview("utah");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no preview for this map: BeamNG.drive install folder unknown");

  fs::path a = f.install("a");
  writeText(a / "content" / "levels" / "utah.zip", makeZip({{"levels/utah/utah_preview.jpg", kJpeg}}));
  fs::create_directories(a / "levels" / "custom");
  writeText(a / "levels" / "custom" / "custom_preview.png", kPng);
  f.useInstall(a);

  auto utah = f.app->MapPreview("utah");
  ASSERT_TRUE(utah) << errText(utah);
  EXPECT_EQ(utah->bytes, kJpeg);
  auto custom = f.app->MapPreview("custom");
  ASSERT_TRUE(custom) << errText(custom);
  EXPECT_EQ(custom->contentType, "image/png");
  auto gone = f.app->MapPreview("italy");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no preview for this map: level italy not found");

  // Answers come from the cache now: the files are gone or new, nothing is reopened.
  fs::remove(a / "content" / "levels" / "utah.zip");
  fs::create_directories(a / "levels" / "italy");
  writeText(a / "levels" / "italy" / "italy_preview.jpg", kJpeg);
  utah = f.app->MapPreview("utah");
  ASSERT_TRUE(utah) << errText(utah);
  EXPECT_EQ(utah->bytes, kJpeg);
  EXPECT_FALSE(f.app->MapPreview("italy"));

  // Another install folder starts an empty cache.
  fs::path b = f.install("b");
  fs::create_directories(b / "levels" / "italy");
  writeText(b / "levels" / "italy" / "italy_preview.jpg", kJpeg);
  f.useInstall(b);
  EXPECT_FALSE(f.app->MapPreview("utah"));
  auto italy = f.app->MapPreview("italy");
  ASSERT_TRUE(italy) << errText(italy);
  EXPECT_EQ(italy->bytes, kJpeg);
}

// A level archive that cannot be read right now is asked again, not remembered as "no preview".
TEST(AppMapPreview, PassingFailuresAreNotCached) {
  AppFixture f;
  fs::path inst = f.install("game");
  f.useInstall(inst);
  const fs::path zip = inst / "content" / "levels" / "utah.zip";
  fs::create_directories(zip);  // a folder where the archive should be: reading it fails
  auto first = f.app->MapPreview("utah");
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().is(kErrNoPreview)) << first.error().text();

  fs::remove(zip);
  writeText(zip, makeZip({{"levels/utah/utah_preview.jpg", kJpeg}}));
  auto second = f.app->MapPreview("utah");
  ASSERT_TRUE(second) << errText(second);
  EXPECT_EQ(second->bytes, kJpeg);
}
