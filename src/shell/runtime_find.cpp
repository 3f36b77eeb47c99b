/*
 * Picks the WebView2 runtime folder from registry text read through RuntimeProbe, trying the
 * machine root before the user's. A root is skipped when its value is missing or not an absolute
 * path, when the last folder name is not a four-part version of at least kMinimumMajorVersion, or
 * when the environment library file is absent.
 */
#include "shell/runtime_find.h"

#include <charconv>

namespace drovelin::webview2 {

std::optional<int> majorVersion(const std::string& version) {
  int parts[4];
  const char* p = version.data();
  const char* end = p + version.size();
  for (int i = 0; i < 4; ++i) {
    // Requiring a digit first rejects signs and empty parts, and an overflowing part fails through
    // ec. "120.0.2210.91" gives 120, while "120.0.2210" fails at the missing fourth part.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return parts[0];
}

namespace {

// "C:\..." or "\\server\share\...": anything else (relative, empty) is not trusted.
bool absoluteWindowsPath(const std::string& s) {
  if (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
      (s[2] == '\\' || s[2] == '/'))
    return true;
  return s.size() >= 3 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\';
}

}  // namespace

Result<FoundRuntime> findRuntime(RuntimeProbe& probe) {
  for (bool machine : {true, false}) {
    auto folder = probe.readText(machine, kClientStateKey, kFolderValue);
    if (!folder || !absoluteWindowsPath(*folder)) continue;
    std::string dir = *folder;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    auto cut = dir.find_last_of("\\/");
    std::string version = dir.substr(cut + 1);
    auto major = majorVersion(version);
    if (!major || *major < kMinimumMajorVersion) continue;
    std::string library = dir + "\\" + kEnvironmentLibrary;
    if (!probe.isFile(library)) continue;
    return FoundRuntime{dir, version, library, machine};
  }
  return fail(Error("webview2: the WebView2 runtime is not installed", ErrorKind::NotFound));
}

}  // namespace drovelin::webview2
