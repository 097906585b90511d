#pragma once
// ASCII character classes and conversions for protocol text, in the program's own terms: no
// locale, and any char or wchar_t value (negative ones too) is simply outside every class.
// Each function names exactly the set it accepts, since callers mean different sets
// ("blank" in an HTTP header is SP or HTAB; whitespace around a PEM block also takes CR and
// LF).
//
// They are templates over the unit type so that bytes (char) and UTF-16 units (wchar_t)
// share one definition; a wchar_t above 0x7F is never an ASCII character.

// '0'..'9'.
template <typename Char>
constexpr bool IsAsciiDigit(Char c) {
  return c >= '0' && c <= '9';
}

// 'A'..'Z'.
template <typename Char>
constexpr bool IsAsciiUpper(Char c) {
  return c >= 'A' && c <= 'Z';
}

// 'a'..'z'.
template <typename Char>
constexpr bool IsAsciiLower(Char c) {
  return c >= 'a' && c <= 'z';
}

// 'A'..'Z' and 'a'..'z'.
template <typename Char>
constexpr bool IsAsciiLetter(Char c) {
  return IsAsciiUpper(c) || IsAsciiLower(c);
}

// 'A'..'Z' as 'a'..'z'; every other unit unchanged.
template <typename Char>
constexpr Char ToAsciiLower(Char c) {
  return IsAsciiUpper(c) ? static_cast<Char>(c - 'A' + 'a') : c;
}

// 'a'..'z' as 'A'..'Z'; every other unit unchanged.
template <typename Char>
constexpr Char ToAsciiUpper(Char c) {
  return IsAsciiLower(c) ? static_cast<Char>(c - 'a' + 'A') : c;
}

// SP and HTAB: the optional whitespace of HTTP (RFC 9110's OWS) and the blanks between the
// tokens of a command line.
template <typename Char>
constexpr bool IsSpaceOrTab(Char c) {
  return c == ' ' || c == '\t';
}

// SP, HTAB, CR and LF: what may stand around and between PEM blocks.
template <typename Char>
constexpr bool IsSpaceTabOrLineBreak(Char c) {
  return IsSpaceOrTab(c) || c == '\r' || c == '\n';
}

// The value of a hexadecimal digit of either case ('0'..'9', 'a'..'f', 'A'..'F'), else -1.
template <typename Char>
constexpr int HexDigitValue(Char c) {
  if (IsAsciiDigit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
  return -1;
}

// The value of a lower-case hexadecimal digit ('0'..'9', 'a'..'f'), else -1: for the
// encodings that allow only the one form.
template <typename Char>
constexpr int LowerHexDigitValue(Char c) {
  return IsAsciiUpper(c) ? -1 : HexDigitValue(c);
}

// The digit of `value` 0..15, '0'..'9' then 'a'..'f' (or 'A'..'F'); only the low four bits
// of `value` are looked at.
constexpr char LowerHexDigit(unsigned value) { return "0123456789abcdef"[value & 0xFu]; }
constexpr char UpperHexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xFu]; }
