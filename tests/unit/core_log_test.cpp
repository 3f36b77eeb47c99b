// The log: levels from wording, the ring, and the rotating file.
#include <gtest/gtest.h>

#include "core/log.h"
#include "test_util.h"

using namespace drovelin;
using drovelin::testing::TempDir;

// Only a first word starting with "error" or "warning", in any letter case and with any ending
// such as "s", sets the level; the short forms "err" and "warn", a level word later in the
// message, and "erro" all stay INFO.
TEST(Log, LevelComesFromTheFirstWord) {
  struct {
    const char* msg;
    const char* level;
  } cases[] = {
      {"error: x", "ERROR"},  {"ERROR: x", "ERROR"},     {"Errors were found", "ERROR"},
      {"warning: x", "WARN"}, {"WARNING x", "WARN"},     {"warnings", "WARN"},
      {"err: x", "INFO"},     {"warn: x", "INFO"},       {"an error: x", "INFO"},
      {"", "INFO"},           {"erro", "INFO"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::levelOf(c.msg), c.level) << c.msg;

  // A capacity of 10 lines, more than this part of the test logs.
  Logger log(10);
  // logf takes the level from the wording, while log on the next line keeps the level it is given.
  log.logf("error: %s failed", "download");
  log.log("DEBUG", "given level");
  auto lines = log.since(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].msg, "error: download failed");
  EXPECT_EQ(lines[1].level, "DEBUG");
  // The ring's time field carries only the time of day, as hh:mm:ss, eight characters.
  EXPECT_EQ(lines[0].time.size(), 8u);  // hh:mm:ss
}

// Sequence numbers start at 1 and lastSeq is 0 before anything is logged; after 1500 lines a ring
// of 1000 holds 501 through 1500.
TEST(Log, RingKeepsTheNewestLines) {
  Logger log(1000);
  EXPECT_EQ(log.lastSeq(), 0u);
  EXPECT_TRUE(log.since(0).empty());
  for (int i = 1; i <= 1500; ++i) log.logf("line %d", i);
  auto all = log.since(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().seq, 501u);
  EXPECT_EQ(all.back().seq, 1500u);
  EXPECT_EQ(all.front().msg, "line 501");
  EXPECT_EQ(log.since(1499).size(), 1u);
  EXPECT_TRUE(log.since(1500).empty());
  EXPECT_EQ(log.since(10).size(), 1000u);  // older than the ring: everything it still holds
  EXPECT_EQ(log.lastSeq(), 1500u);
}

// The file and the extra writer must receive byte-for-byte the same line, which carries the full
// date and milliseconds, unlike the ring's time field.
TEST(Log, FileLinesAndExtraWriterGetTheSameText) {
  TempDir dir;
  auto file = RotatingFile::open(dir / "logs/launcher.log", 1 << 20, 3);  // the folder is created
  ASSERT_TRUE(file) << file.error().text();
  Logger log(10);
  // The opened file is moved into shared ownership held by the logger.
  log.setFile(std::shared_ptr<RotatingFile>(std::move(*file)));
  std::string extra;
  log.setExtra([&](std::string_view s) { extra += s; });
  log.logf("warning: disk %s", "full");
  std::string onDisk = drovelin::testing::readText(dir / "logs/launcher.log");
  EXPECT_EQ(onDisk, extra);
  // "2006-01-02 15:04:05.000 [WARN] warning: disk full\n"
  ASSERT_EQ(onDisk.size(), 23u + std::string(" [WARN] warning: disk full\n").size());
  EXPECT_EQ(onDisk.substr(23), " [WARN] warning: disk full\n");
  EXPECT_EQ(onDisk[4], '-');
  EXPECT_EQ(onDisk[10], ' ');
  EXPECT_EQ(onDisk[19], '.');
}

// open rotates an existing file only when it holds more than half the limit: 3 KB of a 5 KB limit
// is over 2.5 KB and moves to .1, while 2 KB stays and is appended to.
TEST(RotatingFile, StartsFreshOnlyWhenTheOldFileIsMoreThanHalfFull) {
  TempDir dir;
  const int64_t limit = 5 * 1024;
  auto p = dir / "launcher.log";
  drovelin::testing::writeText(p, std::string(3 * 1024, 'a'));  // 3 of 5: rotated
  {
    auto f = RotatingFile::open(p, limit, 3);
    // The inner scope closes the file before the sizes are read.
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "launcher.log.1"), 3u * 1024);

  drovelin::testing::writeText(p, std::string(2 * 1024, 'b'));  // 2 of 5: appended to
  auto f = RotatingFile::open(p, limit, 3);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("x\n"));
  EXPECT_EQ(std::filesystem::file_size(p), 2u * 1024 + 2);
}

// With a limit of 100, two 60-byte lines would make 120, so each write rotates first; after a, b,
// c and d, "a" falls off the end because only 2 old files are kept.
TEST(RotatingFile, ALineThatWouldPassTheLimitGoesIntoANewFileAndOldOnesShift) {
  TempDir dir;
  auto p = dir / "app.log";
  auto f = RotatingFile::open(p, 100, 2);
  ASSERT_TRUE(f);
  RotatingFile& rf = **f;
  std::string line(60, 'x');
  for (char c : std::string("abcd")) {
    line[0] = c;
    ASSERT_TRUE(rf.write(line));
  }
  // Each 60-byte line starts a new file; only 2 older files are kept.
  EXPECT_EQ(drovelin::testing::readText(p)[0], 'd');
  EXPECT_EQ(drovelin::testing::readText(dir / "app.log.1")[0], 'c');
  EXPECT_EQ(drovelin::testing::readText(dir / "app.log.2")[0], 'b');
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.3"));
  // A single write bigger than the limit still lands whole.
  ASSERT_TRUE(rf.write(std::string(250, 'z')));
  EXPECT_EQ(std::filesystem::file_size(p), 250u);
  EXPECT_EQ(drovelin::testing::readText(dir / "app.log.1")[0], 'd');
  // After Close, the next write opens the same file again and appends.
  ASSERT_TRUE(rf.close());
  ASSERT_TRUE(rf.write("more"));
  EXPECT_EQ(std::filesystem::file_size(p), 254u);
}

TEST(RotatingFile, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  drovelin::testing::writeText(dir / "blocker", "a file where the folder should be");
  // A regular file sits where the log folder would be, so creating the folder fails and open
  // returns an error.
  auto f = RotatingFile::open(dir / "blocker/launcher.log", 100, 1);
  EXPECT_FALSE(f);
}
