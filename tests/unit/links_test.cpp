// Join links: the parser, the handler's command lines, the Linux registration, and the waiting
// link of the application (answers, expiry).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "app_fixture.h"
#include "core/strf.h"
#include "fake_platform.h"
#include "launcher/app.h"
#include "launcher/links.h"
#include "platform/cmdline.h"
#include "platform/platform.h"
#include "test_util.h"

using namespace drovelin;
using namespace std::chrono_literals;
using drovelin::testing::AppFixture;
using drovelin::testing::FakePlatform;
using drovelin::testing::EnvGuard;
using drovelin::testing::TempDir;

TEST(Links, ParseTable) {
  // strf fills %q with the quoted text of the rejected address, the same form as the port
  // messages.
  const std::string noAddr = "the Drovelin link has no valid server address (%q)";
  const std::string unknown = "unknown Drovelin link (expected drovelin://join/<host>:<port>)";
  // 300 characters in all; the query behind the address does not count for the address.
  const std::string len300 = "drovelin://join/h.example:6?" + std::string(272, 'q');
  ASSERT_EQ(len300.size(), 300u);
  struct Case {
    std::string link;
    std::string address;  // expected address, or empty
    std::string error;    // expected error, or empty
  } cases[] = {
      {"drovelin://join/play.example.org:30815", "play.example.org:30815", ""},
      {"  DROVELIN://JOIN/Play.Example.org:4000/  ", "Play.Example.org:4000", ""},
      {"drovelin:join/10.0.0.7:1", "10.0.0.7:1", ""},
      {"drovelin:///join/h.example:2", "h.example:2", ""},
      {"drovelin://join/h.example:3?x=1#frag", "h.example:3", ""},
      {"drovelin://join/h.example:4#a?b", "h.example:4", ""},
      {"drovelin://join/h.example", "h.example:30814", ""},
      {"drovelin://join/h%2Eexample%3A5", "h.example:5", ""},
      {"drovelin://join/h.example:0", "", strf("invalid port in %q", "h.example:0")},
      {"drovelin://join/h.example:70000", "", strf("invalid port in %q", "h.example:70000")},
      {"drovelin://join/-h.example:1", "", strf(noAddr, "-h.example:1")},
      {"drovelin://join/h-:1", "", strf(noAddr, "h-:1")},
      {"drovelin://join/.h:1", "", strf(noAddr, ".h:1")},
      {"drovelin://join/my_host:1", "", strf(noAddr, "my_host:1")},
      {"drovelin://join/[::1]:1", "", strf(noAddr, "[::1]:1")},
      {"drovelin://join/h%22%20--master=x:1", "", strf(noAddr, "h\" --master=x:1")},
      {"drovelin://join/", "", strf(noAddr, "")},
      {"drovelin://join/h%2:1", "", "the Drovelin link is not a valid address"},
      {"drovelin://join/h%", "", "the Drovelin link is not a valid address"},
      {"drovelin://open/h:1", "", unknown},
      {"drovelin://joiner/h:1", "", unknown},
      {"drovelin:", "", unknown},
      {"http://join/h:1", "", "not a Drovelin link"},
      {"drovelin", "", "not a Drovelin link"},
      {len300, "h.example:6", ""},
      {len300 + "q", "", "the Drovelin link is too long"},
  };
  for (const Case& c : cases) {
    auto got = ParseLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.link << ": " << got.error().text();
      EXPECT_EQ(got->address, c.address) << c.link;
      // A parsed link carries only an address; serverId and devKey stay empty.
      EXPECT_TRUE(got->serverId.empty() && got->devKey.empty()) << c.link;
    } else {
      // got->address is read only when the assertion fails, which is when got holds a value.
      ASSERT_FALSE(got) << c.link << " gave " << got->address;
      EXPECT_EQ(got.error().text(), c.error) << c.link;
    }
    // IsLink is false only for the cases rejected as not a Drovelin link, so unknown, overlong or
    // malformed drovelin links still count as links.
    EXPECT_EQ(IsLink(c.link), c.error != "not a Drovelin link") << c.link;
  }
}

TEST(Links, HandlerCommandLines) {
  struct Case {
    // Following the cases: an argument with no blank or quote stays bare, and an empty one becomes
    // "". A quote gets a backslash, and backslashes are doubled only when they come before a quote
    // or the closing quote.
    std::string arg, windows;
  } args[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Users\\A B\\data", "\"C:\\Users\\A B\\data\""},
      {"ends in slash\\", "\"ends in slash\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const Case& c : args) EXPECT_EQ(os::quoteWindowsArg(c.arg), c.windows) << c.arg;
  // The program path is quoted even without a space (C:\D.exe), arguments only when they need it,
  // and "%1" is added last for the link.
  EXPECT_EQ(os::linkCommandLine("C:\\Program Files\\Drovelin\\Drovelin.exe", {"--data-dir", "D:\\my data"}),
            "\"C:\\Program Files\\Drovelin\\Drovelin.exe\" --data-dir \"D:\\my data\" \"%1\"");
  EXPECT_EQ(os::linkCommandLine("C:\\D.exe", {}), "\"C:\\D.exe\" \"%1\"");

  EXPECT_EQ(os::desktopExecArg("/opt/dro velin/bin"), "\"/opt/dro velin/bin\"");
  EXPECT_EQ(os::desktopExecArg("/a$b`c\"d\\e%f"), "\"/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e%%f\"");
  EXPECT_EQ(os::desktopExecArg("two\nlines"), "");
}

TEST(Links, LinuxRegistrationWritesOnlyChanges) {
  TempDir home;
  const auto bin = home / "bin";
  fs::create_directories(bin);
  const auto calls = home / "xdg-mime-calls.txt";
  // A recording xdg-mime, first on the path; it fails when told to.
  drovelin::testing::writeText(bin / "xdg-mime",
                               strf("#!/bin/sh\n[ -e '%s' ] && exit 3\nprintf '%%s\\n' \"$*\" >> '%s'\n",
                                    (home / "fail").string(), calls.string()));
  ::chmod((bin / "xdg-mime").c_str(), 0755);
  // The desktop entry goes under the temporary home, and PATH holds only the folder with the
  // recording script.
  EnvGuard data("XDG_DATA_HOME", (home / "share").string());
  EnvGuard path("PATH", bin.string());
  const auto entry = home / "share" / "applications" / "drovelin-launcher.desktop";

  auto first = os::RegisterLinkHandler("/opt/Drovelin/drovelin-launcher", {"--data-dir", "/home/a/my data"});
  ASSERT_TRUE(first) << first.error().text();
  // A true value means the registration changed and was written.
  EXPECT_TRUE(*first);
  const std::string text = drovelin::testing::readText(entry);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/drovelin;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Drovelin/drovelin-launcher\" \"--data-dir\" \"/home/a/my data\" %u\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(drovelin::testing::readText(calls), "default drovelin-launcher.desktop x-scheme-handler/drovelin\n");

  // The same registration again writes nothing and does not ask xdg-mime.
  auto mtime = fs::last_write_time(entry);
  auto second = os::RegisterLinkHandler("/opt/Drovelin/drovelin-launcher", {"--data-dir", "/home/a/my data"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(fs::last_write_time(entry), mtime);
  EXPECT_EQ(drovelin::testing::readText(calls), "default drovelin-launcher.desktop x-scheme-handler/drovelin\n");

  // Another program is a change; a failing xdg-mime is reported.
  drovelin::testing::writeText(home / "fail", "");
  // A different program path changes the Exec line, so xdg-mime is called again, and it now exits
  // with 3.
  auto failed = os::RegisterLinkHandler("/opt/Other/drovelin-launcher", {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("xdg-mime failed"), std::string::npos) << failed.error().text();
  // The next start tries again, and succeeds once xdg-mime works.
  fs::remove(home / "fail");
  // The retry reports a change and calls xdg-mime again, so a failed call is not taken as done.
  auto retried = os::RegisterLinkHandler("/opt/Other/drovelin-launcher", {});
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(drovelin::testing::readText(calls), "default drovelin-launcher.desktop x-scheme-handler/drovelin\n"
                                                "default drovelin-launcher.desktop x-scheme-handler/drovelin\n");

  // Without xdg-mime the desktop entry alone is the registration.
  EnvGuard noTools("PATH", (home / "empty").string());
  auto third = os::RegisterLinkHandler("/opt/Third/drovelin-launcher", {});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(*third);
  EXPECT_NE(drovelin::testing::readText(entry).find("\nExec=\"/opt/Third/drovelin-launcher\" %u\n"), std::string::npos);
}


namespace {

// Polls the status for up to about 10 s (400 × 25 ms), since the link can appear after OpenLink
// returns; gives null if it never does.
ojson waitForLink(AppFixture& f) {
  for (int i = 0; i < 400; ++i) {
    ojson st = f.app->Status();
    if (st.contains("link")) return st["link"];
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

}  // namespace

TEST(Links, SignedOutLinkWaitsAndIsAnswered) {
  AppFixture f;
  // A malformed link is refused at once and does not bring the window forward.
  auto bad = f.app->OpenLink("drovelin://nope/h:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown Drovelin link (expected drovelin://join/<host>:<port>)");
  EXPECT_FALSE(f.app->ShowRequests().tryTake());

  // A valid link asks to show the window even while signed out.
  ASSERT_TRUE(f.app->OpenLink("drovelin://join/Game.Example:4001"));
  EXPECT_TRUE(f.app->ShowRequests().tryTake());
  ojson link = waitForLink(f);
  ASSERT_FALSE(link.is_null());
  // Links are numbered from 1 in this fresh App, and an answer names its link by this id.
  EXPECT_EQ(link["id"], 1);
  EXPECT_EQ(link["address"], "Game.Example:4001");
  EXPECT_FALSE(link.contains("name"));  // the master cannot be asked
  EXPECT_EQ(link["reason"], "login");
  EXPECT_EQ(link["at"], rfc3339(f.clock.now()));
  EXPECT_TRUE(f.logged("join link to Game.Example:4001"));
  EXPECT_TRUE(f.logged("the join link to Game.Example:4001 waits until you sign in"));

  // Joining needs a sign-in: the link stays open for a later answer.
  auto refused = f.app->AnswerLink(1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "please sign in first");
  EXPECT_EQ(f.app->Status()["link"]["id"], 1);

  // An id that was never issued gets the same message as a closed link.
  auto wrong = f.app->AnswerLink(2, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "that join link is no longer open");

  ASSERT_TRUE(f.app->AnswerLink(1, false));
  EXPECT_TRUE(f.logged("join link to Game.Example:4001 cancelled"));
  EXPECT_FALSE(f.app->Status().contains("link"));
  // Cancelling closed the link, so a second answer to the same id fails.
  auto again = f.app->AnswerLink(1, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "that join link is no longer open");
}

TEST(Links, NewerLinkReplacesAndLinksExpire) {
  AppFixture f;
  ASSERT_TRUE(f.app->OpenLink("drovelin://join/a.example:1"));
  ASSERT_EQ(waitForLink(f)["id"], 1);
  ASSERT_TRUE(f.app->OpenLink("drovelin://join/b.example:2"));
  ojson link;
  // Link 1 is already in the status, so polling continues until link 2 has replaced it.
  for (int i = 0; i < 400 && (link = waitForLink(f))["id"] != 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(link["address"], "b.example:2");
  // The replaced link can no longer be answered.
  auto old = f.app->AnswerLink(1, false);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "that join link is no longer open");

  // The clock has not moved since the link opened, so it is still shown at 9 min 59 s and is gone
  // at exactly 10 minutes.
  f.clock.advance(10min - 1s);
  EXPECT_EQ(f.app->Status()["link"]["id"], 2);
  f.clock.advance(1s);
  EXPECT_FALSE(f.app->Status().contains("link"));
  auto expired = f.app->AnswerLink(2, true);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "that join link is no longer open");
}
