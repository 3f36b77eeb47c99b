// File helpers: whole-file reads and the two atomic write variants.
//
// Thread use: any thread; two writers of the same path must be serialised by their owner.
// Blocking: these do disk I/O.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace drovelin {

namespace fs = std::filesystem;

// The whole file. A missing file is an error of kind NotFound.
Result<std::string> readFile(const fs::path& path);

// Writes `<path>.tmp` and renames it over `path`. When the rename fails (for example a
// target held open by another program), the temporary file is deleted and `path` is written
// directly, so the content still arrives.
Outcome writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Like writeFileAtomic, but never writes `path` directly: on any failure the old file stays
// exactly as it was and the temporary file is removed.
Outcome writeFileAtomicStrict(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Creates a folder with its parents; the last one gets `mode` (0700 for private folders).
Outcome makeDirs(const fs::path& path, unsigned mode);

}  // namespace drovelin
