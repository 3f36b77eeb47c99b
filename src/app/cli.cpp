/*
 * Parses the launcher's arguments against one fixed option table, which also drives the usage
 * text. Each recognised option sets its field in CommandLine and is recorded in `given` in
 * printable form. restartArgs turns `given` back into "--name=value" arguments for a restarted
 * version. absoluteDataDir rewrites a relative data folder in both places, so those arguments
 * still hold in another working folder.
 */
#include "app/cli.h"

#include <charconv>
#include <functional>

#include "build_config.h"
#include "core/strf.h"
#include "platform/sys.h"

namespace drovelin {

namespace {

// One entry of the option table; a null help text is built at print time by helpOf.
struct OptionDef {
  const char* name;
  enum { Text, Bool, Int } type;
  const char* help;
};

const std::vector<OptionDef>& optionDefs() {
  static const std::vector<OptionDef> defs = {
      {"data-dir", OptionDef::Text,
       "data folder, also used for the caches (default %APPDATA%\\Drovelin, caches in %LOCALAPPDATA%\\Drovelin)"},
      {"join", OptionDef::Text, "join this server (host:port) at start, after login"},
      {"login", OptionDef::Text, "log in at start as username:password (testing/automation)"},
      {"master", OptionDef::Text, nullptr},
      {"no-update", OptionDef::Bool, "do not update the launcher (also: DROVELIN_NO_UPDATE=1)"},
      {"no-window", OptionDef::Bool, "do not open the UI window (print its URL)"},
      {"quiet", OptionDef::Bool, "with --uninstall: don't ask first"},
      {"ui-port", OptionDef::Int, "port of the local UI server, 1024-65535 (0 = random)"},
      {"uninstall", OptionDef::Bool, "uninstall Drovelin (the installed Drovelin.exe only)"},
      {"update-url", OptionDef::Text, "update feed for this run (default: the one built in)"},
      {"version", OptionDef::Bool, "print the version and exit"},
  };
  return defs;
}

std::string helpOf(const OptionDef& d) {
  if (d.help) return d.help;
  return strf("master URL for this run (default %s)", build::kMasterUrl);
}

}  // namespace

std::string usageText() {
  std::string out = "Usage of drovelin-launcher:\n";
  for (const OptionDef& d : optionDefs()) {
    // Boolean options print no type word: "  -quiet" against "  -ui-port int".
    const char* kind = d.type == OptionDef::Text ? " string" : d.type == OptionDef::Int ? " int" : "";
    out += strf("  -%s%s\n    \t%s\n", d.name, kind, helpOf(d));
  }
  return out;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out) {
  auto bad = [](std::string msg) { return ParseOutcome{ParseOutcome::Kind::Bad, std::move(msg)}; };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Leaves `i` on the first non-option argument, so it and everything after it become
    // positional.
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and anything else is positional
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes are stripped; "---x" leaves "-x", which the next check rejects, as it does
    // "--=x".
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad(strf("bad flag syntax: %s", a));
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Checked before the table lookup, so "-help=x" also asks for help.
    if (name == "h" || name == "help") return ParseOutcome{ParseOutcome::Kind::Help, {}};
    const OptionDef* def = nullptr;
    for (const OptionDef& d : optionDefs())
      if (name == d.name) def = &d;
    if (!def) return bad(strf("flag provided but not defined: -%s", name));
    if (def->type == OptionDef::Bool) {
      bool v = true;
      if (hasValue) {
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") v = true;
        else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") v = false;
        else return bad(strf("invalid boolean value %q for -%s: parse error", value, name));
      }
      // Stored as "true" or "false" whatever spelling was given, so restart arguments always carry
      // the canonical form.
      out.given[name] = v ? "true" : "false";
      if (name == "no-window") out.noWindow = v;
      else if (name == "version") out.version = v;
      else if (name == "no-update") out.noUpdate = v;
      else if (name == "uninstall") out.uninstall = v;
      else if (name == "quiet") out.quiet = v;
      continue;
    }
    // Without "=" the next argument is the value even when it starts with a dash: "--join -x" sets
    // join to "-x".
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad(strf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    if (def->type == OptionDef::Int) {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole text must be a number: "80x" and "" fail, "007" is stored as "7"; the range is
      // not checked here.
      if (ec != std::errc() || p != value.data() + value.size())
        return bad(strf("invalid value %q for flag -%s: parse error", value, name));
      // ui-port is the table's only Int option, so the value goes straight to uiPort.
      out.uiPort = v;
      out.given[name] = std::to_string(v);
      continue;
    }
    out.given[name] = value;
    if (name == "master") out.master = value;
    else if (name == "data-dir") out.dataDir = value;
    else if (name == "login") out.login = value;
    else if (name == "join") out.join = value;
    else if (name == "update-url") out.updateUrl = value;
  }
  // Everything from `i` on, including what followed "--".
  out.positional.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return {};
}

std::vector<std::string> restartArgs(const CommandLine& cl, bool keepAll) {
  std::vector<std::string> out;
  for (const auto& [name, value] : cl.given) {
    // `given` is a map, so the arguments come out sorted by name, not in the order they were
    // typed.
    if (!keepAll && (name == "login" || name == "join")) continue;
    out.push_back("--" + name + "=" + value);
  }
  if (keepAll) out.insert(out.end(), cl.positional.begin(), cl.positional.end());
  return out;
}

bool absoluteDataDir(CommandLine& cl, const std::filesystem::path& base) {
  if (cl.dataDir.empty()) return false;
  const std::filesystem::path given = sys::pathFromText(cl.dataDir);
  // An absolute folder, or no base to join it to, stays as it is.
  if (given.is_absolute() || base.empty()) return false;
  // For example base "/home/u" and "data/../d" give "/home/u/d".
  cl.dataDir = sys::pathText((base / given).lexically_normal());
  // Also rewritten here, or restartArgs would still hand on the relative path.
  cl.given["data-dir"] = cl.dataDir;
  return true;
}

}  // namespace drovelin
