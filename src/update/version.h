#pragma once
// Version comparison.
//
// A version text is read as lines: quotes (U+0022) are removed, each "." becomes CR LF,
// and the text is split into lines (SplitLines). Line k is component k; only components
// 0..2 are ever read, as signed 32-bit integers (ParseInteger), in the order
// server[k], installed[k], stopping as soon as the result is settled.
//
// Errors (class Error):
//  - ListIndexOutOfBoundsText(k) when the list being read has no line k;
//  - NotAnIntegerText(line) when the line is not a number.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Line splitting: a line ends at CR LF, CR or LF (LF CR is two ends); the text ends at its
// end or first NUL; a break at the very end opens no empty line; "" gives no lines.
std::vector<std::wstring> SplitLines(std::wstring_view text);

// Integer reading; the whole text must be:
//   blanks (U+0020 only)*, optional "+" or "-", then either
//   decimal digits (leading zeros allowed, value within -2147483648..2147483647), or
//   a prefix "$", "x", "X", "0x" or "0X" and 1+ hex digits, at most 8 once leading zeros are
//   dropped, read as a 32-bit two's-complement pattern ("-" negates it);
//   nothing after the number.
std::optional<int32_t> ParseInteger(std::wstring_view text);

// True when Versao1 (the server's) is newer than Versao2 (the installed one).
bool CompararVersao(std::wstring Versao1, std::wstring Versao2);

// Components 0..2 of a version text, read exactly as CompararVersao reads them; nullopt when
// any of the three is missing or not a number. What follows the third is never looked at.
std::optional<std::array<int32_t, 3>> ReadVersionComponents(std::wstring_view text);
