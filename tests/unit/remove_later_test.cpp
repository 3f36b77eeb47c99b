// The delayed removal's cmd command: the path to remove reaches cmd only through the child's
// environment, so that no folder name is ever parsed or expanded as part of the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/remove_later.h"

namespace drovelin::os {
namespace {

// The command line must begin with this path in quotes, followed by " /c ".
const std::wstring kCmd = L"C:\\Windows\\System32\\cmd.exe";

// Splits an environment block of NUL-terminated entries. It stops at the empty entry that ends the
// block, or at a tail with no terminating NUL.
std::vector<std::wstring> entries(const std::wstring& block) {
  std::vector<std::wstring> out;
  size_t at = 0;
  while (at < block.size() && block[at] != L'\0') {
    size_t end = block.find(L'\0', at);
    if (end == std::wstring::npos) break;
    out.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Keeps only the low byte of each character; the result is used only in trace messages.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(RemoverCommand, ThePathIsInTheEnvironmentAndNeverOnTheCommandLine) {
  struct Case {
    std::wstring path;
    bool folder;
  };
  // The folder names hold cmd's special characters (&, %, ^, parentheses, |, >) and even the
  // variable's own name, so any expansion or parsing of the path would show up in the command
  // line.
  const Case cases[] = {
      {L"C:\\Users\\ana\\AppData\\Local\\Programs\\Drovelin", true},
      {L"C:\\Users\\x & rmdir keep & echo y\\Drovelin", true},
      {L"C:\\Users\\%PATH%\\Drovelin", true},
      {L"C:\\Users\\%DROVELIN_REMOVE_PATH%\\Drovelin", true},
      {L"C:\\Users\\a^b (c) | d > e\\Drovelin", true},
      {L"D:\\Games\\Drovelin 100%\\Drovelin.exe", false},
  };
  // The "=C:" entry, a name that begins with '=', must come through unchanged and in its place.
  const std::vector<std::wstring> inherited = {L"=C:=C:\\Users\\ana", L"PATH=C:\\Windows", L"TEMP=C:\\Temp"};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    RemoverCommand run = removerCommand(kCmd, c.path, c.folder, inherited);

    // Not even a fragment check: the whole path must be absent from the command line.
    EXPECT_EQ(run.commandLine.find(c.path), std::wstring::npos) << narrow(run.commandLine);
    const std::wstring removal =
        std::wstring(c.folder ? L"rmdir /s /q" : L"del /f /q") + L" \"%DROVELIN_REMOVE_PATH%\"";
    ASSERT_GE(run.commandLine.size(), removal.size());
    EXPECT_EQ(run.commandLine.substr(run.commandLine.size() - removal.size()), removal) << narrow(run.commandLine);
    EXPECT_EQ(run.commandLine.rfind(L"\"" + kCmd + L"\" /c ", 0), 0u) << narrow(run.commandLine);
    // The ping delay comes before the removal in the command.
    EXPECT_LT(run.commandLine.find(L"ping -n 4 127.0.0.1 >nul &"), run.commandLine.find(removal));

    ASSERT_GE(run.environment.size(), 2u);
    // The block ends with two NULs: the last entry's terminator and the empty entry that closes
    // the block.
    EXPECT_EQ(run.environment.substr(run.environment.size() - 2), std::wstring(2, L'\0'));
    std::vector<std::wstring> want = inherited;
    want.push_back(L"DROVELIN_REMOVE_PATH=" + c.path);
    EXPECT_EQ(entries(run.environment), want);
  }
}

// A variable with the same name in any case is dropped, while names one character longer or
// shorter are kept. The new entry always goes last, after the kept ones in their old order.
TEST(RemoverCommand, AnInheritedPathVariableIsReplacedWhateverItsCase) {
  const std::vector<std::wstring> inherited = {
      L"drovelin_remove_path=C:\\Users\\ana", L"OS=Windows_NT", L"Drovelin_Remove_Path=C:\\",
      L"DROVELIN_REMOVE_PATHS=kept", L"DROVELIN_REMOVE_PAT=kept too"};
  RemoverCommand run = removerCommand(kCmd, L"E:\\Drovelin", true, inherited);
  const std::vector<std::wstring> want = {L"OS=Windows_NT", L"DROVELIN_REMOVE_PATHS=kept",
                                          L"DROVELIN_REMOVE_PAT=kept too", L"DROVELIN_REMOVE_PATH=E:\\Drovelin"};
  EXPECT_EQ(entries(run.environment), want);
}

}  // namespace
}  // namespace drovelin::os
