// The install folder's system side on Windows: shortcuts through the Shell link object, the
// uninstall key under HKCU, the delayed removal through cmd, and the starter's named mutex.
#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <thread>
#include <vector>

#include "core/strf.h"
#include "platform/install_os.h"
#include "platform/remove_later.h"
#include "platform/sys.h"
#include "platform/win32/wide.h"

namespace drovelin::os {

namespace fs = std::filesystem;
namespace {

// Subkey of HKEY_CURRENT_USER that registerUninstall fills with values and unregisterInstall
// deletes.
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Drovelin";
// Same key under which the join-link handler is registered; unregisterInstall removes it along
// with its subkeys.
constexpr const wchar_t* kLinkKey = L"Software\\Classes\\drovelin";
constexpr const wchar_t* kAppId = L"Drovelin.Launcher";
// PKEY_AppUserModel_ID.
constexpr PROPERTYKEY kAppIdKey = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

// SHGetKnownFolderPath hands back memory that must go to CoTaskMemFree on success and, if set, on
// failure; any failure becomes a NotFound error.
Result<fs::path> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return fail(Error(strf("cannot find a shortcut folder (0x%08x)", static_cast<uint32_t>(hr)), ErrorKind::NotFound));
  }
  fs::path out(path);
  CoTaskMemFree(path);
  return out;
}

// The Start menu Programs folder and the Desktop, each with Drovelin.lnk; a folder that cannot be
// found is left out, so the list holds zero, one or two paths.
std::vector<fs::path> shortcutPaths() {
  std::vector<fs::path> out;
  for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_Desktop})
    if (auto dir = knownFolder(id)) out.push_back(*dir / L"Drovelin.lnk");
  return out;
}

// Only creating the link, setting its target, getting IPersistFile and saving decide the result;
// the working folder, description, icon and app id are best effort, and their failures are
// ignored.
Outcome writeShortcutOnThisThread(const fs::path& starter, const fs::path& root, const fs::path& lnk) {
  // S_FALSE (COM already initialized on this thread) still counts as success and needs the
  // matching CoUninitialize below; a failed call, such as one asking for a different apartment
  // mode, gets none.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  IPropertyStore* store = nullptr;
  IPersistFile* file = nullptr;
  Outcome result = ok();
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    result = fail(Error("creating a shortcut failed"));
  } else if (FAILED(link->SetPath(starter.c_str()))) {
    result = fail(Error("IShellLink.SetPath failed"));
  } else {
    link->SetWorkingDirectory(root.c_str());
    link->SetDescription(L"Drovelin");
    link->SetIconLocation(starter.c_str(), 0);
    if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store))) && store) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      // Counts the terminating NUL: the 17-character app id needs 18 wide characters, which is 36
      // bytes.
      size_t bytes = (wcslen(kAppId) + 1) * sizeof(wchar_t);
      pv.vt = VT_LPWSTR;
      // Allocated with CoTaskMemAlloc because PropVariantClear frees the string that way.
      pv.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
      if (pv.pwszVal) {
        memcpy(pv.pwszVal, kAppId, bytes);
        if (SUCCEEDED(store->SetValue(kAppIdKey, pv))) store->Commit();
      }
      PropVariantClear(&pv);
    }
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) || !file) {
      result = fail(Error("IPersistFile not available"));
    } else if (FAILED(file->Save(lnk.c_str(), TRUE))) {
      result = fail(Error("saving " + sys::pathText(lnk) + " failed"));
    }
  }
  if (file) file->Release();
  if (store) store->Release();
  if (link) link->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

// The byte count includes the terminating NUL that REG_SZ data should carry.
Outcome setString(HKEY key, const wchar_t* name, const std::wstring& v) {
  LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(Error(strf("write %s (error %d)", sys::narrow(name), static_cast<int64_t>(rc))));
  return ok();
}

Outcome setNumber(HKEY key, const wchar_t* name, DWORD v) {
  LSTATUS rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (rc != ERROR_SUCCESS) return fail(Error(strf("write %s (error %d)", sys::narrow(name), static_cast<int64_t>(rc))));
  return ok();
}

// Held for as long as the starter lock is wanted; a null handle, used when no mutex could be made,
// releases nothing.
class MutexLock final : public StarterLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override {
    if (h_) {
      ReleaseMutex(h_);
      CloseHandle(h_);
    }
  }

 private:
  HANDLE h_;
};

}  // namespace

// For example, LOCALAPPDATA set to C:\Users\name\AppData\Local gives
// C:\Users\name\AppData\Local\Programs\Drovelin; an unset or empty variable is NotFound.
Result<fs::path> defaultInstallRoot() {
  auto local = sys::getEnv("LOCALAPPDATA");
  if (!local || local->empty()) return fail(Error("%LOCALAPPDATA% is not set", ErrorKind::NotFound));
  return sys::pathFromText(*local) / L"Programs" / L"Drovelin";
}

// Tries every shortcut even after one fails and returns the first failure; with no shortcut folder
// found it returns success.
Outcome createShortcuts(const fs::path& starter, const fs::path& root) {
  Outcome first = ok();
  for (const fs::path& lnk : shortcutPaths()) {
    Outcome one = ok();
    // COM in an apartment of its own, on one thread for the whole operation.
    std::thread([&] { one = writeShortcutOnThisThread(starter, root, lnk); }).join();
    if (!one && first) first = one;
  }
  return first;
}

// Errors, including a shortcut that does not exist, are swallowed by the error_code.
void removeShortcuts() {
  for (const fs::path& lnk : shortcutPaths()) {
    std::error_code ec;
    fs::remove(lnk, ec);
  }
}

// Every value is attempted even after a failure, and the key is closed either way; the result is
// the first failed write.
Outcome registerUninstall(const fs::path& starter, const fs::path& root, const std::string& version,
                          uint32_t estimatedSizeKiB) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(Error(strf("open the uninstall key (error %d)", static_cast<int64_t>(rc))));
  // Quoting keeps a path with spaces intact in DisplayIcon, which appends icon index 0, and in
  // both uninstall command lines.
  const std::wstring quoted = L"\"" + starter.wstring() + L"\"";
  Outcome st = ok();
  auto step = [&](Outcome o) {
    if (st && !o) st = o;
  };
  step(setString(key, L"DisplayName", L"Drovelin"));
  step(setString(key, L"DisplayVersion", sys::widen(version)));
  step(setString(key, L"Publisher", L"Drovelin"));
  step(setString(key, L"DisplayIcon", quoted + L",0"));
  step(setString(key, L"InstallLocation", root.wstring()));
  step(setString(key, L"UninstallString", quoted + L" --uninstall"));
  step(setString(key, L"QuietUninstallString", quoted + L" --uninstall --quiet"));
  step(setNumber(key, L"NoModify", 1));
  step(setNumber(key, L"NoRepair", 1));
  step(setNumber(key, L"EstimatedSize", estimatedSizeKiB));
  RegCloseKey(key);
  return st;
}

// Return codes are ignored; RegDeleteKeyW cannot remove a key that still has subkeys, so the link
// key's tree is cleared first.
void unregisterInstall() {
  RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  RegDeleteTreeW(HKEY_CURRENT_USER, kLinkKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kLinkKey);
}

// Picks cmd from ComSpec, else from SystemRoot, else from C:\Windows, and starts the command built
// by removerCommand without a window; it returns once the process has started, not when the
// removal is done.
Outcome removeLater(const fs::path& path) {
  std::wstring cmd;
  if (auto comspec = sys::getEnv("ComSpec"); comspec && !comspec->empty()) {
    cmd = sys::widen(*comspec);
  } else {
    auto sysRoot = sys::getEnv("SystemRoot");
    cmd = sys::widen(sysRoot ? *sysRoot : "C:\\Windows") + L"\\System32\\cmd.exe";
  }
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  std::vector<std::wstring> inherited;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ending at an empty one.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) inherited.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  RemoverCommand run = removerCommand(cmd, path.wstring(), folder, inherited);
  wchar_t tmp[MAX_PATH + 1] = {};
  // If GetTempPathW fails, tmp stays empty and the child inherits this process's current folder;
  // otherwise it starts in the temp folder instead.
  GetTempPathW(MAX_PATH, tmp);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The environment is a wide-character block, so CREATE_UNICODE_ENVIRONMENT is required; both
  // handles are closed at once because the child is never waited on.
  if (!CreateProcessW(cmd.c_str(), run.commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      run.environment.data(), tmp[0] ? tmp : nullptr, &si, &pi))
    return fail(Error(strf("start %s (error %d)", sys::narrow(cmd), static_cast<int64_t>(GetLastError()))));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ok();
}

// The path is ignored; one named mutex per session serializes starters. WAIT_ABANDONED means the
// last owner ended without releasing it, and ownership still passes to this caller; a timeout or
// failure returns nullptr.
std::unique_ptr<StarterLock> lockStarter(const fs::path&, std::chrono::milliseconds wait) {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\DrovelinStarter");
  if (!h) return std::make_unique<MutexLock>(nullptr);  // no mutex at all: go on as if locked
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(wait.count()));
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return std::make_unique<MutexLock>(h);
  CloseHandle(h);
  return nullptr;
}

}  // namespace drovelin::os
