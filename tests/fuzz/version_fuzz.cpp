// CompararVersao, ParseInteger and SplitLines on texts made from the fuzz input.
//
// Input: byte 0 picks the widening (bit 0 clear: one byte per unit, 0..255; set: UTF-16
// little-endian pairs, so any unit 0..FFFF). The widened rest is split at its first '|'
// into the server's text and the installed one.
//
// Checks, each from the rules in version.h rather than from the code:
//  - SplitLines: no line holds CR, LF or NUL, and the lines with an LF after each rebuild
//    the text up to its first NUL with every break made one LF (and one LF added when the
//    text does not end in a break);
//  - ParseInteger agrees with a reading done by the C library's strtoll/strtoull on the
//    parts the rules name, and ignores leading blanks but never a trailing one;
//  - CompararVersao throws nothing but the two required messages, each naming what was
//    read; a comparison that succeeds also succeeds swapped, and never says "newer" both
//    ways or for a text against itself.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caught_error.h"
#include "fuzz_text.h"
#include "base/errors.h"
#include "update/version.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "version_fuzz: %s\n", what);
  std::abort();
}

void CheckSplitLines(const std::wstring& text) {
  const std::vector<std::wstring> lines = SplitLines(text);
  std::wstring joined;
  for (const std::wstring& line : lines) {
    if (line.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos) {
      Fail("a line holds CR, LF or NUL");
    }
    joined += line;
    joined += L'\n';
  }
  std::wstring expected;
  const std::wstring cut = text.substr(0, text.find(L'\0'));
  for (size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] == L'\r') {
      if (i + 1 < cut.size() && cut[i + 1] == L'\n') ++i;
      expected += L'\n';
    } else {
      expected += cut[i];
    }
  }
  if (!expected.empty() && expected.back() != L'\n') expected += L'\n';
  if (joined != expected) Fail("SplitLines lost or invented text");
}

bool IsDecimal(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHex(wchar_t c) {
  return IsDecimal(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// What the rules say the text reads as, worked out with the C library.
std::optional<int32_t> ExpectedInteger(std::wstring_view text) {
  size_t pos = text.find_first_not_of(L' ');
  if (pos == std::wstring_view::npos) return std::nullopt;
  text.remove_prefix(pos);
  bool negative = false;
  if (text[0] == L'+' || text[0] == L'-') {
    negative = text[0] == L'-';
    text.remove_prefix(1);
  }
  size_t prefix = 0;
  if (!text.empty() && (text[0] == L'$' || text[0] == L'x' || text[0] == L'X')) {
    prefix = 1;
  } else if (text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    prefix = 2;
  }
  std::wstring_view digits = text.substr(prefix);
  if (digits.empty()) return std::nullopt;
  for (wchar_t c : digits) {
    if (prefix ? !IsHex(c) : !IsDecimal(c)) return std::nullopt;
  }
  // Narrow (all units are ASCII digits now) and drop leading zeros, so the length tells range.
  std::string narrow(digits.begin(), digits.end());
  narrow.erase(0, narrow.find_first_not_of('0'));
  if (narrow.empty()) narrow = "0";
  if (prefix) {
    if (narrow.size() > 8) return std::nullopt;
    uint32_t pattern = static_cast<uint32_t>(std::strtoull(narrow.c_str(), nullptr, 16));
    if (negative) pattern = 0u - pattern;
    return static_cast<int32_t>(pattern);
  }
  if (narrow.size() > 10) return std::nullopt;
  long long value = std::strtoll(narrow.c_str(), nullptr, 10);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void CheckParseInteger(const std::wstring& text) {
  const std::optional<int32_t> value = ParseInteger(text);
  if (value != ExpectedInteger(text)) Fail("ParseInteger disagrees with the rules");
  if (ParseInteger(L"  " + text) != value) Fail("a leading blank changed the value");
  if (ParseInteger(text + L" ")) Fail("a trailing blank was accepted");
  if (value && ParseInteger(std::to_wstring(*value)) != value)
    Fail("the decimal form of a value reads differently");
}

// Lines of a version text as CompararVersao reads them.
std::vector<std::wstring> Components(std::wstring text) {
  std::wstring prepared;
  for (wchar_t c : text) {
    if (c == L'"') continue;
    if (c == L'.') {
      prepared += L"\r\n";
    } else {
      prepared += c;
    }
  }
  return SplitLines(prepared);
}

bool IsLine(const std::vector<std::wstring>& lines, const std::wstring& line) {
  for (size_t k = 0; k < lines.size() && k < 3; ++k) {
    if (lines[k] == line) return true;
  }
  return false;
}

// Runs one comparison; returns the result, or nothing after a well-formed error.
std::optional<bool> Compare(const std::wstring& server, const std::wstring& installed) {
  bool newer = false;
  const Caught caught = CatchError([&] { newer = CompararVersao(server, installed); });
  if (!caught) return newer;
  const std::wstring& m = caught.message;
  if (m == L"List index out of bounds (0)" || m == L"List index out of bounds (1)" ||
      m == L"List index out of bounds (2)") {
    return std::nullopt;
  }
  const std::wstring tail = L"' is not a valid integer value";
  if (m.size() < 1 + tail.size() || m[0] != L'\'' ||
      m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
    Fail("CompararVersao threw an unexpected message");
  }
  const std::wstring line = m.substr(1, m.size() - 1 - tail.size());
  if (ParseInteger(line)) Fail("the conversion error names a line that is a number");
  if (!IsLine(Components(server), line) && !IsLine(Components(installed), line)) {
    Fail("the conversion error names no component of either text");
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pairs = data[0] & 1;
  const std::wstring text =
      Widen(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), pairs);
  const size_t bar = text.find(L'|');
  const std::wstring server = text.substr(0, bar);
  const std::wstring installed = bar == std::wstring::npos ? std::wstring() : text.substr(bar + 1);

  CheckSplitLines(server);
  CheckParseInteger(server);
  CheckParseInteger(installed);

  const std::optional<bool> forward = Compare(server, installed);
  if (forward) {
    const std::optional<bool> backward = Compare(installed, server);
    if (!backward) Fail("a comparison that succeeds fails when swapped");
    if (*forward && *backward) Fail("each version is newer than the other");
  }
  const std::optional<bool> self = Compare(server, server);
  if (self && *self) Fail("a version is newer than itself");
  return 0;
}
