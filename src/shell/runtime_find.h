// Finding the installed WebView2 runtime without the vendor's loader library: the runtime's
// update service records the versioned folder of each installation in the registry; the launcher
// takes the first one (the machine's before the user's) that is recent enough and whose
// environment library is really there. The registry and the file system are reached through a
// small interface, so the rules are tested on any system.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace drovelin::webview2 {

// Where the update service keeps the runtime's folder (opened in the 32-bit view of the registry).
inline constexpr const char* kClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kFolderValue = "EBWebView";
inline constexpr const char* kEnvironmentLibrary = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
inline constexpr const char* kEnvironmentEntry = "CreateWebViewEnvironmentWithOptionsInternal";
// Older runtimes are refused: nothing else checks what the runtime's entry point expects.
inline constexpr int kMinimumMajorVersion = 100;

class RuntimeProbe {
 public:
  virtual ~RuntimeProbe() = default;
  // A text value under the machine's (true) or the user's (false) registry root; none when the key
  // or value is missing or not text.
  virtual std::optional<std::string> readText(bool machine, const std::string& key, const std::string& value) = 0;
  virtual bool isFile(const std::string& path) = 0;
};

struct FoundRuntime {
  std::string folder;   // the versioned runtime folder
  std::string version;  // its last component, "a.b.c.d"
  std::string library;  // the environment library inside it
  bool machine = false;
};

// Parses "a.b.c.d" (four decimal numbers); the major number, or none.
std::optional<int> majorVersion(const std::string& version);

// The first usable runtime, or "webview2: the WebView2 runtime is not installed".
Result<FoundRuntime> findRuntime(RuntimeProbe& probe);

}  // namespace drovelin::webview2
