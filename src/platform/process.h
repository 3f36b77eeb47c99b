// Starting a child process with an extended environment, optionally with its standard error in a
// file, and watching its end with a limited wait.
//
// Thread use: one thread drives a Process; the waiting thread it owns only reaps the child.
// Blocking: Start spawns; Wait blocks up to its limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace drovelin::os {

struct ProcessOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path workDir;  // empty: the caller's
  // Entries added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Names left out of the child's environment.
  std::vector<std::string> unset;
  // When set, the child's standard error goes into this file (created or truncated).
  std::filesystem::path stderrFile;
};

struct ExitStatus {
  bool clean = false;  // ended by itself with code 0
  int code = -1;       // exit code; -1 when it did not exit by itself (killed)
  std::string text;    // "exit status 3", "killed"
};

class Process {
 public:
  virtual ~Process() = default;  // stops watching; the child itself keeps running
  virtual int64_t Pid() const = 0;
  // The exit status once the child has ended within `limit`; nullopt while it still runs.
  virtual std::optional<ExitStatus> Wait(std::chrono::milliseconds limit) = 0;
  // Ends the child at once (SIGKILL, TerminateProcess).
  virtual void Kill() = 0;
};

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& launch);

}  // namespace drovelin::os
