// The installed WebView2 runtime, found and started without the vendor's loader library: the
// folder from the update service's registry entry (machine before user), the runtime's own
// environment library loaded from it, and its creation entry called directly.
#include <windows.h>

#include <objbase.h>

#include <mutex>

#include "core/strf.h"
#include "platform/win32/wide.h"
#include "shell/runtime_find.h"
#include "shell/webview2.h"
#include "shell/win32/runtime_win32.h"

namespace drovelin::webview2 {

namespace {

class RegistryProbe final : public RuntimeProbe {
 public:
  std::optional<std::string> readText(bool machine, const std::string& key, const std::string& value) override {
    HKEY k = nullptr;
    if (RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, sys::widen(key).c_str(), 0,
                      KEY_READ | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring name = sys::widen(value);
    DWORD type = 0, size = 0;
    std::optional<std::string> out;
    if (RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0) {
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      if (RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS) {
        buf.resize(wcsnlen(buf.c_str(), buf.size()));
        out = sys::narrow(buf);
      }
    }
    RegCloseKey(k);
    return out;
  }
  bool isFile(const std::string& path) override {
    DWORD attr = GetFileAttributesW(sys::widen(path).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
  }
};

// (check running instance, runtime kind: 0 installed, user data folder, options, completion handler)
using CreateEnvironment = HRESULT(WINAPI*)(bool, int32_t, const wchar_t*, void*, void*);

class SystemRuntime final : public Runtime {
 public:
  Result<std::string> version() override {
    std::call_once(once_, [this] {
      RegistryProbe probe;
      found_ = findRuntime(probe);
    });
    if (!found_) return fail(found_.error());
    return found_->version;
  }
  HResult createEnvironment(const std::u16string& dataDir, void* handler) override {
    if (auto v = version(); !v) return static_cast<HResult>(0x80070002u);
    if (!entry_) {
      // Kept loaded for the life of the process: the runtime calls back into it.
      HMODULE mod = LoadLibraryExW(sys::widen(found_->library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (!mod) return HRESULT_FROM_WIN32(GetLastError());
      entry_ = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(GetProcAddress(mod, kEnvironmentEntry)));
      if (!entry_) return HRESULT_FROM_WIN32(GetLastError());
    }
    return entry_(true, 0, reinterpret_cast<const wchar_t*>(dataDir.c_str()), nullptr, handler);
  }
  void freeString(char16_t* s) override { CoTaskMemFree(s); }

 private:
  std::once_flag once_;
  Result<FoundRuntime> found_ = fail(Error("webview2: the WebView2 runtime is not installed"));
  CreateEnvironment entry_ = nullptr;  // used on the UI thread only
};

}  // namespace

Runtime& systemRuntime() {
  static SystemRuntime rt;
  return rt;
}

}  // namespace drovelin::webview2
