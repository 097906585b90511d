// SplitCommandLine and ReadStartArguments on a command line made from the fuzz input.
//
// Input: byte 0 picks the widening (bit 0 clear: one byte per unit; set: UTF-16
// little-endian pairs). The rest is the command line.
//
// Checks, from the rules in command_line.h:
//  - no argument is empty (counting stops at the first empty one) and none holds a double
//    quote or a NUL (quotes are always dropped, NUL ends the text);
//  - the arguments, one after another, are a subsequence of the text;
//  - without any double quote in the text, the arguments are exactly the runs of units
//    above 32 up to the first NUL;
//  - putting each argument in quotes, or (when it holds no unit 1..32) leaving it bare,
//    and joining them with blanks gives a command line that splits back into the same list;
//  - ReadStartArguments takes arguments 1 and 2, or "VESK" when there is no argument.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_text.h"
#include "update/command_line.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "command_line_fuzz: %s\n", what);
  std::abort();
}

bool IsSeparator(wchar_t c) { return c >= 1 && c <= 32; }

std::vector<std::wstring> SplitAtSeparators(std::wstring_view text) {
  text = text.substr(0, text.find(L'\0'));
  std::vector<std::wstring> runs;
  std::wstring run;
  for (wchar_t c : text) {
    if (IsSeparator(c)) {
      if (!run.empty()) runs.push_back(run);
      run.clear();
    } else {
      run += c;
    }
  }
  if (!run.empty()) runs.push_back(run);
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::wstring text =
      Widen(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1);
  const std::vector<std::wstring> arguments = SplitCommandLine(text);

  size_t at = 0;  // where the next argument's units are looked for in `text`
  bool anySeparator = false;
  for (const std::wstring& argument : arguments) {
    if (argument.empty()) Fail("an empty argument was counted");
    if (argument.find_first_of(std::wstring(L"\"\0", 2)) != std::wstring::npos) {
      Fail("an argument holds a quote or a NUL");
    }
    for (wchar_t c : argument) {
      at = text.find(c, at);
      if (at == std::wstring::npos) Fail("an argument is not taken from the text in order");
      ++at;
      anySeparator = anySeparator || IsSeparator(c);
    }
  }

  if (text.find(L'"') == std::wstring::npos && arguments != SplitAtSeparators(text)) {
    Fail("without quotes the arguments are not the runs between separators");
  }

  std::wstring quoted;
  for (const std::wstring& argument : arguments) quoted += L" \"" + argument + L"\"";
  if (SplitCommandLine(quoted) != arguments) Fail("quoting every argument changed the list");
  if (!anySeparator) {
    std::wstring bare;
    for (const std::wstring& argument : arguments) bare += argument + L" ";
    if (SplitCommandLine(bare) != arguments)
      Fail("joining the arguments with blanks changed the list");
  }

  const StartArguments start = ReadStartArguments(text);
  if (arguments.size() < 2) {
    if (!start.ParamVersao.empty() || start.ParamAplicativo != L"VESK")
      Fail("no argument must give VESK");
  } else {
    if (start.ParamVersao != arguments[1]) Fail("ParamVersao is not argument 1");
    if (start.ParamAplicativo != (arguments.size() > 2 ? arguments[2] : std::wstring())) {
      Fail("ParamAplicativo is not argument 2");
    }
  }
  return 0;
}
