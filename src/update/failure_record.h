// The record of a release that failed to install or start ("update-failed.json" in the data
// folder): the self-updater does not download that release again for 24 hours.
//
// Thread use: any thread; the file is replaced whole on each write. Blocking: disk I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace drovelin::update {

inline constexpr const char* kFailureRecordFile = "update-failed.json";

// Writes the record (compact JSON, permissions 0600) with the clock's current time, replacing any
// earlier one.
Outcome RecordUpdateFailure(const std::filesystem::path& dataDir, const std::string& version,
                            const std::string& sha256, const std::string& reason, const Clock& clock = systemClock());
// The recorded reason when the record names this SHA-256 (not empty) and is at most 24 hours old.
std::optional<std::string> KnownBadUpdate(const std::filesystem::path& dataDir, const std::string& sha256,
                                          const Clock& clock = systemClock());

}  // namespace drovelin::update
