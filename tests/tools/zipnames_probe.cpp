// Reads zip archives the way the launcher does and prints, per file given on the command line,
// one JSON line: {"file", "names": [hex of each stored name] | "error": text, "inspect": contents
// | "inspectError": text}. The differential test (tests/e2e/zip_differential.py) compares this
// with Python's zipfile and with the expected refusals.

#include <fstream>
#include <iostream>

#include "core/jsonutil.h"
#include "core/strf.h"
#include "mods/modcheck.h"

using namespace drovelin;

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::vector<std::string>> namesOfFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(strf("open %s: cannot open", path)));
  in.seekg(0, std::ios::end);
  int64_t size = in.tellg();
  return mods::zipNames(
      [&](char* buf, size_t n, int64_t offset) -> Outcome {
        in.clear();
        in.seekg(offset);
        in.read(buf, static_cast<std::streamsize>(n));
        if (static_cast<size_t>(in.gcount()) != n) return fail(Error(strf("read %s: short read", path)));
        return ok();
      },
      size);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    ojson line{{"file", argv[i]}};
    auto names = namesOfFile(argv[i]);
    if (names) {
      ojson list = ojson::array();
      for (const std::string& n : *names) list.push_back(hex(n));
      line["names"] = std::move(list);
    } else {
      line["error"] = names.error().text();
    }
    auto contents = mods::InspectModZip(argv[i]);
    if (contents) line["inspect"] = contents->toJson();
    else line["inspectError"] = contents.error().text();
    std::cout << line.dump() << "\n";
  }
  return 0;
}
