// Files compiled into the executable (the web page, the carried game mod).
#pragma once

#include <string_view>
#include <vector>

namespace drovelin::embedded {

struct File {
  std::string_view path;   // relative, with forward slashes
  std::string_view bytes;  // lives as long as the program
};

// The launcher's web page.
const std::vector<File>& web();

// The carried game mod: one file, "drovelin.zip", built from mod/ at build time.
const std::vector<File>& coremod();

}  // namespace drovelin::embedded
