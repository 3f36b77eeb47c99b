// The run modes around the install: restart arguments, the hand-over record, the first-start
// log's last line, the process seam, and the uninstall's care for the data folder.
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/handover.h"
#include "app/starter.h"
#include "platform/process.h"
#include "test_util.h"
#include "update/install.h"

namespace drovelin {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// restartArgs turns the parsed options back into arguments for the next start; the input mixes the
// separate-value form, the `=` form, a single dash and a trailing link, so that each one is shown
// coming back in a single form.
TEST(RestartArgs, KeepOptionsByNameAndDropSignInAndJoinUnlessKeepingAll) {
  CommandLine cl;
  ASSERT_EQ(parseCommandLine({"--ui-port", "5000", "--login=u:p", "-no-window", "--join", "h:1", "--data-dir", "D d",
                              "--update-url=http://127.0.0.1:1/f.json", "--no-update=false", "drovelin://join/h:2"},
                             cl)
                .kind,
            ParseOutcome::Kind::Run);
  // Without keeping all, --login, --join and the link are dropped; the rest come back in name
  // order, each as one `--name=value` string, so "-no-window" becomes "--no-window=true" and "D d"
  // stays a single argument.
  EXPECT_EQ(restartArgs(cl, false),
            (std::vector<std::string>{"--data-dir=D d", "--no-update=false", "--no-window=true", "--ui-port=5000",
                                      "--update-url=http://127.0.0.1:1/f.json"}));
  // Keeping all puts --join and --login back in their name-ordered places and adds the link last.
  EXPECT_EQ(restartArgs(cl, true),
            (std::vector<std::string>{"--data-dir=D d", "--join=h:1", "--login=u:p", "--no-update=false",
                                      "--no-window=true", "--ui-port=5000", "--update-url=http://127.0.0.1:1/f.json",
                                      "drovelin://join/h:2"}));
  // What restartArgs writes parses back to the same options.
  CommandLine again;
  // The round trip is checked on the `given` and `positional` fields, not on the strings, because
  // the written form differs from the one parsed.
  ASSERT_EQ(parseCommandLine(restartArgs(cl, true), again).kind, ParseOutcome::Kind::Run);
  EXPECT_EQ(again.given, cl.given);
  EXPECT_EQ(again.positional, cl.positional);
  // An empty command line leaves nothing to hand on, even when keeping all.
  CommandLine none;
  ASSERT_EQ(parseCommandLine({}, none).kind, ParseOutcome::Kind::Run);
  EXPECT_TRUE(restartArgs(none, true).empty());
}

// A relative data folder is made absolute against the working folder, so that the starter and
// the next version (which run in other folders) use the same one; everything else stays.
TEST(RestartArgs, RelativeDataFolderBecomesAbsolute) {
  // The working folder is passed to absoluteDataDir as a parameter, so this path never has to
  // exist.
  const fs::path base = fs::path("/work") / "here";
  struct Case {
    std::vector<std::string> args;
    bool changed;
    std::string dataDir;
  } cases[] = {
      {{"--data-dir", "d"}, true, (base / "d").string()},
      {{"--data-dir=../x/./y", "--no-window", "drovelin://join/h:1"}, true, (fs::path("/work") / "x" / "y").string()},
      {{"-data-dir", "a b", "--ui-port", "5000"}, true, (base / "a b").string()},
      {{"--data-dir", "/abs/d"}, false, "/abs/d"},
      {{"--no-window"}, false, ""},
  };
  // Worked case: "../x/./y" against /work/here is /work/here/../x/./y, which normalises to
  // /work/x/y; an absolute folder or no folder at all returns false and is left as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    CommandLine cl;
    ASSERT_EQ(parseCommandLine(c.args, cl).kind, ParseOutcome::Kind::Run);
    // A copy from before the call, so the options other than the data folder can be compared after
    // absoluteDataDir has changed cl.
    const CommandLine before = cl;
    EXPECT_EQ(absoluteDataDir(cl, base), c.changed);
    EXPECT_EQ(cl.dataDir, c.dataDir);
    // The arguments handed on name the same folder and keep every other option and the link.
    CommandLine again;
    // The changed folder must survive restartArgs and a second parse, because that is how the next
    // version receives it.
    ASSERT_EQ(parseCommandLine(restartArgs(cl, true), again).kind, ParseOutcome::Kind::Run);
    EXPECT_EQ(again.dataDir, c.dataDir);
    EXPECT_EQ(again.positional, before.positional);
    EXPECT_EQ(again.noWindow, before.noWindow);
    EXPECT_EQ(again.uiPort, before.uiPort);
  }
}

// The running version is 1.0.2: a record whose "to" matches it and that has no "failed" gives its
// "from"; a "to" naming another version (1.0.3) is the wrong version; any record with "failed"
// gives no updated-from and is not wrong.
TEST(HandoverRecord, ParseAnswersAndJson) {
  struct Case {
    std::string text;
    bool valid;
    std::string updatedFrom;  // running 1.0.2
    bool wrong;
  } cases[] = {
      {R"({"port":4000,"token":"ab","from":"1.0.1","to":"1.0.2","sha256":"00"})", true, "1.0.1", false},
      {R"({"from":"1.0.1","to":"1.0.3"})", true, "", true},
      {R"({"from":"1.0.3","failed":"Drovelin 1.0.3 did not start - x"})", true, "", false},
      {R"({"from":"1.0.1","to":"1.0.2","failed":"y"})", true, "", false},
      {R"({"from":1})", false, "", false},
      {"not json", false, "", false},
      {"[1,2]", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = Handover::Parse(c.text);
    ASSERT_EQ(h.has_value(), c.valid);
    if (!h) continue;
    EXPECT_EQ(h->UpdatedFrom("1.0.2"), c.updatedFrom);
    EXPECT_EQ(h->WrongVersion("1.0.2"), c.wrong);
    // Json must parse back to a record that writes the same text again, so a record can be passed
    // on more than once without drifting.
    auto back = Handover::Parse(h->Json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Json(), h->Json());
  }
  Handover h;
  h.From = "1.0.1";
  // Only the fields that are set are written.
  EXPECT_EQ(h.Json(), R"({"from":"1.0.1"})");
  h.Port = 4000;
  h.Token = "t";
  h.Reopen = true;
  h.Failed = "f";
  // The keys follow a fixed order (port, token, from, failed, reopen), not the order in which they
  // were assigned.
  EXPECT_EQ(h.Json(), R"({"port":4000,"token":"t","from":"1.0.1","failed":"f","reopen":true})");
}

// lastErrorLine takes the last line that is not blank, trims spaces and the CR, and cuts a leading
// "drovelin-launcher: ". The two high bytes are dropped without closing up the spaces, and one
// long line is cut to 2048 characters.
TEST(FirstStartLog, LastErrorLine) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"first\ndrovelin-launcher: cannot start the UI server: port taken\n\n  \n", "cannot start the UI server: port taken"},
      {"only line", "only line"},
      {"a\n  drovelin-launcher: padded  \r\n", "padded"},
      {"x\nbad \xff\xfe bytes\n", "bad  bytes"},
      {std::string(5000, 'a') + "\nlast", "last"},
      {std::string(3000, 'b'), std::string(2048, 'b')},
      {"\n\n", ""},
  };
  // The same log file is overwritten for each case, so every case reads only its own text.
  for (const auto& c : cases) {
    writeText(tmp / "first-start.log", c.text);
    EXPECT_EQ(starter::lastErrorLine(tmp / "first-start.log"), c.want) << c.text.substr(0, 40);
  }
  // A missing log gives an empty line, not an error.
  EXPECT_EQ(starter::lastErrorLine(tmp / "missing.log"), "");
}

// The parts are compared as numbers, so 1.0.10 is newer than 1.0.9 even though it sorts lower as
// text; equal versions, or a side that does not parse, give false.
TEST(Versions, NewerVersion) {
  EXPECT_TRUE(starter::newerVersion("1.0.10", "1.0.9"));
  EXPECT_FALSE(starter::newerVersion("1.0.9", "1.0.10"));
  EXPECT_FALSE(starter::newerVersion("1.0.9", "1.0.9"));
  EXPECT_FALSE(starter::newerVersion("x", "1.0.0"));
  EXPECT_FALSE(starter::newerVersion("1.0.1", ""));
}

#ifndef _WIN32
// One child shows four launch options at once: added and removed environment variables, the
// working folder, and standard error sent to a file. Its exit code of 87 must be reported with
// clean false.
TEST(ProcessSeam, EnvironmentStandardErrorExitCodeAndKill) {
  TempDir tmp;
  testing::EnvGuard inherited("DROVELIN_TEST_INHERITED", "kept");
  testing::EnvGuard dropped("DROVELIN_TEST_DROPPED", "gone");
  os::ProcessOptions launch;
  launch.exe = "/bin/sh";
  // `${VAR-unset}` prints "unset" only when the variable is absent, not when it is empty, so the
  // output shows that launch.unset really removed it.
  launch.args = {"-c", "echo \"$DROVELIN_TEST_EXTRA|$DROVELIN_TEST_INHERITED|${DROVELIN_TEST_DROPPED-unset}|$(pwd)\" >&2; exit 87"};
  // A value that holds '=' and a space must arrive unchanged.
  launch.env = {{"DROVELIN_TEST_EXTRA", "a=b c"}};
  launch.unset = {"DROVELIN_TEST_DROPPED"};
  launch.workDir = tmp.path();
  launch.stderrFile = tmp / "err.log";
  auto p = os::StartProcess(launch);
  ASSERT_TRUE(p) << p.error().text();
  auto end = (*p)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 87);
  EXPECT_FALSE(end->clean);
  EXPECT_EQ(readText(tmp / "err.log"), "a=b c|kept|unset|" + tmp.path().string() + "\n");

  // A limited wait returns while the child runs; a kill ends it and the status says so.
  launch.args = {"-c", "sleep 30"};
  // Standard error goes nowhere this time, so err.log keeps the first child's output.
  launch.stderrFile.clear();
  p = os::StartProcess(launch);
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  // The 200 ms wait must come back empty while `sleep 30` runs, and the 5 s check shows it did not
  // wait for the child.
  EXPECT_FALSE((*p)->Wait(std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  (*p)->Kill();
  end = (*p)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->clean);
  // A killed child is reported with code -1 and clean false.
  EXPECT_EQ(end->code, -1);

  // A missing program makes StartProcess fail instead of returning a process.
  launch.exe = tmp / "no-such-program";
  EXPECT_FALSE(os::StartProcess(launch));
}

// A version already marked good that fails is no failed update: the starter ends with 1 and does
// not fall back. A new version that fails falls back to the good one with the failure named.
TEST(Starter, OnlyANewVersionFallsBack) {
  // For each case, 1.0.2 runs the case's script and 1.0.1 is the older version. Only a 1.0.2 that
  // is not marked good and fails may start 1.0.1, and the log must hold the case's line.
  struct Case {
    const char* name;
    std::vector<std::string> good;
    std::string newest;  // 1.0.2's script
    int code;
    bool olderRan;
    std::string logged;
  } cases[] = {
      {"good version fails", {"1.0.1", "1.0.2"}, "exit 3", 1, false, "starter: Drovelin 1.0.2 stopped: "},
      {"new version fails", {"1.0.1"}, "exit 3", 0, true, "starter: Drovelin 1.0.1 is up"},
      {"good version ends without error", {"1.0.1", "1.0.2"}, "exit 0", 0, false, "starter: Drovelin 1.0.2 is up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Logger log(100);
    const fs::path root = tmp / "root", data = tmp / "data", instance = data / "instance.json";
    fs::create_directories(root);
    fs::create_directories(data);
    install::Install inst(root);
    ASSERT_TRUE(inst.EnsureState());
    // Each version is a shell script, made executable for its owner and installed as that
    // version's app.
    auto place = [&](const std::string& v, const std::string& body) {
      const fs::path script = tmp / ("script-" + v);
      writeText(script, "#!/bin/sh\n" + body + "\n");
      fs::permissions(script, fs::perms::owner_all);
      ASSERT_TRUE(inst.InstallApp(v, script, nullptr));
    };
    // 1.0.1 writes the handover variable it received to older-ran, and an instance record with its
    // own pid to the path the starter is given.
    place("1.0.1", "printf '%s' \"$DROVELIN_UPDATE_HANDOVER\" > '" + (tmp / "older-ran").string() + "'\n" +
                       "printf '{\"pid\":%d,\"url\":\"u\",\"baseUrl\":\"b\",\"token\":\"t\"}' $$ > '" +
                       instance.string() + "'");
    place("1.0.2", c.newest);
    // In the first and third cases 1.0.2 is already good, so its failure is not treated as a
    // failed update.
    for (const auto& v : c.good) ASSERT_TRUE(inst.MarkGood(v));
    starter::Config sc;
    sc.root = root;
    sc.exe = tmp / "starter";
    sc.dataDir = data;
    sc.instancePath = instance;
    sc.log = &log;
    sc.version = "1.0.2";
    sc.noUpdate = true;
    sc.firstStartLimit = std::chrono::seconds(10);
    // 1 only when a good version fails; a fallback that starts 1.0.1 and a good version that ends
    // with 0 both give 0.
    EXPECT_EQ(starter::runStarter(sc), c.code);
    EXPECT_EQ(fs::exists(tmp / "older-ran"), c.olderRan);
    if (c.olderRan) {
      auto h = Handover::Parse(readText(tmp / "older-ran"));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->From, "1.0.2");
      // The handover names the failed version as From, and its Failed text starts with the version
      // and the reason in parentheses.
      EXPECT_TRUE(h->Failed.starts_with("Drovelin 1.0.2 did not start (")) << h->Failed;
    }
    std::string all;
    // since(0) gathers every line logged during this case.
    for (const auto& l : log.since(0)) all += l.msg + "\n";
    EXPECT_NE(all.find(c.logged), std::string::npos) << all;
  }
}

// A running version replaces a missing or first-generation starter with itself and says so; a
// second-generation starter stays; a failed copy is a warning.
TEST(Starter, RefreshInstallReplacesOnlyAnOldStarter) {
  // Generation 0 with no file, or 1, is replaced by the running executable; generation 2 is left
  // alone; a missing running executable gives a warning instead of a copy.
  struct Case {
    const char* name;
    const char* starter;  // the starter's bytes before; null: none
    int64_t generation;
    bool exeExists;
    bool replaced;
    std::string logged;  // the start of the line logged; empty: none
  } cases[] = {
      {"no starter yet", nullptr, 0, true, true, "updated the starter "},
      {"first generation", "old starter", 1, true, true, "updated the starter "},
      {"second generation", "current starter", 2, true, false, ""},
      {"executable gone", nullptr, 0, false, false, "warning: could not update "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Logger log(100);
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    install::Install inst(root);
    install::InstallState st;
    st.Starter = c.generation;
    // The starter generation is saved before refreshInstall so that it can read it.
    ASSERT_TRUE(inst.SaveState(st));
    if (c.starter) writeText(inst.StarterExe(), c.starter);
    const fs::path exe = tmp / "running";
    if (c.exeExists) writeText(exe, "running version");
    // Each case must log at most one line, and that line names the starter's path right after its
    // prefix.
    starter::refreshInstall(root, exe, "1.0.2", log);
    std::vector<std::string> lines;
    for (const auto& l : log.since(0)) lines.push_back(l.msg);
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.logged + inst.StarterExe().string())) << lines[0];
    }
    if (c.replaced) {
      EXPECT_EQ(readText(inst.StarterExe()), "running version");
      // After a replacement the state records generation 2, so the next run leaves the new starter
      // in place.
      EXPECT_EQ(inst.State().Starter, 2);
    } else if (c.starter) {
      EXPECT_EQ(readText(inst.StarterExe()), c.starter);
    }
  }
}

// The data folder survives an uninstall also when the install folder or the cache folder holds it.
TEST(Uninstall, KeepsTheDataFolderWhereverItLies) {
  // XDG_DATA_HOME points into the temporary home for as long as the guard lives, and the logger
  // collects the lines from all four cases.
  TempDir home;
  testing::EnvGuard xdg("XDG_DATA_HOME", (home / "share").string());
  Logger log(100);
  struct Case {
    const char* name;
    fs::path root, data, cache;
  } cases[] = {
      {"apart", home / "a" / "root", home / "a" / "data", home / "a" / "cache"},
      {"data inside the root", home / "b" / "root", home / "b" / "root" / "data", home / "b" / "cache"},
      {"data inside the cache", home / "c" / "root", home / "c" / "cache" / "data", home / "c" / "cache"},
      {"cache is the data folder", home / "d" / "root", home / "d" / "data", home / "d" / "data"},
  };
  // Each case builds a full install (state, starter, one app version), a data folder with
  // launcher.json, and a cache with one file in modcache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install::Install inst(c.root);
    fs::create_directories(c.root);
    ASSERT_TRUE(inst.SaveState({}));
    writeText(inst.StarterExe(), "starter");
    fs::create_directories(inst.AppDir("1.0.1"));
    writeText(inst.AppExePath("1.0.1"), "exe");
    fs::create_directories(c.data);
    writeText(c.data / "launcher.json", "{}");
    fs::create_directories(c.cache / "modcache");
    writeText(c.cache / "modcache" / "m.zip", "zip");
    // 0 means the uninstall succeeded even though in cases b and c the data folder lies inside a
    // folder it would remove.
    EXPECT_EQ(starter::uninstall(c.root, c.data / "instance.json", c.data, c.cache, true, log), 0);
    // launcher.json is still there and unchanged in all four layouts.
    EXPECT_EQ(readText(c.data / "launcher.json"), "{}");
    EXPECT_FALSE(fs::exists(inst.StarterExe()));
    EXPECT_FALSE(fs::exists(inst.AppDir("1.0.1")));
    EXPECT_FALSE(fs::exists(c.root / "install.json"));
    // The cache is checked only when it is a separate folder; in case d it is the data folder,
    // which is kept.
    if (c.cache != c.data) EXPECT_FALSE(fs::exists(c.cache / "modcache"));
  }
  std::string all;
  for (const auto& l : log.since(0)) all += l.msg + "\n";
  // The folder that holds the data is kept and logged as kept: the root in case b, the cache in
  // case c.
  EXPECT_NE(all.find("uninstall: kept " + (home / "b" / "root").string()), std::string::npos) << all;
  EXPECT_NE(all.find("uninstall: kept " + (home / "c" / "cache").string()), std::string::npos) << all;
}
#endif

}  // namespace
}  // namespace drovelin
