// Fuzz target for the JSON tree that edits the game's own files: whatever parses can be written
// back, and writing is stable: the written text parses and writes to the very same bytes
// (number texts and key order included; invalid UTF-8 is replaced once, at the first write).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mods/gamemods.h"

using namespace drovelin::mods;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tree = parseRawJson(in);
  if (tree) {
    std::string indented = writeRawJsonIndented(*tree), compact = writeRawJsonCompact(*tree);
    auto again = parseRawJson(indented);
    if (!again || writeRawJsonIndented(*again) != indented || writeRawJsonCompact(*again) != compact) std::abort();
  }
  (void)parseRawJsonPrefix(in);
  return 0;
}
