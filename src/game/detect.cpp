/*
 * Finds the game's install folder and user folder. DetectGame drives a run: a FolderSource
 * supplies the Steam, local-app-data and Documents folders. FindSteamApp reads libraryfolders.vdf
 * through ParseVDF and SteamLibraries, reads each library's app manifest, and probes the
 * steamapps/common folders. DetectUserFolder then tries startup.ini's UserPath and the default
 * locations. The parser lower-cases every stored key with lowerText, and each lookup lowers its
 * key the same way, which is what makes lookups case-insensitive. Paths go through cleanPath, so
 * comparisons and set lookups see a single spelling of each path.
 */
#include "game/detect.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/files.h"
#include "core/strf.h"
#include "platform/platform.h"
#include "platform/sys.h"

namespace drovelin::game {

namespace {

namespace fs = std::filesystem;

// ---- text helpers ----------------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into `s`, so the caller's text must outlive the result.
std::string_view trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) ++a;
  while (b > a && isSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Lower-case mapping of one code point for the scripts people write folder names and keys in:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. Other code points stay as they are.
char32_t lowerRune(char32_t r) {
  // Each branch maps a range by a fixed offset. ASCII, Latin-1, Greek and the main Cyrillic
  // capitals move by 32 (U+0410 gives U+0430), and U+0400..U+040F moves by 80. In Latin
  // Extended-A, capitals and small letters alternate, so the parity test picks the capital of each
  // pair and adds 1.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0 && r != 0x130) return r + 1;
  // U+0130 is left out of the pair rule above and maps to ASCII 'i' instead of U+0131.
  if (r == 0x130) return 'i';
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  // U+0178 is the one capital here whose small form lies outside its own block, at U+00FF.
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E && r % 2 == 1) return r + 1;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

// There is no four-byte branch. The only caller here passes values derived from two-byte input,
// and those stay below U+0800.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Lower-cases UTF-8 text. Only two-byte sequences can change (all mapped code points lie below
// U+0800 and map into that range again); invalid bytes and longer sequences are copied as they are.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // A lead byte from 0xC2 to 0xDF followed by a continuation byte is decoded as two bytes; 0xC0
    // and 0xC1 would give overlong forms, so they fall through to the plain byte copy. Example: C3
    // 84 gives r = (3 << 6) | 4 = 0xC4, lowered to 0xE4 and written as C3 A4.
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t r = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      appendUtf8(out, lowerRune(r));
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool asciiDigits(std::string_view s) {
  // Empty text does not count as a number, so numLess compares "" by plain byte order.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- file system -----------------------------------------------------------------------------

bool isDir(std::string_view p) {
  // The error_code overload turns permission and I/O errors into false instead of throwing.
  std::error_code ec;
  return fs::is_directory(sys::pathFromText(p), ec);
}

bool existsAny(std::string_view p) {
  std::error_code ec;
  return fs::exists(sys::pathFromText(p), ec);
}

// ---- key-values parser -----------------------------------------------------------------------

class VdfParser {
 public:
  explicit VdfParser(std::string_view in) : in_(in) {}

  // The parse is a loop over an explicit stack, not recursion, so nesting depth is limited only by
  // memory. Each turn reads one of three things: a closing brace, a key followed by '{', or a key
  // and its text value.
  Result<VDF> parse() {
    // One frame per open block; a nested block keeps the key it will be stored under.
    struct Frame {
      std::shared_ptr<VDF> block;
      std::string key;
    };
    std::vector<Frame> stack;
    // The bottom frame is the root block. It has no key, and the '}' check below keeps it from
    // being popped.
    stack.push_back({std::make_shared<VDF>(), {}});
    for (;;) {
      skip();
      if (atEnd()) {
        // Reaching the end with a block still open is an error; with only the root left, the root
        // block is the result.
        if (stack.size() > 1) return fail(Error("vdf: unexpected end of input", ErrorKind::InvalidInput));
        return std::move(*stack.front().block);
      }
      char c = in_[pos_];
      if (c == '}') {
        if (stack.size() == 1) return fail(Error("vdf: unexpected '}'", ErrorKind::InvalidInput));
        ++pos_;
        // A block is stored in its parent only when its '}' is read, so a block that is never
        // closed never reaches the result.
        Frame done = std::move(stack.back());
        stack.pop_back();
        set(*stack.back().block, std::move(done.key), VdfValue{{}, std::move(done.block)});
        continue;
      }
      // A '{' where a key is expected (a block without a key) is refused.
      if (c == '{') return fail(Error("vdf: unexpected '{'", ErrorKind::InvalidInput));
      auto key = word();
      if (!key) return fail(key.error());
      skip();
      if (atEnd()) return fail(Error(strf("vdf: missing value for %q", *key), ErrorKind::InvalidInput));
      c = in_[pos_];
      if (c == '}') return fail(Error(strf("vdf: unexpected '}' after %q", *key), ErrorKind::InvalidInput));
      if (c == '{') {
        ++pos_;
        // The key is lower-cased when the block opens and waits in the frame until the matching
        // '}'.
        stack.push_back({std::make_shared<VDF>(), lowerText(*key)});
        continue;
      }
      auto value = word();
      if (!value) return fail(value.error());
      set(*stack.back().block, lowerText(*key), VdfValue{std::move(*value), nullptr});
    }
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }

  // A repeated key keeps its first place in Keys but takes the new value, so Keys and Values
  // always hold the same keys. Example: "A" "1" followed by "a" "2" gives Keys [a] and a -> 2.
  static void set(VDF& b, std::string key, VdfValue v) {
    auto it = b.Values.find(key);
    if (it == b.Values.end()) {
      b.Keys.push_back(key);
      b.Values.emplace(std::move(key), std::move(v));
    } else {
      it->second = std::move(v);
    }
  }

  // White space, "//" comments and byte-order marks between tokens.
  void skip() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
        // A comment runs up to the newline. The newline itself is left in place and is consumed as
        // white space on the next turn.
        size_t nl = in_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? in_.size() : nl;
      } else if (in_.size() - pos_ >= 3 && in_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else {
        break;
      }
    }
  }

  // A quoted string or a bare word; the caller has checked that a byte other than a brace or
  // white space is next.
  Result<std::string> word() {
    std::string out;
    if (in_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (atEnd()) return fail(Error("vdf: unterminated string", ErrorKind::InvalidInput));
        char c = in_[pos_];
        if (c == '"') {
          ++pos_;
          return out;
        }
        // Only \", \\, \n and \t are decoded; any other escape keeps both characters. A backslash
        // as the very last byte is copied as it is, and the string then ends as unterminated.
        if (c == '\\' && pos_ + 1 < in_.size()) {
          char n = in_[pos_ + 1];
          switch (n) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            default:
              out += '\\';
              out += n;
          }
          pos_ += 2;
          continue;
        }
        out += c;
        ++pos_;
      }
    }
    size_t start = pos_;
    // A bare word ends at white space, a quote or a brace. "//" does not end it, so a//b is read
    // as one word.
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '{' || c == '}') break;
      ++pos_;
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// ---- paths -----------------------------------------------------------------------------------

std::string cleanPath(std::string_view path, PathStyle style) {
  // In Posix style a backslash is an ordinary character. In Windows style both separators are
  // accepted and only '\' is written.
  const bool win = style == PathStyle::Windows;
  const char sep = win ? '\\' : '/';
  auto isSep = [&](char c) { return c == '/' || (win && c == '\\'); };

  size_t vol = 0;
  if (win) {
    // A drive is a letter and ':' at the very start. "C:x" keeps "C:" as the volume and "x" as a
    // relative rest.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
      vol = 2;
    } else if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
      // \\host\share
      size_t n = 3;
      while (n < path.size() - 1 && !isSep(path[n])) ++n;
      // The share prefix is two separators, a host name up to the next separator, then a share
      // name, and vol covers all of it: \\srv\sh\a gives the volume \\srv\sh. A second separator
      // right after the host's separator leaves vol at 0.
      if (n < path.size() - 1 && isSep(path[n])) {
        ++n;
        if (!isSep(path[n])) {
          while (n < path.size() && !isSep(path[n])) ++n;
          vol = n;
        }
      }
    }
  }
  std::string volume(path.substr(0, vol));
  // Inside the volume only the separators change; the names keep their spelling.
  if (win) std::replace(volume.begin(), volume.end(), '/', '\\');
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A share with nothing after it is returned bare. A drive alone gives "C:.", and empty text
    // gives ".".
    if (vol > 2) return volume;  // a share alone
    return volume + ".";
  }

  // Whether the rest starts with a separator decides what ".." may do: at a root a surplus ".." is
  // dropped, and in a relative path it is kept.
  const bool rooted = isSep(rest[0]);
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    // Example: "a/../../b" gives "../b", while "/a/../../b" gives "/b". A ".." never removes an
    // earlier ".." that was kept.
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += sep;
    out += elems[k];
  }
  // A relative path that cleans down to nothing becomes ".", so "a/.." gives ".".
  if (!rooted && elems.empty()) out += '.';
  return out;
}

// Empty elements are skipped, and an empty base adds no leading separator, so joinPath("", {"a"})
// gives "a". An element that starts with a separator is simply appended, and cleanPath then
// collapses the doubled separator.
std::string joinPath(std::string_view base, std::initializer_list<std::string_view> elems, PathStyle style) {
  const char sep = style == PathStyle::Windows ? '\\' : '/';
  std::string out(base);
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += sep;
    out += e;
  }
  return cleanPath(out, style);
}

// ---- key-values ------------------------------------------------------------------------------

std::string VDF::Get(std::string_view key) const {
  // The key is lower-cased the same way the parser lower-cased the stored keys, so "AppState"
  // finds "appstate".
  auto it = Values.find(lowerText(key));
  if (it == Values.end() || it->second.block) return {};
  return it->second.text;
}

const VDF* VDF::Child(std::string_view key) const {
  auto it = Values.find(lowerText(key));
  if (it == Values.end()) return nullptr;
  return it->second.block.get();
}

// These let lookups chain through missing blocks: vdfGet(vdfChild(root, "a"), "b") is empty when
// "a" is absent.
std::string vdfGet(const VDF* block, std::string_view key) { return block ? block->Get(key) : std::string(); }
const VDF* vdfChild(const VDF* block, std::string_view key) { return block ? block->Child(key) : nullptr; }

Result<VDF> ParseVDF(std::string_view text) { return VdfParser(text).parse(); }

bool numLess(std::string_view a, std::string_view b) {
  // When the lengths are equal, byte order decides, and for digit strings of equal length that is
  // numeric order. So "2" sorts before "10", and "09" before "10".
  if (asciiDigits(a) && asciiDigits(b) && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// ---- Steam -----------------------------------------------------------------------------------

SteamLibraryList SteamLibraries(std::string_view steamDir, std::string_view libraryFoldersText, std::string_view appId,
                                PathStyle style) {
  SteamLibraryList out;
  std::set<std::string> seen;  // lower-cased cleaned paths
  // seen holds lower-cased cleaned paths, so two spellings that differ only in letter case count
  // once. The first spelling is the one kept in folders.
  auto add = [&](const std::string& cleaned) {
    if (seen.insert(lowerText(cleaned)).second) out.folders.push_back(cleaned);
  };
  // The Steam folder is added before parsing, so it stays first and is kept even when the text
  // does not parse.
  if (!steamDir.empty()) add(cleanPath(steamDir, style));

  auto root = ParseVDF(libraryFoldersText);
  if (!root) return out;
  const VDF* libs = root->Child("libraryfolders");
  if (!libs) return out;

  std::vector<std::string> keys = libs->Keys;
  // Keys come in file order. numLess puts "2" before "10", and stable_sort keeps file order among
  // keys that compare equal.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return numLess(a, b); });
  for (const auto& key : keys) {
    // at cannot throw here, because Keys and Values always hold the same keys.
    const VdfValue& v = libs->Values.at(key);
    if (v.block) {
      // Current format: "<n>" { "path" "..." "apps" { "<app id>" "<size>" ... } ... }
      std::string path = v.block->Get("path");
      if (path.empty()) continue;
      const VDF* apps = v.block->Child("apps");
      // The parser lower-cased the keys of the apps block, so the app id is lowered the same way
      // before the lookup.
      bool hasApp = apps && apps->Values.contains(lowerText(appId));
      std::string cleaned = cleanPath(path, style);
      add(cleaned);
      // withApp gets the cleaned path as spelled in this entry. Only libraries given as blocks can
      // be marked, since only blocks carry an apps list.
      if (hasApp) out.withApp.insert(cleaned);
    } else if (asciiDigits(key) && !v.text.empty()) {
      // Older format: "<n>" "<path>"; the other keys beside the libraries are not folders.
      add(cleanPath(v.text, style));
    }
  }
  return out;
}

std::string manifestInstallDir(std::string_view manifestText) {
  auto root = ParseVDF(manifestText);
  if (!root) return {};
  return vdfGet(root->Child("AppState"), "installdir");
}

Result<std::string> FindSteamApp(std::string_view steamDir, std::string_view appId, std::string_view defaultFolder) {
  if (steamDir.empty()) return fail(Error("steam not found", ErrorKind::NotFound));
  std::string listText;
  // A missing or unreadable libraryfolders.vdf leaves the text empty. That parses to an empty
  // block, so only the Steam folder is searched.
  if (auto t = readFile(sys::pathFromText(joinPath(steamDir, {"steamapps", "libraryfolders.vdf"})))) listText = std::move(*t);

  SteamLibraryList libs = SteamLibraries(steamDir, listText, appId);
  std::vector<std::string> order = libs.folders;
  // stable_partition moves the libraries that list the app to the front without changing the order
  // within either group.
  std::stable_partition(order.begin(), order.end(), [&](const std::string& f) { return libs.withApp.contains(f); });

  const std::string manifest = "appmanifest_" + std::string(appId) + ".acf";
  for (const auto& lib : order) {
    std::string folder(defaultFolder);
    if (auto m = readFile(sys::pathFromText(joinPath(lib, {"steamapps", manifest})))) {
      // A missing manifest, or one without an installdir, falls back to defaultFolder for this
      // library only.
      if (std::string dir = manifestInstallDir(*m); !dir.empty()) folder = std::move(dir);
    }
    std::string candidate = joinPath(lib, {"steamapps", "common", folder});
    // The first library whose candidate folder exists wins, and the later ones are not checked.
    if (isDir(candidate)) return candidate;
  }
  // The count covers every folder that was searched, including the Steam folder itself.
  return fail(Error(strf("app %s not found in %d steam libraries", appId, libs.folders.size()), ErrorKind::NotFound));
}

// ---- startup.ini -----------------------------------------------------------------------------

std::string ParseStartupIniUserPath(std::istream& in, PathStyle style) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  // Bytes are taken from the stream buffer one at a time, so the line limit applies before a long
  // line is held in memory.
  std::streambuf* buf = in.rdbuf();
  if (!buf) return {};
  for (;;) {
    line.clear();
    bool sawAny = false, sawLF = false;
    for (int ch = buf->sbumpc(); ch != std::char_traits<char>::eof(); ch = buf->sbumpc()) {
      sawAny = true;
      if (ch == '\n') {
        sawLF = true;
        break;
      }
      // The check runs before each byte is added. A line of exactly 65536 bytes followed by '\n'
      // is still read, while a 65537th byte ends the search. A '\r' counts toward the limit.
      if (line.size() == kMaxLine) return {};  // the line is longer than 64 KiB
      line += static_cast<char>(ch);
    }
    // Getting no byte at all means the stream is exhausted, which is the normal end of the search.
    if (!sawAny) return {};
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::string_view l = trim(line);
    // Lines starting with '#' or ';' are comments, and section headers are skipped, so a UserPath
    // key in any section counts.
    if (l.empty() || l[0] == '#' || l[0] == ';' || l[0] == '[') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is compared without ASCII letter case, and only the first line whose value is
    // non-empty after trimming counts.
    if (!asciiEqualFold(trim(l.substr(0, eq)), kStartupIniUserPathKey)) continue;
    std::string_view v = trim(l.substr(eq + 1));
    // All quote characters are stripped from both ends, even mixed or unbalanced ones: 'C:\x"
    // gives C:\x.
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!v.empty() && quote(v.front())) v.remove_prefix(1);
    while (!v.empty() && quote(v.back())) v.remove_suffix(1);
    if (!v.empty()) return cleanPath(v, style);
    // An empty value lets reading go on, so a later UserPath line can still supply one. On a last
    // line without a newline, reading stops at once.
    if (!sawLF) return {};
  }
}

std::string ParseStartupIniUserPath(std::string_view text, PathStyle style) {
  // The text is copied into a stream so that both overloads share one parser.
  std::istringstream in{std::string(text)};
  return ParseStartupIniUserPath(in, style);
}

std::string readStartupIniUserPath(std::string_view path) {
  // Binary mode keeps '\r' bytes, which the parser strips itself.
  std::ifstream in(sys::pathFromText(path), std::ios::binary);
  if (!in.is_open()) return {};
  return ParseStartupIniUserPath(in);
}

// ---- install and user folder -----------------------------------------------------------------

std::vector<std::string> userFolderCandidates(std::string_view installDir, std::string_view localAppData,
                                              std::string_view documents) {
  std::vector<std::string> out;
  if (!installDir.empty()) {
    // startup.ini's UserPath comes first, with its kCurrentDir subfolder tried before the folder
    // itself. An empty install dir skips this step.
    std::string u = readStartupIniUserPath(joinPath(installDir, {kStartupIni}));
    if (!u.empty()) {
      out.push_back(joinPath(u, {kCurrentDir}));
      out.push_back(u);
    }
  }
  if (!localAppData.empty()) {
    // Each default base gives two candidates, the more specific one first.
    out.push_back(joinPath(localAppData, {kVendorDir, kGameFolderName, kCurrentDir}));
    out.push_back(joinPath(localAppData, {kGameFolderName, kCurrentDir}));
  }
  if (!documents.empty()) {
    out.push_back(joinPath(documents, {kGameFolderName, kCurrentDir}));
    out.push_back(joinPath(documents, {kGameFolderName}));
  }
  return out;
}

UserFolder DetectUserFolder(std::string_view installDir, std::string_view localAppData, std::string_view documents) {
  for (auto& c : userFolderCandidates(installDir, localAppData, documents)) {
    // isDir gives false on errors, so a candidate that cannot be read is passed over.
    if (isDir(c)) return {c, true};
  }
  // The folder the game creates at its first start.
  if (!localAppData.empty()) return {joinPath(localAppData, {kVendorDir, kGameFolderName, kCurrentDir}), false};
  // Without a local app data folder there is no default, so the result has an empty path and
  // exists is false.
  return {};
}

bool ValidInstallDir(std::string_view dir) {
  if (dir.empty()) return false;
  // existsAny accepts any kind of entry, so a folder with the executable's name also counts.
  return existsAny(joinPath(dir, {kGameExe})) || existsAny(joinPath(dir, {kBin64Dir, kGameExe64}));
}

std::string GameExecutable(std::string_view installDir) {
  if (installDir.empty()) return {};
  // Same two paths in the same order as ValidInstallDir; the first one that exists is returned.
  for (std::string p : {joinPath(installDir, {kGameExe}), joinPath(installDir, {kBin64Dir, kGameExe64})}) {
    if (existsAny(p)) return p;
  }
  return {};
}

// ---- the system side -------------------------------------------------------------------------

std::string steamPathFromRegistry(DetectEnv& env) {
  // The current-user value is tried first, and only it has its forward slashes turned into
  // backslashes before cleaning. An empty string counts as unset.
  if (auto v = env.RegistryString(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"); v && !v->empty()) {
    std::string p = *v;
    std::replace(p.begin(), p.end(), '/', '\\');
    return cleanPath(p, PathStyle::Windows);
  }
  // Of the machine-wide keys, the one under WOW6432Node is tried before the other.
  for (std::string_view key : {"SOFTWARE\\WOW6432Node\\Valve\\Steam", "SOFTWARE\\Valve\\Steam"}) {
    if (auto v = env.RegistryString(RegistryRoot::LocalMachine, key, "InstallPath"); v && !v->empty())
      return cleanPath(*v, PathStyle::Windows);
  }
  return {};
}

std::string localAppDataFromEnv(DetectEnv& env) { return env.EnvVar("LOCALAPPDATA").value_or(""); }

std::string documentsFromEnv(DetectEnv& env) {
  // The known-folder answer is returned as it is, without cleanPath; only the USERPROFILE fallback
  // goes through joinPath.
  if (auto d = env.KnownDocumentsFolder()) return *d;
  std::string profile = env.EnvVar("USERPROFILE").value_or("");
  if (profile.empty()) return {};
  return joinPath(profile, {"Documents"}, PathStyle::Windows);
}

DiskFree diskFree(DetectEnv& env, std::string_view folder) {
  auto n = env.FreeBytes(folder);
  if (!n) return {0, false};
  // The cap keeps the unsigned count inside int64_t: a volume reporting 2^63 bytes gives 2^62.
  return {*n > static_cast<uint64_t>(kDiskFreeCap) ? kDiskFreeCap : static_cast<int64_t>(*n), true};
}

std::string PlatformFolderSource::SteamPath() {
  auto p = p_.steamPath();
  // An error from the platform becomes empty text, which means unknown.
  return p ? sys::pathText(*p) : std::string();
}
std::string PlatformFolderSource::LocalAppData() {
  auto p = p_.localAppData();
  return p ? sys::pathText(*p) : std::string();
}
std::string PlatformFolderSource::Documents() {
  auto p = p_.documents();
  return p ? sys::pathText(*p) : std::string();
}

#ifndef _WIN32
// Only builds other than Windows define the platform-backed source here.
std::unique_ptr<FolderSource> systemFolderSource(Platform& p) { return std::make_unique<PlatformFolderSource>(p); }
#endif

nlohmann::ordered_json toJson(const GameDetection& d) {
  // ordered_json writes the keys in the order they are inserted here.
  return nlohmann::ordered_json{
      {"installDir", d.InstallDir}, {"userFolder", d.UserFolder}, {"userFolderExists", d.UserFolderExists}};
}

GameDetection DetectGame(FolderSource& src) {
  GameDetection d;
  if (std::string steam = src.SteamPath(); !steam.empty()) {
    // A failed Steam search is dropped and leaves InstallDir empty; user folder detection still
    // runs.
    if (auto dir = FindSteamApp(steam, kSteamAppId, kGameFolderName)) d.InstallDir = std::move(*dir);
  }
  // With an empty install dir, startup.ini is skipped and only the default locations are tried.
  UserFolder u = DetectUserFolder(d.InstallDir, src.LocalAppData(), src.Documents());
  d.UserFolder = std::move(u.path);
  d.UserFolderExists = u.exists;
  return d;
}

}  // namespace drovelin::game
