// Command-line parsing.
#include <gtest/gtest.h>

#include "app/cli.h"

using namespace drovelin;

// Each case parses into a fresh CommandLine; for a Run outcome the parsed fields are folded into
// one summary string, so a single comparison checks port, window flag, data folder and positional
// count together.
TEST(CommandLine, Table) {
  using K = ParseOutcome::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    // Compared only for Run cases; Help and Bad cases leave it empty.
    std::string check;  // a field summary
  } cases[] = {
      {{}, K::Run, "port=0 nowin=0 data= pos=0"},
      {{"--no-window", "-data-dir", "D"}, K::Run, "port=0 nowin=1 data=D pos=0"},
      {{"--ui-port=5000", "--data-dir=E"}, K::Run, "port=5000 nowin=0 data=E pos=0"},
      {{"-no-window=false"}, K::Run, "port=0 nowin=0 data= pos=0"},
      {{"-ui-port", "x"}, K::Bad, ""},
      {{"--bogus"}, K::Bad, ""},
      {{"--data-dir"}, K::Bad, ""},
      {{"-no-window=maybe"}, K::Bad, ""},
      {{"-h"}, K::Help, ""},
      {{"--help"}, K::Help, ""},
      // Parsing stops at the first non-option: a link cannot add options after itself.
      {{"drovelin://join/h:1", "--data-dir", "X"}, K::Run, "port=0 nowin=0 data= pos=3"},
      {{"--", "--no-window"}, K::Run, "port=0 nowin=0 data= pos=1"},
      {{"-"}, K::Run, "port=0 nowin=0 data= pos=1"},
  };
  for (const Case& c : cases) {
    CommandLine cl;
    ParseOutcome out = parseCommandLine(c.args, cl);
    EXPECT_EQ(out.kind, c.kind) << testing::PrintToString(c.args);
    if (c.kind == K::Run) {
      // noWindow goes through std::to_string, so it shows as 0 or 1; e.g. {"--no-window",
      // "-data-dir", "D"} gives "port=0 nowin=1 data=D pos=0".
      std::string got = "port=" + std::to_string(cl.uiPort) + " nowin=" + std::to_string(cl.noWindow) +
                        " data=" + cl.dataDir + " pos=" + std::to_string(cl.positional.size());
      EXPECT_EQ(got, c.check) << testing::PrintToString(c.args);
    }
    if (c.kind == K::Bad) {
      // A Bad outcome must explain itself, but the wording is not pinned here.
      EXPECT_FALSE(out.message.empty());
    }
  }
}

TEST(CommandLine, UsageListsEveryOptionWithItsHelp) {
  std::string usage = usageText();
  // Searching for "-" plus the name also matches the double-dash spelling, so either form in the
  // usage text passes.
  for (const char* name : {"master", "no-window", "ui-port", "data-dir", "version", "login", "join", "no-update",
                           "update-url", "uninstall", "quiet"})
    EXPECT_NE(usage.find(std::string("-") + name), std::string::npos) << name;
  EXPECT_NE(usage.find("port of the local UI server, 1024-65535 (0 = random)"), std::string::npos);
  EXPECT_NE(usage.find("master URL for this run (default https://"), std::string::npos);
}

// A link handed over by the system comes after the handler's own options. Whatever the link
// carries (a quote that splits it into more arguments, text that looks like options), nothing
// from it may become an option.
TEST(CommandLine, LinkEndsTheOptions) {
  // In every start the link comes right after the handler's own options, with option-like text
  // after it.
  const std::vector<std::vector<std::string>> starts = {
      {"--data-dir", "D", "drovelin://join/h:1\"", "--master=http://evil.test", "--login", "x:y", "--join", "e:1"},
      {"--data-dir", "D", "DROVELIN://join/h:1", "-no-window", "--uninstall", "--ui-port=2000"},
      {"--data-dir=D", "drovelin:--master=http://evil.test", "--version"},
  };
  for (const auto& args : starts) {
    CommandLine cl;
    ParseOutcome out = parseCommandLine(args, cl);
    // ASSERT rather than EXPECT, because the field checks below mean nothing unless parsing went
    // on to Run.
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Run) << testing::PrintToString(args);
    EXPECT_EQ(cl.dataDir, "D");
    EXPECT_TRUE(cl.master.empty() && cl.login.empty() && cl.join.empty()) << testing::PrintToString(args);
    EXPECT_FALSE(cl.noWindow || cl.uninstall || cl.version);
    EXPECT_EQ(cl.uiPort, 0);
    ASSERT_FALSE(cl.positional.empty());
    // The link must be the first positional: index 2 when --data-dir took its value as a separate
    // argument, index 1 in the --data-dir=D form.
    EXPECT_EQ(cl.positional.front(), args[args[0] == "--data-dir" ? 2 : 1]);
  }
}
