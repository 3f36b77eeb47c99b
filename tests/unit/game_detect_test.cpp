// Game detection: the key-values parser, Steam's library list and app manifests, startup.ini,
// the user-folder candidates, the install-folder tests and the registry / environment side, on
// fixture folders built in a temporary folder and a fake registry.
#include "game/detect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "test_util.h"

namespace drovelin::game {
namespace {

namespace fs = std::filesystem;
using drovelin::testing::TempDir;
using drovelin::testing::writeText;

// Paths as the platform's text; expected values go through it too, so comparisons hold on Windows
// and POSIX alike.
std::string text(const fs::path& p) { return sys::pathText(p); }

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// Creates the parent folders first, so fixtures can name any depth.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  writeText(p, content);
}

// A block as one line: keys in order, texts quoted, blocks in braces.
std::string dump(const VDF& b) {
  std::string out;
  // Keys come out in their first-seen order; they are stored lower-cased, which is why mixed-case
  // input dumps in lower case.
  for (const auto& k : b.Keys) {
    if (!out.empty()) out += ' ';
    const VdfValue& v = b.Values.at(k);
    out += k;
    if (v.block) {
      // Nested blocks recurse, giving e.g. a{b="1" c{}}.
      out += '{' + dump(*v.block) + '}';
    } else {
      out += "=\"" + v.text + '"';
    }
  }
  return out;
}

// ---- key-values parser -----------------------------------------------------------------------

struct VdfCase {
  const char* name;
  std::string input;
  std::string want;     // dump of the result when the parse succeeds
  std::string wantErr;  // error text when it fails
};

// Keys repeated in any letter case keep the first key's place and take the last value, even
// switching between text and block; errors quote the key as written, escapes restored.
TEST(ParseVDF, Table) {
  const std::vector<VdfCase> cases = {
      {"empty", "", "", ""},
      {"white space and comments only", " \t\r\n// a comment\n  // another", "", ""},
      {"quoted pair", R"("a" "b")", R"(a="b")", ""},
      {"bare words", "a b\nc d", R"(a="b" c="d")", ""},
      {"escapes", R"("k" "x\"y\\z\n\t")", "k=\"x\"y\\z\n\t\"", ""},
      {"unknown escape keeps both bytes", R"("k" "a\qb")", R"(k="a\qb")", ""},
      {"empty strings", R"("" "")", R"(="")", ""},
      {"nested blocks", R"("A" { "B" "1" "c" { } } "d" "2")", R"(a{b="1" c{}} d="2")", ""},
      {"braces next to words", "a{b c}", R"(a{b="c"})", ""},
      {"quote ends a bare word", R"(a"b")", R"(a="b")", ""},
      {"repeated key, other case", "a 1 A 2", R"(a="2")", ""},
      {"repeated key keeps first place, kind may change", "a { x 1 } b 2 A 3", R"(a="3" b="2")", ""},
      {"repeated key text to block", "a 1 A { x y }", R"(a{x="y"})", ""},
      {"unicode keys are lower-cased", "\"ÄÖ Straße ΣΩ ДЖ\" v", "äö straße σω дж=\"v\"", ""},
      {"comment after a value", "a b // note\nc d", R"(a="b" c="d")", ""},
      {"slashes inside a bare word", "a b//c", R"(a="b//c")", ""},
      {"single slash starts a word", "/a /b", R"(/a="/b")", ""},
      {"byte-order mark at the start", "\xEF\xBB\xBF\"a\" \"1\"", R"(a="1")", ""},
      {"byte-order mark between tokens", "a \xEF\xBB\xBF b", R"(a="b")", ""},
      {"short byte-order mark is a word", "a \xEF\xBB", "a=\"\xEF\xBB\"", ""},
      {"unterminated string", R"("a" "b)", "", "vdf: unterminated string"},
      {"backslash as last byte", "\"a\" \"b\\", "", "vdf: unterminated string"},
      {"unterminated key", "\"a", "", "vdf: unterminated string"},
      {"close at top level", "}", "", "vdf: unexpected '}'"},
      {"open where a key belongs", "a b {", "", "vdf: unexpected '{'"},
      {"key alone, original case quoted", R"("Key")", "", R"(vdf: missing value for "Key")"},
      {"key alone in a block", "a { b", "", R"(vdf: missing value for "b")"},
      {"key with escapes in the error", R"("x\"y\tz")", "", R"(vdf: missing value for "x\"y\tz")"},
      {"close after a key", "a }", "", R"(vdf: unexpected '}' after "a")"},
      {"close after a nested key", "a { Bc }", "", R"(vdf: unexpected '}' after "Bc")"},
      {"nested block not closed", "a { b c", "", "vdf: unexpected end of input"},
      {"deep block not closed", "a { b { c d }", "", "vdf: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseVDF(c.input);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(dump(*r), c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << dump(*r);
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
}

// 200000 unclosed blocks must end in an ordinary end-of-input error, not a stack overflow.
TEST(ParseVDF, DeepNestingDoesNotExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "k {";
  auto r = ParseVDF(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "vdf: unexpected end of input");
}

// Lookups ignore letter case; Get gives "" for a missing key or a block, Child gives nullptr for a
// missing key or a text, and vdfChild/vdfGet accept nullptr so lookups can chain.
TEST(ParseVDF, GetAndChildIgnoreCaseAndKind) {
  auto r = ParseVDF(R"("AppState" { "installdir" "Game X" "UserConfig" { "x" "1" } })");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const VDF* app = r->Child("APPSTATE");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Get("InstallDir"), "Game X");
  EXPECT_EQ(app->Get("userconfig"), "");        // a block, not a text
  EXPECT_EQ(app->Child("installdir"), nullptr);  // a text, not a block
  EXPECT_EQ(app->Get("missing"), "");
  EXPECT_EQ(vdfGet(vdfChild(app, "UserConfig"), "X"), "1");
  EXPECT_EQ(vdfGet(vdfChild(app, "missing"), "x"), "");
  EXPECT_EQ(vdfChild(nullptr, "x"), nullptr);
}

// Per the table: two digit strings compare by length first, then as text ("2" < "10", "1" < "01");
// any other pair compares as plain text ("10a" < "9").
TEST(NumLess, Table) {
  struct C {
    std::string a, b;
    bool want;
  };
  const std::vector<C> cases = {
      {"2", "10", true},  {"10", "2", false}, {"10", "10", false}, {"10", "11", true},
      {"1", "01", true},  {"01", "1", false}, {"", "0", true},     {"a", "10", false},
      {"10", "a", true},  {"9", "10a", false}, {"10a", "9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(numLess(c.a, c.b), c.want) << c.a << " < " << c.b;
}

// Windows style turns '/' into '\', drops '.', empty parts and resolvable "..", keeps drive roots
// and the \\host prefix, and drops ".." above a root; POSIX style leaves backslashes as ordinary
// characters.
TEST(CleanPath, Table) {
  struct C {
    std::string in;
    PathStyle style;
    std::string want;
  };
  const auto W = PathStyle::Windows;
  const auto P = PathStyle::Posix;
  const std::vector<C> cases = {
      {"c:/program files (x86)/steam/", W, R"(c:\program files (x86)\steam)"},
      {R"(D:\\Games\.\Steam\sub\..)", W, R"(D:\Games\Steam)"},
      {"C:/", W, R"(C:\)"},
      {R"(C:\..\x)", W, R"(C:\x)"},
      {"C:", W, "C:."},
      {R"(a\..\..\b)", W, R"(..\b)"},
      {"//host/share/dir/", W, R"(\\host\share\dir)"},
      {"", W, "."},
      {"/home//u/./beam/../Beam/", P, "/home/u/Beam"},
      {"/..", P, "/"},
      {R"(a\b)", P, R"(a\b)"},
      {"x/../../y", P, "../y"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, c.style), c.want) << c.in;
  // Joins the parts onto a drive root without doubling its separator.
  EXPECT_EQ(joinPath(R"(L:\)", {"BeamNG", "BeamNG.drive", "current"}, W), R"(L:\BeamNG\BeamNG.drive\current)");
}

// ---- Steam's library list --------------------------------------------------------------------

TEST(SteamLibraries, CurrentFormatOrderDuplicatesAndApps) {
  // Keys out of order: folders come out in numeric key order ("10" after "2"), with the Steam
  // folder first, entry "0" dropped as the same folder spelled differently, the empty path dropped
  // and the text-valued contentstatsid ignored.
  const std::string vdf = R"(
"libraryfolders"
{
	"10" { "path" "J:\\Ten" "apps" { "284160" "1" } }
	"0"  { "path" "c:/program files (x86)/steam/" "apps" { "228980" "1" } }
	"2"  { "path" "H:\\Two" "apps" { } }
	"1"  { "path" "G:\\One" "apps" { "284160" "1" } }
	"3"  { "path" "" "apps" { "284160" "1" } }
	"contentstatsid" "123"
})";
  // withApp holds only libraries whose apps block lists the requested id.
  auto got = SteamLibraries(R"(C:\Program Files (x86)\Steam)", vdf, "284160", PathStyle::Windows);
  EXPECT_EQ(got.folders, (std::vector<std::string>{R"(C:\Program Files (x86)\Steam)", R"(G:\One)", R"(H:\Two)", R"(J:\Ten)"}));
  EXPECT_EQ(got.withApp, (std::set<std::string>{R"(G:\One)", R"(J:\Ten)"}));

  // The Steam folder's own entry lists the app: it goes into the set as spelled in the file.
  auto own = SteamLibraries("C:/Steam", R"("LibraryFolders" { "0" { "path" "c:\\steam" "apps" { "284160" "" } } })",
                            "284160", PathStyle::Windows);
  EXPECT_EQ(own.folders, (std::vector<std::string>{R"(C:\Steam)"}));
  EXPECT_EQ(own.withApp, (std::set<std::string>{R"(c:\steam)"}));
}

// Older format: numeric keys with text values are library paths, other keys and empty paths are
// skipped; malformed text or no libraryfolders block leaves only the Steam folder, and an empty
// Steam folder is not listed.
TEST(SteamLibraries, OlderFormatAndBadInput) {
  struct C {
    const char* name;
    std::string steam, vdf;
    std::vector<std::string> want;
  };
  const std::vector<C> cases = {
      {"older format",
       R"(C:\Steam)",
       R"("LibraryFolders" { "TimeNextStatsReport" "1700000000" "ContentStatsID" "-42" "1" "D:\\Games\\Steam" "2" "" })",
       {R"(C:\Steam)", R"(D:\Games\Steam)"}},
      {"malformed text", R"(C:\Steam)", R"("libraryfolders" { "0" { "path" "D:\\X" )", {R"(C:\Steam)"}},
      {"no libraryfolders block", R"(C:\Steam)", R"("other" { "1" "D:\\X" })", {R"(C:\Steam)"}},
      {"empty Steam folder", "", R"("libraryfolders" { "1" "E:\\Lib" })", {R"(E:\Lib)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SteamLibraries(c.steam, c.vdf, "284160", PathStyle::Windows);
    EXPECT_EQ(got.folders, c.want);
    EXPECT_TRUE(got.withApp.empty());
  }
}

// ---- finding the game in Steam's libraries ---------------------------------------------------

std::string currentFormat(const std::vector<std::pair<fs::path, bool>>& libs) {
  std::string out = "\"libraryfolders\"\n{\n";
  int n = 0;
  for (const auto& [path, hasApp] : libs) {
    std::string escaped;
    for (char c : text(path)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    out += "\t\"" + std::to_string(n++) + "\" { \"path\" \"" + escaped + "\" \"apps\" { " +
           (hasApp ? "\"284160\" \"123\" " : "\"228980\" \"5\" ") + "} }\n";
  }
  return out + "}\n";
}

// Minimal app manifest naming the install folder under steamapps/common.
std::string manifest(const std::string& installDir) {
  return "\"AppState\"\n{\n\t\"appid\" \"284160\"\n\t\"installdir\" \"" + installDir + "\"\n}\n";
}

// Each fixture builds in its own subfolder and returns the folder FindSteamApp must report, or an
// empty path when an error is expected.
TEST(FindSteamApp, Fixtures) {
  TempDir tmp;
  // Each fixture has its own Steam folder and answer.
  struct Fixture {
    const char* name;
    std::function<fs::path(const fs::path& root)> build;  // returns the expected install folder
    std::string wantErr;
  };
  const std::vector<Fixture> fixtures = {
      {"library listing the app is searched before the Steam folder; manifest names the folder",
       [](const fs::path& root) {
         fs::path steam = root / "Steam", lib = root / "Lib1", other = root / "Lib2";
         writeFile(steam / "steamapps" / "libraryfolders.vdf", currentFormat({{steam, false}, {other, false}, {lib, true}}));
         mkdirs(steam / "steamapps" / "common" / "BeamNG.drive");  // a stale copy in the Steam folder
         writeFile(lib / "steamapps" / "appmanifest_284160.acf", manifest("BeamNG Custom"));
         mkdirs(lib / "steamapps" / "common" / "BeamNG Custom");
         return lib / "steamapps" / "common" / "BeamNG Custom";
       },
       ""},
      {"older format, library without a manifest uses the default folder",
       [](const fs::path& root) {
         fs::path steam = root / "Steam", lib = root / "Games";
         std::string escaped;
         for (char c : text(lib)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
         writeFile(steam / "steamapps" / "libraryfolders.vdf",
                   "\"LibraryFolders\" { \"TimeNextStatsReport\" \"1\" \"ContentStatsID\" \"2\" \"1\" \"" + escaped + "\" }");
         mkdirs(lib / "steamapps" / "common" / "BeamNG.drive");
         return lib / "steamapps" / "common" / "BeamNG.drive";
       },
       ""},
      {"the game in the Steam folder itself, no library file",
       [](const fs::path& root) {
         fs::path steam = root / "Steam";
         writeFile(steam / "steamapps" / "appmanifest_284160.acf", manifest("BeamNG.drive.Beta"));
         mkdirs(steam / "steamapps" / "common" / "BeamNG.drive.Beta");
         return steam / "steamapps" / "common" / "BeamNG.drive.Beta";
       },
       ""},
      {"a malformed manifest leaves the default folder",
       [](const fs::path& root) {
         fs::path steam = root / "Steam";
         writeFile(steam / "steamapps" / "appmanifest_284160.acf", "\"AppState\" { \"installdir\" \"Elsewhere\"");
         mkdirs(steam / "steamapps" / "common" / "BeamNG.drive");
         return steam / "steamapps" / "common" / "BeamNG.drive";
       },
       ""},
      {"a manifest naming a missing folder is followed, not the default",
       [](const fs::path& root) {
         // A manifest naming a folder that does not exist is not replaced by the default folder,
         // even though that one exists: the search fails, counting both libraries.
         fs::path steam = root / "Steam", lib = root / "Lib";
         writeFile(steam / "steamapps" / "libraryfolders.vdf", currentFormat({{steam, false}, {lib, false}}));
         writeFile(lib / "steamapps" / "appmanifest_284160.acf", manifest("Gone"));
         mkdirs(lib / "steamapps" / "common" / "BeamNG.drive");
         return fs::path();
       },
       "app 284160 not found in 2 steam libraries"},
      {"a file where the game folder belongs does not count",
       [](const fs::path& root) {
         fs::path steam = root / "Steam";
         // Only a folder counts as the game folder, not a file of the same name.
         writeFile(steam / "steamapps" / "common" / "BeamNG.drive", "not a folder");
         return fs::path();
       },
       "app 284160 not found in 1 steam libraries"},
  };
  int n = 0;
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    fs::path root = tmp / ("fixture" + std::to_string(n++));
    fs::path want = f.build(root);
    auto got = FindSteamApp(text(root / "Steam"), kSteamAppId, kGameFolderName);
    if (f.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, text(want));
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), f.wantErr);
    }
  }
  // An empty Steam folder gives its own error before any library is read.
  auto none = FindSteamApp("", kSteamAppId, kGameFolderName);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "steam not found");
}

// ---- startup.ini -----------------------------------------------------------------------------

TEST(StartupIni, UserPathTable) {
  struct C {
    const char* name;
    std::string ini;
    PathStyle style;
    std::string want;
  };
  const auto W = PathStyle::Windows;
  // Together with the ';', the first long line is exactly 65536 bytes and is still read; the
  // second is one byte longer and ends the reading, so the UserPath after it is never seen.
  const std::string longLine(64 * 1024, 'x');
  const std::vector<C> cases = {
      {"quoted, spaces around equals", "[general]\nUserPath = \"D:/Beam/\"\n", W, R"(D:\Beam)"},
      {"commented line ignored, lower-case key used", ";UserPath=X:\\no\nuserpath=C:\\yes\n", W, R"(C:\yes)"},
      {"empty value does not end the search", "UserPath=\nUserPath=E:\\B", W, R"(E:\B)"},
      {"single quotes and dots", "# c\n[s]\nUserPath='F:\\x\\..\\y'\n", W, R"(F:\y)"},
      {"mixed quotes stripped, key case", "  USERPATH  =  \"'G:\\g\\'\"  \n", W, R"(G:\g)"},
      {"CRLF lines", "a=b\r\nUserPath=H:\\h\r\n", W, R"(H:\h)"},
      {"equals inside the value", "UserPath=C:\\a=b\n", W, R"(C:\a=b)"},
      {"first non-empty value wins", "UserPath=C:\\first\nUserPath=C:\\second\n", W, R"(C:\first)"},
      {"other key only", "UserPathX=C:\\x\nPath=C:\\y\n", W, ""},
      {"only quotes", "UserPath = \"\"\n", W, ""},
      {"no equals sign", "UserPath C:\\x\n", W, ""},
      {"empty input", "", W, ""},
      {"posix form", "UserPath=/home/u//beam/\n", PathStyle::Posix, "/home/u/beam"},
      {"a 64 KiB line is read", ";" + longLine.substr(1) + "\nUserPath=C:\\after\n", W, R"(C:\after)"},
      {"a longer line ends the reading", ";" + longLine + "\nUserPath=C:\\after\n", W, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStartupIniUserPath(std::string_view(c.ini), c.style), c.want);
  }
}

TEST(StartupIni, ReadFromFile) {
  TempDir tmp;
  // The trailing '/' is cleaned away in the result.
  writeText(tmp / "startup.ini", "[filesystem]\nUserPath=" + text(tmp / "user") + "/\n");
  EXPECT_EQ(readStartupIniUserPath(text(tmp / "startup.ini")), text(tmp / "user"));
  // A missing file gives "" rather than an error.
  EXPECT_EQ(readStartupIniUserPath(text(tmp / "missing.ini")), "");
}

// ---- user folder -----------------------------------------------------------------------------

TEST(DetectUserFolder, CandidatesInOrder) {
  // Order: the startup.ini folder's current, that folder itself, the two local application data
  // layouts, then documents' current and folder; empty inputs drop their candidates, and an
  // install without startup.ini adds none.
  TempDir tmp;
  fs::path install = tmp / "install", u = tmp / "U", l = tmp / "L", d = tmp / "D";
  writeFile(install / "startup.ini", "UserPath=" + text(u) + "\n");
  EXPECT_EQ(userFolderCandidates(text(install), text(l), text(d)),
            (std::vector<std::string>{text(u / "current"), text(u), text(l / "BeamNG" / "BeamNG.drive" / "current"),
                                      text(l / "BeamNG.drive" / "current"), text(d / "BeamNG.drive" / "current"),
                                      text(d / "BeamNG.drive")}));
  EXPECT_EQ(userFolderCandidates("", "", text(d)),
            (std::vector<std::string>{text(d / "BeamNG.drive" / "current"), text(d / "BeamNG.drive")}));
  EXPECT_TRUE(userFolderCandidates(text(tmp / "no-install"), "", "").empty());
}

// The first candidate that is an existing folder wins; when none exists, the first local candidate
// is returned with exists false, and without a local folder the result is empty, even though that
// folder exists on disk.
TEST(DetectUserFolder, Fixtures) {
  struct C {
    const char* name;
    std::vector<std::string> dirs;  // folders to create, relative to the fixture
    bool withIni;                   // install\startup.ini names U
    bool withL;                     // the local application data folder is known
    std::string want;               // relative to the fixture; empty = empty result
    bool exists;
  };
  const std::vector<C> cases = {
      {"startup.ini folder's current first", {"U/current", "U", "L/BeamNG/BeamNG.drive/current"}, true, true, "U/current", true},
      {"startup.ini folder itself", {"U", "L/BeamNG/BeamNG.drive/current"}, true, true, "U", true},
      {"missing startup.ini folder falls through", {"L/BeamNG/BeamNG.drive/current", "D/BeamNG.drive"}, true, true,
       "L/BeamNG/BeamNG.drive/current", true},
      {"older local layout", {"L/BeamNG.drive/current", "D/BeamNG.drive/current"}, false, true, "L/BeamNG.drive/current", true},
      {"documents current", {"D/BeamNG.drive/current", "D/BeamNG.drive"}, false, true, "D/BeamNG.drive/current", true},
      {"documents folder", {"D/BeamNG.drive"}, false, true, "D/BeamNG.drive", true},
      {"local candidates unused without the local folder", {"L/BeamNG/BeamNG.drive/current", "D/BeamNG.drive"}, false,
       false, "D/BeamNG.drive", true},
      {"nothing exists: the game's default", {}, true, true, "L/BeamNG/BeamNG.drive/current", false},
      {"nothing exists, no local folder", {"L/BeamNG/BeamNG.drive/current"}, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& d : c.dirs) mkdirs(tmp.path() / d);
    fs::path install = tmp / "install";
    mkdirs(install);
    if (c.withIni) writeText(install / "startup.ini", "UserPath=\"" + text(tmp / "U") + "\"\n");
    UserFolder got = DetectUserFolder(text(install), c.withL ? text(tmp / "L") : "", text(tmp / "D"));
    // lexically_normal matches the cleaned spelling the detection returns.
    UserFolder want{c.want.empty() ? "" : text((tmp.path() / c.want).lexically_normal()), c.exists};
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.exists, want.exists);
  }
}

// A file at a candidate path is skipped in favour of the next existing folder.
TEST(DetectUserFolder, AFileIsNotAFolder) {
  TempDir tmp;
  writeFile(tmp / "L" / "BeamNG" / "BeamNG.drive" / "current", "file");
  mkdirs(tmp / "D" / "BeamNG.drive");
  EXPECT_EQ(DetectUserFolder("", text(tmp / "L"), text(tmp / "D")), (UserFolder{text(tmp / "D" / "BeamNG.drive"), true}));
}

// ---- install folder --------------------------------------------------------------------------

TEST(InstallDir, ValidAndExecutable) {
  // The executable at the install root is preferred; the Bin64 one is the fallback; with neither
  // the folder is invalid.
  struct C {
    const char* name;
    std::vector<std::string> files;
    bool valid;
    std::string exe;  // relative; empty = none
  };
  const std::vector<C> cases = {
      {"both executables: the start executable first", {"BeamNG.drive.exe", "Bin64/BeamNG.drive.x64.exe"}, true, "BeamNG.drive.exe"},
      {"64-bit only", {"Bin64/BeamNG.drive.x64.exe"}, true, "Bin64/BeamNG.drive.x64.exe"},
      {"start executable only", {"BeamNG.drive.exe"}, true, "BeamNG.drive.exe"},
      {"neither", {"Bin64/other.exe", "BeamNG.exe"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    mkdirs(tmp.path());
    for (const auto& f : c.files) writeFile(tmp / f, "MZ");
    EXPECT_EQ(ValidInstallDir(text(tmp.path())), c.valid);
    EXPECT_EQ(GameExecutable(text(tmp.path())), c.exe.empty() ? "" : text(tmp / c.exe));
  }
  TempDir tmp;
  // ValidInstallDir only asks whether an entry with the name exists, so a folder named like the
  // executable counts.
  mkdirs(tmp / "BeamNG.drive.exe");  // any kind of entry counts
  EXPECT_TRUE(ValidInstallDir(text(tmp.path())));
  EXPECT_FALSE(ValidInstallDir(""));
  EXPECT_EQ(GameExecutable(""), "");
}

// ---- the system side -------------------------------------------------------------------------

class FakeEnv final : public DetectEnv {
 public:
  // Keyed "root|key|value", matching how RegistryString builds its lookup.
  std::map<std::string, std::string> registry;  // "HKCU|key|value" / "HKLM|key|value"
  std::map<std::string, std::string> env;
  std::optional<std::string> documents;
  std::optional<uint64_t> freeBytes;
  std::string freeAsked;

  // Unset registry values and variables answer nullopt, which the detection treats as absent.
  std::optional<std::string> RegistryString(RegistryRoot root, std::string_view key, std::string_view value) override {
    auto it = registry.find((root == RegistryRoot::CurrentUser ? "HKCU|" : "HKLM|") + std::string(key) + "|" + std::string(value));
    if (it == registry.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> EnvVar(std::string_view name) override {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> KnownDocumentsFolder() override { return documents; }
  // Remembers the folder asked about, so the test can check diskFree passes it through.
  std::optional<uint64_t> FreeBytes(std::string_view folder) override {
    freeAsked = folder;
    return freeBytes;
  }
};

// Tried in order: the user key's SteamPath, then the WOW6432Node and plain machine keys'
// InstallPath; an empty value counts as unset and the result is cleaned.
TEST(SystemSide, SteamPathFromRegistry) {
  const std::string hkcu = R"(HKCU|Software\Valve\Steam|SteamPath)";
  const std::string wow = R"(HKLM|SOFTWARE\WOW6432Node\Valve\Steam|InstallPath)";
  const std::string plain = R"(HKLM|SOFTWARE\Valve\Steam|InstallPath)";
  struct C {
    const char* name;
    std::map<std::string, std::string> reg;
    std::string want;
  };
  const std::vector<C> cases = {
      {"user key, slashes turned", {{hkcu, "c:/program files (x86)/steam/"}, {wow, R"(D:\Wow)"}}, R"(c:\program files (x86)\steam)"},
      {"empty user value falls back to WOW6432Node", {{hkcu, ""}, {wow, R"(D:\Wow\)"}, {plain, R"(E:\Plain)"}}, R"(D:\Wow)"},
      {"plain machine key last", {{wow, ""}, {plain, R"(E:\Plain\.)"}}, R"(E:\Plain)"},
      {"nothing set", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.registry = c.reg;
    EXPECT_EQ(steamPathFromRegistry(env), c.want);
  }
}

// Documents comes from the known-folder answer when there is one, else USERPROFILE\Documents; with
// neither variable set both folders are "".
TEST(SystemSide, FoldersAndDiskFree) {
  FakeEnv env;
  EXPECT_EQ(localAppDataFromEnv(env), "");
  EXPECT_EQ(documentsFromEnv(env), "");
  env.env["LOCALAPPDATA"] = R"(C:\Users\p\AppData\Local)";
  env.env["USERPROFILE"] = R"(C:\Users\p)";
  EXPECT_EQ(localAppDataFromEnv(env), R"(C:\Users\p\AppData\Local)");
  EXPECT_EQ(documentsFromEnv(env), R"(C:\Users\p\Documents)");
  env.documents = R"(E:\OneDrive\Docs)";
  EXPECT_EQ(documentsFromEnv(env), R"(E:\OneDrive\Docs)");

  struct C {
    std::optional<uint64_t> raw;
    int64_t bytes;
    bool ok;
  };
  // No answer gives ok false; any answer is ok and is capped at kDiskFreeCap, so 2^62 and
  // everything above come out as the cap and fit the signed int64_t.
  const std::vector<C> cases = {
      {std::nullopt, 0, false},
      {uint64_t{0}, 0, true},
      {uint64_t{123456789}, 123456789, true},
      {uint64_t{1} << 62, kDiskFreeCap, true},
      {(uint64_t{1} << 62) + 1, kDiskFreeCap, true},
      {~uint64_t{0}, kDiskFreeCap, true},
  };
  for (const auto& c : cases) {
    env.freeBytes = c.raw;
    DiskFree got = diskFree(env, R"(F:\mods)");
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(env.freeAsked, R"(F:\mods)");
  }
  // The cap is 2^62.
  EXPECT_EQ(kDiskFreeCap, 4611686018427387904);
}

// ---- one detection run -----------------------------------------------------------------------

struct FakeFolders final : FolderSource {
  // Fixed folder answers in place of registry and environment lookups.
  std::string steam, local, docs;
  std::string SteamPath() override { return steam; }
  std::string LocalAppData() override { return local; }
  std::string Documents() override { return docs; }
};

// Steam is read for the install folder, the install's startup.ini for the user folder; "current"
// below it exists, so it wins over the local one.
TEST(DetectGame, WholeRun) {
  TempDir tmp;
  // Steam with the game in a second library; the game's startup.ini moves its user folder.
  fs::path steam = tmp / "Steam", lib = tmp / "Lib", user = tmp / "MyBeam";
  fs::path install = lib / "steamapps" / "common" / "BeamNG.drive";
  writeFile(steam / "steamapps" / "libraryfolders.vdf", currentFormat({{steam, false}, {lib, true}}));
  writeFile(install / "startup.ini", "UserPath = " + text(user) + "\n");
  mkdirs(user / "current");
  mkdirs(tmp / "Local" / "BeamNG" / "BeamNG.drive" / "current");

  FakeFolders src;
  src.steam = text(steam);
  src.local = text(tmp / "Local");
  src.docs = text(tmp / "Docs");
  GameDetection got = DetectGame(src);
  EXPECT_EQ(got, (GameDetection{text(install), text(user / "current"), true}));
  // JSON keeps the order installDir, userFolder, userFolderExists.
  EXPECT_EQ(toJson(got).dump(), nlohmann::ordered_json({{"installDir", text(install)},
                                                        {"userFolder", text(user / "current")},
                                                        {"userFolderExists", true}})
                                    .dump());

  // Without Steam the install folder stays empty and the user folder is still found.
  src.steam = "";
  // Without startup.ini from an install, detection falls back to the local folder, which exists.
  EXPECT_EQ(DetectGame(src), (GameDetection{"", text(tmp / "Local" / "BeamNG" / "BeamNG.drive" / "current"), true}));

  // Steam without the game, nothing on disk, no local folder: every field empty, all keys kept.
  FakeFolders bare;
  bare.steam = text(tmp / "EmptySteam");
  GameDetection empty = DetectGame(bare);
  // An empty default GameDetection still serializes all three keys.
  EXPECT_EQ(empty, GameDetection{});
  EXPECT_EQ(toJson(empty).dump(), R"({"installDir":"","userFolder":"","userFolderExists":false})");
}

}  // namespace
}  // namespace drovelin::game
