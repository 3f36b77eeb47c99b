// An install probe for the Windows tests under Wine:
//   install_probe shortcuts STARTER ROOT  writes both shortcuts, then loads each back through
//                                          IShellLinkW and prints path|target|folder|description|
//                                          icon,index|app id: "no-store" when the link offers no
//                                          property store, "not-implemented" when its store cannot
//                                          be read (Wine), "read-failed" on another error, "-" when
//                                          the store holds no app id
//   install_probe unshortcuts             removes them and prints how many are left
//   install_probe countshortcuts          prints how many of the two shortcut files exist
//   install_probe register ROOT VERSION    writes the installed-apps entry for ROOT\app-VERSION
//   install_probe unregister               deletes it and the link handler's key
//   install_probe lock WAIT_MS HOLD_MS     takes the starter lock, prints "held" or "busy", holds it
//   install_probe removelater PATH         schedules PATH's removal after this process has ended
//   install_probe msgbox WAIT_MS           waits for a message box titled "Drovelin", prints its text
//                                          and closes it
#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/install_os.h"
#include "update/install.h"

namespace fs = std::filesystem;

namespace {

constexpr PROPERTYKEY kAppIdKey = {{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

fs::path known(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  if (p) CoTaskMemFree(p);
  return out;
}

void readBack(const fs::path& lnk) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    std::printf("%ls|no shell link object\n", lnk.c_str());
    return;
  }
  IPersistFile* file = nullptr;
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (!file || FAILED(file->Load(lnk.c_str(), STGM_READ))) {
    std::printf("%ls|cannot load\n", lnk.c_str());
  } else {
    wchar_t target[MAX_PATH] = {}, dir[MAX_PATH] = {}, desc[MAX_PATH] = {}, icon[MAX_PATH] = {};
    int index = -1;
    link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
    link->GetWorkingDirectory(dir, MAX_PATH);
    link->GetDescription(desc, MAX_PATH);
    link->GetIconLocation(icon, MAX_PATH, &index);
    std::wstring appId = L"no-store";
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store))) && store) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      HRESULT hr = store->GetValue(kAppIdKey, &pv);
      if (hr == E_NOTIMPL) appId = L"not-implemented";
      else if (FAILED(hr)) appId = L"read-failed";
      else if (pv.vt == VT_LPWSTR && pv.pwszVal) appId = pv.pwszVal;
      else appId = L"-";
      PropVariantClear(&pv);
      store->Release();
    }
    std::printf("%ls|%ls|%ls|%ls|%ls,%d|%ls\n", lnk.c_str(), target, dir, desc, icon, index, appId.c_str());
  }
  if (file) file->Release();
  link->Release();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shortcuts" && argc == 4) {
    auto st = drovelin::os::createShortcuts(fs::path(argv[2]), fs::path(argv[3]));
    std::printf("created|%s\n", st ? "ok" : st.error().text().c_str());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_Desktop}) readBack(known(id) / L"Drovelin.lnk");
    CoUninitialize();
    return st ? 0 : 1;
  }
  if (mode == "unshortcuts") {
    drovelin::os::removeShortcuts();
    int left = 0;
    for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_Desktop}) left += fs::exists(known(id) / L"Drovelin.lnk");
    std::printf("left|%d\n", left);
    return 0;
  }
  if (mode == "countshortcuts") {
    int present = 0;
    for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_Desktop}) present += fs::exists(known(id) / L"Drovelin.lnk");
    std::printf("present|%d\n", present);
    return 0;
  }
  if (mode == "register" && argc == 4) {
    auto st = drovelin::install::Install(fs::path(argv[2])).RegisterUninstall(argv[3]);
    std::printf("registered|%s\n", st ? "ok" : st.error().text().c_str());
    return st ? 0 : 1;
  }
  if (mode == "unregister") {
    drovelin::os::unregisterInstall();
    std::printf("unregistered\n");
    return 0;
  }
  if (mode == "lock" && argc == 4) {
    auto lock = drovelin::os::lockStarter({}, std::chrono::milliseconds(std::stoi(argv[2])));
    std::printf("%s\n", lock ? "held" : "busy");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::stoi(argv[3])));
    return 0;
  }
  if (mode == "removelater" && argc == 3) {
    auto st = drovelin::os::removeLater(fs::path(argv[2]));
    std::printf("scheduled|%s\n", st ? "ok" : st.error().text().c_str());
    return st ? 0 : 1;
  }
  if (mode == "msgbox" && argc == 3) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(std::stoi(argv[2]));
    while (GetTickCount64() < until) {
      if (HWND box = FindWindowW(L"#32770", L"Drovelin")) {
        wchar_t text[2048] = {};
        GetDlgItemTextW(box, 0xFFFF, text, 2048);
        std::printf("%ls\n", text);
        std::fflush(stdout);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return 0;
      }
      Sleep(100);
    }
    std::printf("no message box\n");
    return 1;
  }
  std::fprintf(stderr, "usage: install_probe shortcuts|unshortcuts|countshortcuts|register|unregister|lock ...\n");
  return 2;
}
