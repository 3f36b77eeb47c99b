// The command line: options by the usual single- or double-dash rules (-name, --name,
// --name=value; a boolean needs no value). Parsing stops at the first argument that is not an
// option (or after "--"); the rest are positional, so nothing after a join link can add options.
#pragma once

#include <filesystem>
#include <map>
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
  // The options given in this run, by name, with their values as the option prints them
  // ("true"/"false", the number, the text); the last one given counts.
  std::map<std::string, std::string> given;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Bad } kind = Kind::Run;
  std::string message;  // for Bad: what was wrong
};

ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out);
// The arguments for the next version after an update restart: every option given, as
// "--name=value" in the order of the names; without `keepAll` "login" and "join" are left out,
// with it the positional arguments (such as a join link) follow.
std::vector<std::string> restartArgs(const CommandLine& cl, bool keepAll);
// Makes a relative data folder absolute against `base` (the working folder), in `dataDir` and
// among the given options; true when it changed. The starter and the next version run in other
// working folders, so they must get the absolute path.
bool absoluteDataDir(CommandLine& cl, const std::filesystem::path& base);
// Every option with its help text.
std::string usageText();

}  // namespace drovelin
