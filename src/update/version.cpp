/*
 * Splits text into lines, reads 32-bit integers in decimal or hex, and compares dotted versions by
 * their first three components. VersionComponents drops quotes and turns each dot into a line
 * break, so SplitLines does the splitting. ReadComponent throws on a missing or non-integer part,
 * while ReadVersionComponents returns nullopt instead.
 */
#include "update/version.h"

#include <string>

#include "base/ascii.h"
#include "base/errors.h"
#include "base/texts.h"

std::vector<std::wstring> SplitLines(std::wstring_view text) {
  // Anything from the first NUL on is ignored.
  const size_t nul = text.find(L'\0');
  if (nul != std::wstring_view::npos) text = text.substr(0, nul);

  std::vector<std::wstring> lines;
  size_t pos = 0;
  // Empty text gives no lines, and a final break adds no empty line: "a\n" gives {"a"}, "a\n\nb"
  // gives {"a", "", "b"}.
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != L'\r' && text[end] != L'\n') ++end;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size()) {
      // CR LF is one break; a lone CR or LF is one too (so LF CR is two).
      if (text[pos] == L'\r' && pos + 1 < text.size() && text[pos + 1] == L'\n') ++pos;
      ++pos;
    }
  }
  return lines;
}

std::optional<int32_t> ParseInteger(std::wstring_view text) {
  // Only leading blanks are skipped; a tab or any trailing character makes the text fail.
  size_t pos = 0;
  while (pos < text.size() && text[pos] == L' ') ++pos;

  bool negative = false;
  if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) {
    negative = text[pos] == L'-';
    ++pos;
  }

  size_t digitsStart = pos;
  bool hex = false;
  // A lone "$", "x" or "X" marks hex, as does "0x" or "0X"; a prefix with no digits after it fails
  // below.
  if (pos < text.size() && (text[pos] == L'$' || text[pos] == L'x' || text[pos] == L'X')) {
    hex = true;
    digitsStart = pos + 1;
  } else if (pos + 1 < text.size() && text[pos] == L'0' &&
             (text[pos + 1] == L'x' || text[pos + 1] == L'X')) {
    hex = true;
    digitsStart = pos + 2;
  }

  const std::wstring_view digits = text.substr(digitsStart);
  if (digits.empty()) return std::nullopt;

  if (hex) {
    uint32_t pattern = 0;
    int significant = 0;
    for (wchar_t c : digits) {
      const int value = HexDigitValue(c);
      if (value < 0) return std::nullopt;
      // Leading zeros do not count toward the eight digits, so "$000000001" is accepted.
      if (significant > 0 || value != 0) ++significant;
      if (significant > 8) return std::nullopt;
      pattern = (pattern << 4) | static_cast<uint32_t>(value);
    }
    // The digits are a bit pattern; "-" negates the signed value it stands for, wrapping.
    if (negative) pattern = 0u - pattern;
    // "$FFFFFFFF" gives -1, "-$1" also gives -1, and "-$80000000" gives the smallest int32.
    return static_cast<int32_t>(pattern);
  }

  // Decimal: the magnitude may reach 2147483648 only for a negative number.
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t magnitude = 0;
  for (wchar_t c : digits) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - L'0');
    // Checking each step keeps the magnitude small; "-2147483648" passes, "2147483648" fails.
    if (magnitude > limit) return std::nullopt;
  }
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(value);
}

namespace {

std::vector<std::wstring> VersionComponents(std::wstring_view text) {
  std::wstring prepared;
  prepared.reserve(text.size() * 2);
  for (wchar_t c : text) {
    if (c == L'"') continue;
    if (c == L'.') {
      // "1.2.3" becomes three lines; "1..2" yields an empty part that ParseInteger refuses; a
      // trailing dot adds nothing.
      prepared += L"\r\n";
    } else {
      prepared.push_back(c);
    }
  }
  return SplitLines(prepared);
}

int32_t ReadComponent(const std::vector<std::wstring>& components, int index) {
  if (index < 0 || static_cast<size_t>(index) >= components.size()) {
    // A version with fewer parts than asked for throws rather than counting as zero.
    throw Error(ListIndexOutOfBoundsText(index));
  }
  const std::wstring& line = components[static_cast<size_t>(index)];
  const std::optional<int32_t> value = ParseInteger(line);
  if (!value) throw Error(NotAnIntegerText(line));
  return *value;
}

}  // namespace

// True only when Versao1 is newer; equal versions give false. Parts compare as numbers, so
// "1.2.10" beats "1.2.9", and parts past the third are ignored.
bool CompararVersao(std::wstring Versao1, std::wstring Versao2) {
  const std::vector<std::wstring> server = VersionComponents(Versao1);
  const std::vector<std::wstring> installed = VersionComponents(Versao2);

  // The server's component is read first at every step, so its errors win.
  for (int k = 0; k < 2; ++k) {
    const int32_t serverValue = ReadComponent(server, k);
    const int32_t installedValue = ReadComponent(installed, k);
    if (serverValue > installedValue) return true;
    if (serverValue < installedValue) return false;
  }
  const int32_t serverValue = ReadComponent(server, 2);
  const int32_t installedValue = ReadComponent(installed, 2);
  return serverValue > installedValue;
}

std::optional<std::array<int32_t, 3>> ReadVersionComponents(std::wstring_view text) {
  const std::vector<std::wstring> lines = VersionComponents(text);
  // Fewer than three parts fail; any beyond the third are not read.
  if (lines.size() < 3) return std::nullopt;
  std::array<int32_t, 3> components{};
  for (size_t k = 0; k < components.size(); ++k) {
    const std::optional<int32_t> value = ParseInteger(lines[k]);
    if (!value) return std::nullopt;
    components[k] = *value;
  }
  return components;
}
