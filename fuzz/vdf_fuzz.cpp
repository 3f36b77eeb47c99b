// Fuzz target for the key-values reader of Steam's files (libraryfolders.vdf, app manifests) and
// the library list built from it. Besides not crashing: every key of a parsed block is lower
// case, listed once, and has its value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/detect.h"

using namespace drovelin::game;

static void check(const VDF& b, int depth) {
  if (depth > 100000) std::abort();
  if (b.Keys.size() != b.Values.size()) std::abort();
  for (const auto& k : b.Keys) {
    auto it = b.Values.find(k);
    if (it == b.Values.end()) std::abort();
    for (char c : k)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (it->second.block) check(*it->second.block, depth + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = ParseVDF(in)) check(*v, 0);
  (void)SteamLibraries("/steam", in, "284160", PathStyle::Posix);
  (void)SteamLibraries("C:\\Steam", in, "284160", PathStyle::Windows);
  (void)manifestInstallDir(in);
  (void)ParseStartupIniUserPath(in, PathStyle::Windows);
  return 0;
}
