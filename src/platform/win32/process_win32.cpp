// Child processes on Windows: CreateProcessW with an environment block of our own making,
// watched by a thread of the Process that waits for the process or for its own stop event.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/strf.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/win32/wide.h"

namespace drovelin::os {

namespace fs = std::filesystem;
namespace {

// Environment names compare without regard to case, so Path and PATH count as one name.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The watcher thread waits for the process to end or for the stop event, stores the exit status
// under mu_ and wakes every Wait.
class WinProcess final : public Process {
 public:
  WinProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {
    // Manual-reset, so it stays signalled; if it cannot be made, the watcher waits on the process
    // alone, and destruction then blocks until the child ends.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watcher_ = std::thread([this] {
      HANDLE both[2] = {process_, stop_};
      DWORD r = WaitForMultipleObjects(stop_ ? 2 : 1, both, FALSE, INFINITE);
      // Only the process ending gives a status; the stop event or a failed wait leaves status_
      // empty for good.
      if (r != WAIT_OBJECT_0) return;
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      ExitStatus st;
      st.code = static_cast<int>(code);
      st.clean = code == 0;
      // After Kill the text reads killed and the code becomes -1, while clean is judged on the raw
      // code, which is 1 from TerminateProcess and so gives false.
      st.text = killed_ ? std::string("killed") : strf("exit status %d", static_cast<int64_t>(code));
      if (killed_) st.code = -1;
      std::lock_guard lock(mu_);
      status_ = st;
      cv_.notify_all();
    });
  }
  // The watcher must be joined before the handles it waits on are closed.
  ~WinProcess() override {
    if (stop_) SetEvent(stop_);
    if (watcher_.joinable()) watcher_.join();
    if (stop_) CloseHandle(stop_);
    CloseHandle(process_);
  }
  int64_t Pid() const override { return pid_; }
  // Returns nullopt if limit passes before the process ends; once a status is stored, every call
  // returns it at once.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return status_.has_value(); });
    return status_;
  }
  void Kill() override {
    killed_ = true;
    TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
  const DWORD pid_;
  HANDLE stop_ = nullptr;
  std::atomic<bool> killed_{false};
  std::mutex mu_;  // guards status_
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch) {
  // The environment: this process's entries, less those replaced or removed, plus the new ones.
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Starting the search at index 1 lets an entry beginning with '=', such as =C:=C:\dir, keep
      // =C: as its name rather than an empty one.
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool drop = false;
      for (const auto& [k, v] : launch.env) drop = drop || sameName(name, sys::widen(k));
      for (const auto& k : launch.unset) drop = drop || sameName(name, sys::widen(k));
      if (!drop) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : launch.env) entries.push_back(sys::widen(k + "=" + v));
  std::wstring envBlock;
  for (const auto& e : entries) {
    envBlock += e;
    envBlock.push_back(L'\0');
  }
  // A second NUL ends the block: A=1 and B=2 become A=1\0B=2\0\0.
  envBlock.push_back(L'\0');

  std::string cmd = quoteWindowsArg(sys::pathText(launch.exe));
  for (const auto& a : launch.args) cmd += " " + quoteWindowsArg(a);
  std::wstring wcmd = sys::widen(cmd);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE errFile = INVALID_HANDLE_VALUE;
  BOOL inherit = FALSE;
  if (!launch.stderrFile.empty()) {
    // Inheritable so the child can use it as stderr; bInheritHandles is turned on only in this
    // case.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    errFile = CreateFileW(launch.stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (errFile == INVALID_HANDLE_VALUE)
      return fail(Error(strf("create %s (error %d)", sys::pathText(launch.stderrFile), static_cast<int64_t>(GetLastError()))));
    si.dwFlags = STARTF_USESTDHANDLES;
    // STARTF_USESTDHANDLES takes all three handles, so stdin and stdout are passed on from this
    // process.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = errFile;
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  std::wstring dir = launch.workDir.wstring();
  BOOL started = CreateProcessW(launch.exe.c_str(), wcmd.data(), nullptr, nullptr, inherit, CREATE_UNICODE_ENVIRONMENT,
                                envBlock.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // Read before CloseHandle can change the last error.
  DWORD err = GetLastError();
  // The child holds its own inherited copy, so this one is closed whether or not the start worked.
  if (errFile != INVALID_HANDLE_VALUE) CloseHandle(errFile);
  if (!started)
    return fail(Error(strf("start %s (error %d)", sys::pathText(launch.exe), static_cast<int64_t>(err)),
                      err == ERROR_FILE_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Other, static_cast<long>(err)));
  CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(pi.hProcess, pi.dwProcessId));
}

}  // namespace drovelin::os
