// How a browser window showing the UI is recognised: by its title and by the profile folder on
// its process's command line.
#pragma once

#include <string>
#include <string_view>

#include "core/strf.h"

namespace drovelin::appwin {

// A window text that shows the UI: the title itself or the title followed by " - ".
inline bool titleMatches(std::string_view text, std::string_view title) {
  if (text == title) return true;
  return text.size() >= title.size() + 3 && text.starts_with(title) && text.substr(title.size(), 3) == " - ";
}

// Whether a browser command line uses the profile folder `profile`: "--user-data-dir=" and the
// folder (without trailing separators), followed by the end, a double quote or a space, compared
// without regard to case.
inline bool usesProfile(std::string_view commandLine, std::string_view profile) {
  while (profile.size() > 1 && (profile.back() == '\\' || profile.back() == '/')) profile.remove_suffix(1);
  if (profile.empty()) return false;
  std::string hay = asciiLower(commandLine);
  std::string needle = asciiLower("--user-data-dir=" + std::string(profile));
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == hay.size() || hay[end] == '"' || hay[end] == ' ') return true;
  }
  return false;
}

}  // namespace drovelin::appwin
