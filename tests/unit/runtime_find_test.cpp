// Finding the installed WebView2 runtime against a fake registry and file system.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/runtime_find.h"

namespace drovelin {
namespace {

namespace wv = webview2;

// The key is only a bool: true answers for HKLM and false for HKCU, with the same text whatever
// key and value are asked. Each query is recorded as "HKLM\key@value" so the order of lookups can
// be checked.
struct FakeProbe : wv::RuntimeProbe {
  std::map<bool, std::string> folders;  // root → EBWebView value
  std::set<std::string> files;
  std::vector<std::string> asked;
  std::optional<std::string> readText(bool machine, const std::string& key, const std::string& value) override {
    asked.push_back(std::string(machine ? "HKLM\\" : "HKCU\\") + key + "@" + value);
    auto it = folders.find(machine);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
  // Only paths that a case inserts count as existing files.
  bool isFile(const std::string& path) override { return files.count(path) > 0; }
};

const std::string kMachine = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.146";
const std::string kUser = "C:\\Users\\Ann\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91";
// The library that a candidate folder must hold for x64 to be usable.
std::string lib(const std::string& dir) { return dir + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"; }

TEST(RuntimeFind, PicksTheMachineBeforeTheUserAndSkipsUnusableCandidates) {
  struct Case {
    const char* name;
    std::optional<std::string> machine, user;
    std::vector<std::string> files;
    std::string wantFolder;  // empty: not installed
  };
  const std::vector<Case> cases = {
      {"no key at all", std::nullopt, std::nullopt, {}, ""},
      {"machine and user: machine wins", kMachine, kUser, {lib(kMachine), lib(kUser)}, kMachine},
      {"only the user's", std::nullopt, kUser, {lib(kUser)}, kUser},
      {"machine's library missing: the user's", kMachine, kUser, {lib(kUser)}, kUser},
      {"registry entry outlived the files", kMachine, std::nullopt, {}, ""},
      {"empty value", std::string(), std::nullopt, {}, ""},
      {"0.0.0.0", "C:\\x\\0.0.0.0", std::nullopt, {lib("C:\\x\\0.0.0.0")}, ""},
      {"below the floor", "C:\\x\\99.0.1150.55", std::nullopt, {lib("C:\\x\\99.0.1150.55")}, ""},
      {"at the floor", "C:\\x\\100.0.1185.36", std::nullopt, {lib("C:\\x\\100.0.1185.36")}, "C:\\x\\100.0.1185.36"},
      {"trailing backslash", kMachine + "\\", std::nullopt, {lib(kMachine)}, kMachine},
      {"relative folder", "EdgeWebView\\131.0.2903.146", std::nullopt, {lib("EdgeWebView\\131.0.2903.146")}, ""},
      {"last part not a version", "C:\\x\\Application", std::nullopt, {lib("C:\\x\\Application")}, ""},
      {"three numbers", "C:\\x\\131.0.2903", std::nullopt, {lib("C:\\x\\131.0.2903")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe p;
    if (c.machine) p.folders[true] = *c.machine;
    if (c.user) p.folders[false] = *c.user;
    p.files.insert(c.files.begin(), c.files.end());
    auto r = wv::findRuntime(p);
    // Every way of not finding a runtime gives the same error text.
    if (c.wantFolder.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "webview2: the WebView2 runtime is not installed");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->folder, c.wantFolder);
    EXPECT_EQ(r->library, lib(c.wantFolder));
    // The reported version is the folder's last path component, for example "131.0.2903.146" for
    // kMachine.
    EXPECT_EQ(r->version, c.wantFolder.substr(c.wantFolder.rfind('\\') + 1));
  }
}

// Only HKCU holds a value, yet HKLM is still asked first, with the same key and value name, and
// the result reports machine as false.
TEST(RuntimeFind, AsksTheUpdateServicesKeyOnTheMachineFirst) {
  FakeProbe p;
  p.folders[false] = kUser;
  p.files.insert(lib(kUser));
  auto r = wv::findRuntime(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->machine);
  const std::string key = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}@EBWebView";
  EXPECT_EQ(p.asked, (std::vector<std::string>{"HKLM\\" + key, "HKCU\\" + key}));
}

TEST(RuntimeFind, VersionParsing) {
  EXPECT_EQ(wv::majorVersion("131.0.2903.146"), 131);
  // Each bad string is refused: empty, one number, five parts, letters, a trailing dot, an empty
  // first part, or a space inside a number.
  for (const char* bad : {"", "131", "131.0.2903.146.1", "a.b.c.d", "131.0.2903.", ".0.0.0", "1 .0.0.0"})
    EXPECT_FALSE(wv::majorVersion(bad)) << bad;
}

}  // namespace
}  // namespace drovelin
