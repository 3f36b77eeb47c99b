// The command that removes a path after the launcher has ended, through cmd. The path never
// becomes part of cmd's command line: cmd parses "&", "|", "^" and expands %NAME% even inside
// double quotes, so a folder named like a command would run it. Instead the path travels in the
// child's environment and the command names only the variable; inside the quotes the expanded
// text is taken as it is.
//
// Pure string work, portable, so that it can be tested on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovelin::os {

inline constexpr std::wstring_view kRemovePathVariable = L"DROVELIN_REMOVE_PATH";

struct RemoverCommand {
  std::wstring commandLine;  // for CreateProcessW, the interpreter's path first
  std::wstring environment;  // "NAME=value" entries each ended by a NUL, then one more NUL
};

namespace detail {
// Whether `entry` is an assignment to `name` (names compare without regard to ASCII case, as
// Windows looks them up).
inline bool assigns(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    wchar_t a = entry[i], b = name[i];
    if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - L'a' + L'A');
    if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - L'a' + L'A');
    if (a != b) return false;
  }
  return true;
}
}  // namespace detail

// `interpreter` is cmd's path, `path` what to remove (`folder`: with everything in it), and
// `inherited` the caller's environment entries ("NAME=value"), passed on except for an earlier
// value of the path variable. The ping waits about three seconds so that the caller has ended.
inline RemoverCommand removerCommand(std::wstring_view interpreter, std::wstring_view path, bool folder,
                                     const std::vector<std::wstring>& inherited) {
  RemoverCommand out;
  out.commandLine = L"\"";
  out.commandLine += interpreter;
  out.commandLine += L"\" /c ping -n 4 127.0.0.1 >nul & ";
  out.commandLine += folder ? L"rmdir /s /q" : L"del /f /q";
  out.commandLine += L" \"%";
  out.commandLine += kRemovePathVariable;
  out.commandLine += L"%\"";
  for (const std::wstring& e : inherited) {
    if (e.empty() || detail::assigns(e, kRemovePathVariable)) continue;
    out.environment += e;
    out.environment.push_back(L'\0');
  }
  out.environment += kRemovePathVariable;
  out.environment += L'=';
  out.environment += path;
  out.environment.push_back(L'\0');
  out.environment.push_back(L'\0');
  return out;
}

}  // namespace drovelin::os
