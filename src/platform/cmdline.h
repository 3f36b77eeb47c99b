// Command lines written for the system to run later (link handlers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovelin::os {

// One argument quoted by the Windows command-line rules: unchanged when it has no blank and no
// quote; otherwise in double quotes, with each quote escaped and the backslashes before a quote
// (or before the closing quote) doubled.
inline std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// The command that opens a link: the executable in quotes, each extra argument quoted, and the
// link as "%1".
inline std::string linkCommandLine(std::string_view executable, const std::vector<std::string>& extraArgs) {
  std::string out = "\"";
  out += executable;
  out += '"';
  for (const std::string& a : extraArgs) {
    out += ' ';
    out += quoteWindowsArg(a);
  }
  out += " \"%1\"";
  return out;
}

// One argument of a desktop entry's Exec key: in double quotes with '"', '`', '$' and '\'
// escaped, then with the key's own escapes ('\' doubled, '%' as "%%"). Empty for text that an
// Exec key cannot carry (line breaks).
inline std::string desktopExecArg(std::string_view arg) {
  if (arg.find_first_of("\r\n") != std::string_view::npos) return {};
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace drovelin::os
