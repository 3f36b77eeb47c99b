// The Windows answers to detection's raw queries: the registry, the environment, the Documents
// known folder and the volume's free space.
#include <windows.h>
#include <shlobj.h>

#include "game/detect.h"
#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace drovelin::game {

namespace {

class WindowsDetectEnv final : public DetectEnv {
 public:
  std::optional<std::string> RegistryString(RegistryRoot root, std::string_view key, std::string_view value) override {
    HKEY base = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(base, sys::widen(key).c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return std::nullopt;
    const std::wstring name = sys::widen(value);
    std::optional<std::string> out;
    DWORD size = 0;
    if (RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
      std::wstring buf(size / sizeof(wchar_t), L'\0');
      if (RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size) == ERROR_SUCCESS) {
        buf.resize(wcsnlen(buf.c_str(), buf.size()));
        out = sys::narrow(buf);
      }
    }
    RegCloseKey(opened);
    return out;
  }

  std::optional<std::string> EnvVar(std::string_view name) override {
    return sys::getEnv(std::string(name).c_str());
  }

  std::optional<std::string> KnownDocumentsFolder() override {
    // No flags and the current user's token (none given).
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && path && *path) out = sys::narrow(path);
    if (path) CoTaskMemFree(path);
    return out;
  }

  std::optional<uint64_t> FreeBytes(std::string_view folder) override {
    ULARGE_INTEGER avail{};
    if (folder.empty() || !GetDiskFreeSpaceExW(sys::widen(folder).c_str(), &avail, nullptr, nullptr)) return std::nullopt;
    return avail.QuadPart;
  }
};

}  // namespace

std::unique_ptr<FolderSource> systemFolderSource(Platform&) {
  static WindowsDetectEnv env;  // no state: one for the process
  return std::make_unique<EnvFolderSource>(env);
}

}  // namespace drovelin::game
