// Tests of src/update/command_line.cpp: the command line split into arguments, and the
// version and key read from them.
#include "update/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row holds the name shown on failure, the command line, and the arguments expected in order,
// with the program path counting as the first.
struct SplitCase {
  const wchar_t* name;
  std::wstring commandLine;
  std::vector<std::wstring> arguments;
};

TEST(SplitCommandLine, SplitsByTheUpdaterRules) {
  using namespace std::string_literals;
  // The rows pin these rules: every code unit from 1 to 32 separates, and a quote opens or closes
  // a stretch where blanks stay. The quote marks themselves are dropped, a backslash is an
  // ordinary character, an argument left empty is not kept, and NUL ends the text. The NUL rows
  // use the s suffix so the wstring keeps what follows the NUL.
  const SplitCase cases[] = {
      {L"empty text", L"", {}},
      {L"blanks only", L"  \t ", {}},
      {L"program only", L"updater.exe", {L"updater.exe"}},
      {L"plain arguments", L"updater.exe 2.1.4 VESK", {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"leading and repeated blanks",
       L"  updater.exe   2.1.4    VESK  ",
       {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"every unit 1..32 separates",
       L"updater.exe\t2.1.4\r\nVESK\x01x\x1Fy z",
       {L"updater.exe", L"2.1.4", L"VESK", L"x", L"y", L"z"}},
      {L"units above 32 do not separate",
       L"updater.exe 2.1.4\u00A0VESK a!b\x7F"
       L"c",
       {L"updater.exe", L"2.1.4\u00A0VESK",
        L"a!b\x7F"
        L"c"}},
      {L"quoted program path with blanks",
       L"\"C:\\Program Files\\Corvexa\\updater.exe\" 2.1.4 VESK",
       {L"C:\\Program Files\\Corvexa\\updater.exe", L"2.1.4", L"VESK"}},
      {L"quotes inside an argument are dropped",
       L"updater.exe 2.\"1\".4 V\"ES\"K",
       {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"a quoted stretch keeps blanks and tabs",
       L"updater.exe \"2.1 .4\" \" VESK\t\"",
       {L"updater.exe", L"2.1 .4", L" VESK\t"}},
      {L"empty quoted argument does not count",
       L"updater.exe \"\" VESK",
       {L"updater.exe", L"VESK"}},
      {L"several empty quoted arguments",
       L"updater.exe \"\" \"\"\"\" 2.1.4 VESK",
       {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"a pair at the start of an argument is skipped",
       L"updater.exe \"\"2.1.4 VESK",
       {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"a pair after the start is an empty stretch",
       L"updater.exe 2.1.4\"\" VESK",
       {L"updater.exe", L"2.1.4", L"VESK"}},
      {L"trailing empty quoted argument", L"updater.exe 2.1.4 \"\"", {L"updater.exe", L"2.1.4"}},
      {L"unclosed quote runs to the end",
       L"updater.exe \"2.1.4 VESK",
       {L"updater.exe", L"2.1.4 VESK"}},
      {L"lone quote at the end", L"updater.exe 2.1.4 \"", {L"updater.exe", L"2.1.4"}},
      {L"a backslash escapes nothing",
       L"updater.exe 2.1.4\\\" VESK",
       {L"updater.exe", L"2.1.4\\ VESK"}},
      {L"NUL ends the text", L"updater.exe 2.1.4\0VESK"s, {L"updater.exe", L"2.1.4"}},
      {L"NUL inside a quoted stretch ends it too",
       L"updater.exe \"2.1\0.4\" VESK"s,
       {L"updater.exe", L"2.1"}},
  };
  for (const auto& c : cases) {
    // testing::Message streams the wide name, which a std::string could not take directly.
    SCOPED_TRACE(testing::Message() << c.name);
    EXPECT_EQ(SplitCommandLine(c.commandLine), c.arguments);
  }
}

// One row holds the version and key expected from a command line.
struct StartCase {
  const wchar_t* name;
  std::wstring commandLine;
  std::wstring version;
  std::wstring key;
};

// The version is the first argument after the program path and the key the second, both taken
// unchanged. With no argument at all the key is VESK, and with only a version it is empty. Empty
// quoted arguments drop out before positions are counted, so the key can become the version.
TEST(ReadStartArguments, TakesVersionThenKey) {
  const StartCase cases[] = {
      {L"no arguments: VESK and no version", L"updater.exe", L"", L"VESK"},
      {L"only empty quoted arguments count as none", L"updater.exe \"\" \"\"", L"", L"VESK"},
      {L"version and key", L"updater.exe 2.1.4 VESK", L"2.1.4", L"VESK"},
      {L"version only: the key is empty", L"updater.exe 2.1.4", L"2.1.4", L""},
      {L"third and later arguments ignored", L"updater.exe 2.1.4 VESK other 9", L"2.1.4", L"VESK"},
      {L"empty first argument: the key moves to the version", L"updater.exe \"\" VESK", L"VESK",
       L""},
      {L"the version is handed over unchanged", L"updater.exe \" abc \" VESK", L" abc ", L"VESK"},
      {L"quoted key keeps its blanks", L"updater.exe 2.1.4 \"VESK \"", L"2.1.4", L"VESK "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    const StartArguments arguments = ReadStartArguments(c.commandLine);
    // ParamVersao carries the version and ParamAplicativo the key.
    EXPECT_EQ(arguments.ParamVersao, c.version);
    EXPECT_EQ(arguments.ParamAplicativo, c.key);
  }
}

}  // namespace
