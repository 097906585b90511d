#pragma once
// Splitting of the process command line.
//
// Rules, applied from the start of the text (argument 0 is the program itself):
//  - units 1..32 (blank, tab, line breaks, other control characters) separate arguments;
//  - where an argument begins, each pair of double quotes "" is skipped, so an empty
//    quoted argument does not count;
//  - inside an argument, a stretch between double quotes belongs to the argument, blanks
//    included, and the quotes are dropped; an unclosed quote runs to the end;
//  - a NUL ends the text;
//  - arguments are counted up to the first one that comes out empty.
// This deliberately differs from CommandLineToArgvW (no backslash escapes).
#include <string>
#include <string_view>
#include <vector>

// All arguments, argument 0 (the program) first.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

struct StartArguments {
  std::wstring ParamVersao;      // argument 1, or empty
  std::wstring ParamAplicativo;  // argument 2, or "VESK" when there is no argument at all
};

StartArguments ReadStartArguments(std::wstring_view commandLine);
