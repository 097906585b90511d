/*
 * Splits the command line with NextArgument until an argument comes out empty, then maps the
 * second and third arguments onto the start parameters.
 */
#include "update/command_line.h"

namespace {

bool IsSeparator(wchar_t c) { return c >= 1 && c <= 32; }

// Reads one argument from `pos`; leaves `pos` just after it.
std::wstring NextArgument(std::wstring_view text, size_t& pos) {
  const size_t end = text.size();
  for (;;) {
    while (pos < end && IsSeparator(text[pos])) ++pos;
    // Two quotes in a row where an argument begins are skipped as an empty argument, so the one
    // after them is taken.
    if (pos + 1 < end && text[pos] == L'"' && text[pos + 1] == L'"') {
      pos += 2;
    } else {
      break;
    }
  }
  std::wstring argument;
  while (pos < end && text[pos] != L'\0' && !IsSeparator(text[pos])) {
    if (text[pos] == L'"') {
      ++pos;
      while (pos < end && text[pos] != L'\0' && text[pos] != L'"') argument.push_back(text[pos++]);
      if (pos < end && text[pos] == L'"') ++pos;
    } else {
      argument.push_back(text[pos++]);
    }
  }
  return argument;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine) {
  // Everything from the first NUL on is not part of the command line.
  const size_t nul = commandLine.find(L'\0');
  if (nul != std::wstring_view::npos) commandLine = commandLine.substr(0, nul);

  std::vector<std::wstring> arguments;
  size_t pos = 0;
  for (;;) {
    std::wstring argument = NextArgument(commandLine, pos);
    // An empty argument, as at the end of the text, ends the list.
    if (argument.empty()) break;
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

StartArguments ReadStartArguments(std::wstring_view commandLine) {
  const std::vector<std::wstring> arguments = SplitCommandLine(commandLine);
  StartArguments result;
  // With only the program name ParamVersao stays empty and the application defaults; with two
  // arguments ParamAplicativo stays empty.
  if (arguments.size() >= 2) {
    result.ParamVersao = arguments[1];
    if (arguments.size() >= 3) result.ParamAplicativo = arguments[2];
  } else {
    result.ParamAplicativo = L"VESK";
  }
  return result;
}
