// Fuzz target for the mod archive checks: the input is read as a zip archive (central directory
// names, then their classification) and as a mod file name and archive path. Besides not
// crashing:
//   - the reader never asks for bytes outside the file and refuses only with its two texts;
//   - the names it yields are bytes of the file, at most 300,000 of them;
//   - the counts of an accepted archive fit together;
//   - an accepted mod file name is valid UTF-8 of 1..128 bytes without separators, and an entry
//     refused for its name says so with that reason;
//   - a safe path's segments are never empty, ".", "..", never hold a separator or NUL, never
//     end in a dot or a space;
//   - lower-casing keeps valid UTF-8 valid, and case folding is idempotent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/strf.h"
#include "core/unicode.h"
#include "mods/modcheck.h"

using namespace drovelin;

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) std::abort(); \
  } while (0)

static void checkArchive(std::string_view in) {
  const int64_t size = static_cast<int64_t>(in.size());
  auto readAt = [&](char* buf, size_t n, int64_t offset) -> Outcome {
    // A request outside the file would be a fault of the reader's bounds checks.
    REQUIRE(offset >= 0 && offset <= size && static_cast<int64_t>(n) <= size - offset);
    std::memcpy(buf, in.data() + offset, n);
    return ok();
  };
  auto names = mods::zipNames(readAt, size);
  if (!names) {
    const std::string& t = names.error().text();
    REQUIRE(t == "it is not a valid zip file" || t.starts_with("its file list is too large ("));
    return;
  }
  REQUIRE(names->size() <= 300'000);
  size_t bytes = 0;
  for (size_t i = 0; i < names->size(); ++i) {
    bytes += 46 + (*names)[i].size();
    if (i < 8) REQUIRE(in.find((*names)[i]) != std::string_view::npos);
  }
  REQUIRE(bytes + 22 <= in.size());

  auto contents = mods::classifyZipNames(*names);
  if (!contents) {
    REQUIRE(contents.error().text().starts_with("it contains "));
    return;
  }
  REQUIRE(contents->files >= 0 && contents->files <= static_cast<int64_t>(names->size()));
  REQUIRE(contents->scripts + contents->uiCode <= contents->files);
  REQUIRE(contents->files > 0 || (!contents->levels && !contents->vehicles));
}

static void checkName(std::string_view in) {
  std::string why = mods::badModFileName(in);
  if (why.empty()) {
    REQUIRE(!in.empty() && in.size() <= mods::kMaxModFileName);
    REQUIRE(unicode::validUtf8(in));
    REQUIRE(in.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos);
    REQUIRE(in.front() != '.' && in.front() != ' ');
  }
  protocol::ModListEntry e;
  e.fileName = std::string(in);
  e.hash = std::string(64, 'a');
  e.fileSize = 1;
  auto r = mods::ValidateModEntry(e);
  if (!why.empty()) {
    REQUIRE(!r && r.error().text() == strf("invalid mod file name %q: %s", in, why));
  } else if (r) {
    REQUIRE(unicode::equalFold(in.substr(in.size() >= 4 ? in.size() - 4 : 0), ".zip"));
    REQUIRE(!unicode::foldCase(in).starts_with("drovelin"));
  }
}

static void checkPath(std::string_view in) {
  mods::PathSegments p = mods::zipPathSegments(in);
  if (p.safe) {
    REQUIRE(in.find('\0') == std::string_view::npos);
    for (const std::string& s : p.segments) {
      REQUIRE(!s.empty() && s != "." && s != "..");
      REQUIRE(s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
      REQUIRE(s.back() != '.' && s.back() != ' ');
    }
  } else {
    REQUIRE(p.segments.empty());
  }
  (void)mods::isDrovelinPath(p.segments);

  std::string low = unicode::lower(in);
  if (unicode::validUtf8(in)) REQUIRE(unicode::validUtf8(low) && unicode::validUtf8(unicode::upper(in)));
  std::string folded = unicode::foldCase(in);
  REQUIRE(unicode::foldCase(folded) == folded);

  // One name on its own: refused as unsafe exactly when its lower-cased form is unsafe.
  auto c = mods::classifyZipNames({std::string(in)});
  if (!mods::zipPathSegments(low).safe) {
    REQUIRE(!c && c.error().text() == strf("it contains the unsafe file name %q", in));
  } else if (c) {
    REQUIRE(c->files <= 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkArchive(in);
  checkName(in.substr(0, 200));
  checkPath(in.substr(0, 1024));
  return 0;
}
