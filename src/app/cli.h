// The command line: options by the usual single- or double-dash rules (-name, --name,
// --name=value; a boolean needs no value). Parsing stops at the first argument that is not an
// option (or after "--"); the rest are positional, so nothing after a join link can add options.
#pragma once

#include <string>
#include <vector>

namespace drovelin {

struct CommandLine {
  std::string master;
  bool noWindow = false;
  int uiPort = 0;
  std::string dataDir;
  bool version = false;
  std::string login;
  std::string join;
  bool noUpdate = false;
  std::string updateUrl;
  bool uninstall = false;
  bool quiet = false;
  std::vector<std::string> positional;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Bad } kind = Kind::Run;
  std::string message;  // for Bad: what was wrong
};

ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out);
// Every option with its help text.
std::string usageText();

}  // namespace drovelin
