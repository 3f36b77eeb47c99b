/*
 * Keeps one failed release as a small JSON file in the data folder and later tells whether a given
 * SHA-256 matches it within 24 hours. RecordUpdateFailure replaces the file whole; KnownBadUpdate
 * treats a missing, unparsable or incomplete file as no record.
 */
#include "update/failure_record.h"

#include "core/files.h"
#include "core/jsonutil.h"
#include "core/timefmt.h"

namespace drovelin::update {

Outcome RecordUpdateFailure(const std::filesystem::path& dataDir, const std::string& version,
                            const std::string& sha256, const std::string& reason, const Clock& clock) {
  ojson rec;
  rec["version"] = version;
  rec["sha256"] = sha256;
  rec["reason"] = reason;
  rec["at"] = rfc3339Utc(clock.now());
  return writeFileAtomic(dataDir / kFailureRecordFile, rec.dump(), 0600);
}

std::optional<std::string> KnownBadUpdate(const std::filesystem::path& dataDir, const std::string& sha256,
                                          const Clock& clock) {
  // An empty hash is refused before the file is read.
  if (sha256.empty()) return std::nullopt;
  auto text = readFile(dataDir / kFailureRecordFile);
  if (!text) return std::nullopt;
  json rec;
  try {
    rec = json::parse(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!rec.is_object()) return std::nullopt;
  std::string recorded, reason, at;
  if (!readString(rec, "sha256", recorded) || !readString(rec, "reason", reason) || !readString(rec, "at", at))
    return std::nullopt;
  if (recorded != sha256) return std::nullopt;
  auto when = parseRfc3339(at);
  // An unparsable "at" also counts as no record; a record 25 hours old is ignored, while one
  // exactly 24 hours old still matches because the test is strictly greater.
  if (!when || clock.now() - *when > std::chrono::hours(24)) return std::nullopt;
  return reason;
}

}  // namespace drovelin::update
